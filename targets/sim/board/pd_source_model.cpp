/*
 * Turns the text of the USB options into a configuration and then plays that supply against UCPD1
 * in virtual time. A message goes out through send and transmit and stays pending until on_receive
 * sees its GoodCRC or on_goodcrc_timeout gives up. A request runs from on_receive to
 * handle_request, which only notes the wanted power and schedules a reply; the GoodCRC for that
 * Accept is what moves VBUS. Protocol timers carry a generation number that attach, detach and a
 * hard reset raise, so steps left from an earlier connection do nothing. start comes first,
 * because it registers the callbacks and queues events holding the model's address.
 */
#include "board/pd_source_model.h"
#include <core/byte_order.h>

#include "chip/chip_ucpd_sim.h"
#include "kernel/kernel_sim.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kCapsDelay = 0.150, kGoodCrcWait = 0.0011, kReply = 0.002;
constexpr double kHardResetDrop = 0.030, kHardResetOff = 0.800;
// Both are totals: a message goes out at most 3 times, so 50 unanswered offers after an attach or
// hard reset make 150 transmissions.
constexpr int kRetries = 3, kCapsMax = 50;
// Message types.
constexpr uint16_t kGoodCrc = 1, kAccept = 3, kReject = 4, kPsRdy = 6, kGetSourceCap = 7;
// These numbers overlap with the control types above: type 1 is GoodCRC without objects and
// Source_Capabilities with them, so a type means nothing without the object count.
constexpr uint16_t kDataSourceCaps = 1, kDataRequest = 2;

double now_s() { return double(kern_time_ns()) / 1e9; }

// The whole text must be a number: "3A" fails because strtod stops at the A. Empty, negative,
// infinite and NaN input fails too, but out may already have been written by then.
bool parse_number(const std::string& text, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == 0 && std::isfinite(out) && out >= 0;
}

// "9V3A" or "pps:3.3-11V:3A".
bool parse_pdo(const std::string& item, PdSourcePdo& pdo) {
    double v1, v2, a;
    if(item.rfind("pps:", 0) == 0) {
        // For "pps:3.3-11V:3A" the dash is at 7, "V:" at 10 and the size is 14, which cuts out
        // "3.3", "11" and, with 14 - 10 - 3 = 1 character, "3".
        size_t dash = item.find('-'), v = item.find("V:"), end = item.size();
        if(dash == std::string::npos || v == std::string::npos || item.back() != 'A') return false;
        if(!parse_number(item.substr(4, dash - 4), v1) || !parse_number(item.substr(dash + 1, v - dash - 1), v2) ||
           !parse_number(item.substr(v + 2, end - v - 3), a))
            return false;
        pdo = {true, uint32_t(std::lround(v1 * 1000)), uint32_t(std::lround(v2 * 1000)), uint32_t(std::lround(a * 1000))};
        // The limits are checked after pdo is filled, so its content counts only when the result
        // is true. Equal ends are refused as a range.
        return v1 >= 3.0 && v2 <= 21.0 && v1 < v2 && a > 0 && a <= 5;
    }
    size_t v = item.find('V');
    if(v == std::string::npos || item.back() != 'A') return false;
    if(!parse_number(item.substr(0, v), v1) || !parse_number(item.substr(v + 1, item.size() - v - 2), a)) return false;
    pdo = {false, uint32_t(std::lround(v1 * 1000)), uint32_t(std::lround(v1 * 1000)), uint32_t(std::lround(a * 1000))};
    return v1 >= 5.0 && v1 <= 20.0 && a > 0 && a <= 5;
}

// Keeps empty pieces: "a,,b" gives three, and empty text or a trailing comma gives a last empty
// one. Both parsers then reject the empty item instead of skipping it.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> v;
    size_t pos = 0;
    while(pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if(comma == std::string::npos) comma = text.size();
        v.push_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return v;
}

// Packs an object in the units of the wire, rounding down. Fixed 9 V 3 A becomes 180 steps of 50
// mV and 300 of 10 mA, or 0x2D12C; a PPS object uses 100 mV and 50 mA steps and has both top bits
// set. The clamps keep the current from spilling into the voltage field.
uint32_t pdo_word(const PdSourcePdo& p) {
    if(p.pps)
        return (3u << 30) | ((p.mv_max / 100) << 17) | ((p.mv_min / 100) << 8) | std::min<uint32_t>(p.ma / 50, 127);
    return ((p.mv_max / 50) << 10) | std::min<uint32_t>(p.ma / 10, 1023);
}

} // namespace

// Changes out only on success, and then only the fields the kind needs: "none" clears cable, "5v"
// clears pd, and the rest keeps what the caller put there.
bool pd_source_parse_usb(const std::string& text, PdSourceConfig& out, std::string& error) {
    if(text == "none") {
        out.cable = false;
        return true;
    }
    if(text == "5v") {
        out.pd = false;
        return true;
    }
    if(text.rfind("pd:", 0) != 0) {
        error = "expected none, 5v or pd:PDO,... (for example pd:9V3A,15V3A,pps:3.3-11V:3A), not '" + text + "'";
        return false;
    }
    std::vector<PdSourcePdo> pdos;
    for(const std::string& item : split(text.substr(3))) {
        PdSourcePdo pdo;
        if(!parse_pdo(item, pdo)) {
            error = "not a power object: '" + item + "' (fixed VOLTSVAMPSA from 5 to 20 V, or pps:MIN-MAXV:AMPSA)";
            return false;
        }
        pdos.push_back(pdo);
    }
    // A source offers fixed 5 V first.
    if(pdos.empty() || pdos[0].pps || pdos[0].mv_max != 5000) pdos.insert(pdos.begin(), {false, 5000, 5000, 3000});
    // The limit includes the object inserted above, so seven listed objects that do not begin with
    // fixed 5 V count as eight and fail. Seven is also the most the three-bit object count of a
    // header can hold.
    if(pdos.size() > 7) {
        error = "at most 7 power objects (with the fixed 5 V one)";
        return false;
    }
    out.cable = out.pd = true;
    out.pdos = pdos;
    return true;
}

// Items apply as they are read: of several protocol faults the last one wins, times add up, and
// items before a bad one stay in out although the result is false.
bool pd_source_parse_faults(const std::string& text, PdSourceConfig& out, std::string& error) {
    for(const std::string& item : split(text)) {
        double s;
        if(item == "no-goodcrc") out.fault = PdSourceFault::NoGoodCrc;
        else if(item == "reject") out.fault = PdSourceFault::Reject;
        else if(item == "hard-reset") out.fault = PdSourceFault::HardReset;
        else if(item.rfind("detach-at=", 0) == 0 && parse_number(item.substr(10), s)) out.detach_at.push_back(s);
        else if(item.rfind("attach-at=", 0) == 0 && parse_number(item.substr(10), s)) out.attach_at.push_back(s);
        else {
            error = "expected no-goodcrc, reject, hard-reset, detach-at=SECONDS or attach-at=SECONDS, not '" + item + "'";
            return false;
        }
    }
    return true;
}

// The configuration is copied, but the charger is only pointed to and must outlive its use here.
// It may be null; set_vbus then just records the voltage.
PdSourceModel::PdSourceModel(const PdSourceConfig& config, ChargerModel* charger) : config_(config), charger_(charger) {}

// The pending timers belong to the model, so that a run ending before they fire leaves nothing behind.
void PdSourceModel::after(double seconds, void (*fn)(PdSourceModel*)) {
    // The event receives the address of this element, so timers_ must not move its elements when
    // others are added or removed.
    timers_.push_back({this, generation_, fn});
    kern_event_schedule(
        kern_time_ns() + uint64_t(seconds * 1e9),
        [](void* c) {
            // Copied first, because the next line destroys the element c points to. The removal
            // compares addresses, as two timers can hold equal values; a stale timer is removed as
            // well, only its function is skipped.
            Timer t = *static_cast<Timer*>(c);
            t.model->timers_.remove_if([c](const Timer& x) { return &x == c; });
            if(t.generation == t.model->generation_) t.fn(t.model);
        },
        &timers_.back());
}

// report_json puts this text between quotes without escaping, so it must be short and hold no
// quotes or backslashes.
void PdSourceModel::log(const std::string& what) { events_.push_back({now_s(), what}); }

void PdSourceModel::set_vbus(uint32_t mv, uint32_t ma) {
    vbus_mv_ = mv;
    if(charger_) charger_->set_vbus(mv, ma);
}

void PdSourceModel::start() {
    ChipUcpdPartner partner;
    partner.receive = [](void* c, const uint8_t* d, size_t n) { static_cast<PdSourceModel*>(c)->on_receive(d, n); };
    partner.hard_reset = [](void* c) { static_cast<PdSourceModel*>(c)->on_hard_reset(); };
    partner.context = this;
    chip_ucpd1_attach_partner(&partner);
    if(config_.cable) attach();
    // These times are absolute and bypass after() on purpose of the generation check: an attach at
    // 2 s must still happen when a detach at 1 s has raised the generation. An attach time also
    // works when the run began without a cable.
    for(double s : config_.detach_at)
        kern_event_schedule(uint64_t(s * 1e9), [](void* c) { static_cast<PdSourceModel*>(c)->detach(); }, this);
    for(double s : config_.attach_at)
        kern_event_schedule(uint64_t(s * 1e9), [](void* c) { static_cast<PdSourceModel*>(c)->attach(); }, this);
}

void PdSourceModel::attach() {
    if(attached_) return;
    attached_ = true;
    generation_++;
    log("attach");
    chip_ucpd1_set_cc(config_.rp_level, 0);
    // The current follows the advertised Rp: level 3 gives 3 A, level 2 gives 1.5 A and any other
    // level 500 mA.
    set_vbus(5000, config_.rp_level == 3 ? 3000 : config_.rp_level == 2 ? 1500 : 500);
    tx_id_ = 0;
    // No three-bit message ID equals -1, so the first message is not taken for a retry.
    last_rx_id_ = -1;
    caps_count_ = 0;
    caps_acknowledged_ = false;
    pending_ = Pending::None;
    if(config_.pd) after(kCapsDelay, [](PdSourceModel* m) { m->send_caps(); });
}

void PdSourceModel::detach() {
    if(!attached_) return;
    attached_ = false;
    // Cancels the capabilities, replies and voltage changes still waiting, which would otherwise
    // act on an unplugged cable.
    generation_++;
    log("detach");
    chip_ucpd1_set_cc(0, 0);
    set_vbus(0, 0);
    pending_ = Pending::None;
}

// Builds the message once, so retries repeat the same bytes and ID. Only one message can be
// pending, and a new one takes the place of the old. Two capabilities objects with ID 0 give the
// header 0x21A1, sent as A1 21.
void PdSourceModel::send(Pending what, uint16_t type, const std::vector<uint32_t>& objects) {
    uint16_t header = uint16_t(type | (1u << 5) | (2u << 6) | (1u << 8) | (uint16_t(tx_id_) << 9) |
                               (uint16_t(objects.size()) << 12));
    tx_ = {uint8_t(header & 0xFF), uint8_t(header >> 8)};
    for(uint32_t o : objects)
        for(int i = 0; i < 4; i++) tx_.push_back(uint8_t(o >> (8 * i)));
    pending_ = what;
    pending_id_ = tx_id_;
    attempt_ = 0;
    transmit();
}

void PdSourceModel::transmit() {
    if(!attached_) return;
    if(!chip_ucpd1_partner_send(tx_.data(), tx_.size())) {
        // The sink is on the wire: try again when it is done.
        after(0.001, [](PdSourceModel* m) { m->transmit(); });
        return;
    }
    // Counted only once the message is really on the wire; waiting for a busy line uses up no
    // attempt.
    attempt_++;
    uint64_t gen = generation_;
    int attempt = attempt_;
    // Takes the attempt number along, which a timer made by after() cannot carry. The event
    // deletes it after use.
    struct Wait {
        PdSourceModel* m;
        uint64_t gen;
        int attempt;
    };
    // The wait starts at the end of the message, so its own time on the wire is added to the 1.1
    // ms.
    kern_event_schedule(
        kern_time_ns() + chip_ucpd1_message_ns(tx_.size()) + uint64_t(kGoodCrcWait * 1e9),
        [](void* c) {
            Wait* w = static_cast<Wait*>(c);
            w->m->on_goodcrc_timeout(w->gen, w->attempt);
            delete w;
        },
        new Wait{this, gen, attempt});
}

void PdSourceModel::on_goodcrc_timeout(uint64_t generation, int attempt) {
    // A GoodCRC, a later attempt or a new generation makes this timeout stale.
    if(generation != generation_ || pending_ == Pending::None || attempt != attempt_) return;
    goodcrc_missed_++;
    // Attempts 1 and 2 lead to another transmission; the third gives up.
    if(attempt_ < kRetries) {
        transmit();
        return;
    }
    Pending what = pending_;
    pending_ = Pending::None;
    if(what == Pending::Caps) {
        // Not acknowledged: the sink may not speak PD (yet); offer again later.
        if(++caps_count_ < kCapsMax) after(kCapsDelay, [](PdSourceModel* m) { m->send_caps(); });
        return;
    }
    hard_reset_cycle();
}

void PdSourceModel::send_caps() {
    caps_sent_++;
    std::vector<uint32_t> objects;
    // The order matters: the sink asks for an object by its 1-based place in this list, and
    // handle_request looks it up in the same one.
    for(const PdSourcePdo& p : config_.pdos) objects.push_back(pdo_word(p));
    // Data message: the type with the object count.
    send(Pending::Caps, kDataSourceCaps, objects);
}

void PdSourceModel::on_receive(const uint8_t* data, size_t size) {
    if(size < 2 || !attached_ || !config_.pd) return;
    uint16_t header = le_get16(data);
    uint16_t type = header & 0x1F;
    uint8_t id = (header >> 9) & 7;
    unsigned objects = (header >> 12) & 7;
    if(objects == 0 && type == kGoodCrc) {
        // A GoodCRC with another ID, or with nothing pending, is ignored. Only a match advances
        // the ID, which wraps from 7 to 0.
        if(pending_ != Pending::None && id == pending_id_) {
            Pending what = pending_;
            pending_ = Pending::None;
            tx_id_ = (tx_id_ + 1) & 7;
            if(what == Pending::Caps) caps_acknowledged_ = true;
            // handle_request filled the next_ fields before the Accept was sent, so next_pdo_ is
            // at least 1 here. The contract is dated when VBUS changes, and PS_RDY follows that
            // change.
            if(what == Pending::Accept)
                after(next_mv_ == vbus_mv_ ? 0.005 : config_.pdos[size_t(next_pdo_ - 1)].pps ? 0.020 : 0.050,
                      [](PdSourceModel* m) {
                          m->set_vbus(m->next_mv_, m->next_ma_);
                          m->contracts_.push_back({now_s(), m->next_mv_, m->next_ma_, m->next_pdo_});
                          m->send(Pending::PsRdy, kPsRdy, {});
                      });
        }
        return;
    }
    if(config_.fault != PdSourceFault::NoGoodCrc) {
        // Echoes the sender's ID, so ID 3 gives 0x07A1. It bypasses send to leave the pending
        // message and tx_id_ alone, and comes before the duplicate check because a retry needs its
        // GoodCRC too.
        uint16_t ack = uint16_t(kGoodCrc | (1u << 5) | (2u << 6) | (1u << 8) | (uint16_t(id) << 9));
        uint8_t bytes[2] = {uint8_t(ack & 0xFF), uint8_t(ack >> 8)};
        chip_ucpd1_partner_send(bytes, 2);
    }
    if(int(id) == last_rx_id_) return; // a retry of the last message
    last_rx_id_ = id;
    // Two header bytes and one four-byte object make the 6 bytes needed to read the request.
    if(objects == 1 && type == kDataRequest && size >= 6) {
        uint32_t rdo = le_get32(data + 2);
        handle_request(rdo);
    } else if(objects == 0 && type == kGetSourceCap) {
        after(kReply, [](PdSourceModel* m) { m->send_caps(); });
    }
}

void PdSourceModel::handle_request(uint32_t rdo) {
    requests_++;
    int position = int(rdo >> 28);
    // Position 0 or one past the list is invalid; mv and ma then stay 0 in the log.
    bool valid = position >= 1 && position <= int(config_.pdos.size());
    uint32_t mv = 0, ma = 0;
    if(valid) {
        const PdSourcePdo& p = config_.pdos[size_t(position - 1)];
        if(p.pps) {
            // PPS requests count in 20 mV and 50 mA steps: 450 and 40 ask for 9000 mV and 2000 mA.
            mv = ((rdo >> 9) & 0xFFF) * 20;
            ma = (rdo & 0x7F) * 50;
            valid = mv >= p.mv_min && mv <= p.mv_max && ma <= p.ma;
        } else {
            mv = p.mv_max;
            ma = (rdo & 0x3FF) * 10;
            valid = ma <= p.ma;
        }
    }
    log("request " + std::to_string(position) + " " + std::to_string(mv) + " mV " + std::to_string(ma) + " mA");
    // Tested before validity, so under this fault a request counts as neither accepted nor
    // rejected.
    if(config_.fault == PdSourceFault::HardReset) {
        after(kReply, [](PdSourceModel* m) {
            m->hard_resets_sent_++;
            chip_ucpd1_partner_hard_reset();
            m->hard_reset_cycle();
        });
        return;
    }
    if(!valid || config_.fault == PdSourceFault::Reject) {
        rejects_++;
        after(kReply, [](PdSourceModel* m) { m->send(Pending::Reject, kReject, {}); });
        return;
    }
    accepts_++;
    // Only remembered here: VBUS keeps its old value until the sink acknowledges the Accept.
    next_mv_ = mv;
    next_ma_ = ma;
    next_pdo_ = position;
    after(kReply, [](PdSourceModel* m) { m->send(Pending::Accept, kAccept, {}); });
}

void PdSourceModel::on_hard_reset() {
    // A plain Type-C source has no PD receiver: it never hears the signal.
    if(!attached_ || !config_.pd) return;
    hard_resets_received_++;
    hard_reset_cycle();
}

void PdSourceModel::hard_reset_cycle() {
    // Must come before the timers below, which would otherwise be stale from the start. Another
    // reset during the cycle cancels them and starts the times again.
    generation_++;
    log("hard reset");
    pending_ = Pending::None;
    tx_id_ = 0;
    last_rx_id_ = -1;
    caps_count_ = 0;
    after(kHardResetDrop, [](PdSourceModel* m) {
        m->set_vbus(0, 0);
        m->log("vbus off");
    });
    // Both delays count from the reset: VBUS goes at 30 ms and returns at 830 ms, and the
    // capabilities follow at 980 ms.
    after(kHardResetDrop + kHardResetOff, [](PdSourceModel* m) {
        m->set_vbus(5000, 3000);
        m->log("vbus 5 V");
        if(m->config_.pd) m->after(kCapsDelay, [](PdSourceModel* s) { s->send_caps(); });
    });
}

std::string PdSourceModel::report_json() const {
    // Indexed by the value of PdSourceFault, so the order must match the enum.
    const char* faults[] = {"none", "no-goodcrc", "reject", "hard-reset"};
    std::string j = std::string("{\"kind\": \"") + (!config_.cable ? "none" : config_.pd ? "pd" : "type-c") +
                    "\", \"fault\": \"" + faults[int(config_.fault)] + "\", \"pdos\": [";
    char buf[160];
    for(size_t i = 0; i < config_.pdos.size(); i++) {
        const PdSourcePdo& p = config_.pdos[i];
        std::snprintf(buf, sizeof(buf), "%s{\"pps\": %s, \"mv_min\": %u, \"mv_max\": %u, \"ma\": %u}", i ? ", " : "",
                      p.pps ? "true" : "false", p.mv_min, p.mv_max, p.ma);
        j += buf;
    }
    j += "], \"contracts\": [";
    for(size_t i = 0; i < contracts_.size(); i++) {
        std::snprintf(buf, sizeof(buf), "%s{\"t\": %.6f, \"mv\": %u, \"ma\": %u, \"pdo\": %d}", i ? ", " : "",
                      contracts_[i].t, contracts_[i].mv, contracts_[i].ma, contracts_[i].pdo);
        j += buf;
    }
    j += "], \"events\": [";
    for(size_t i = 0; i < events_.size(); i++) {
        std::snprintf(buf, sizeof(buf), "%s{\"t\": %.6f, \"what\": \"%s\"}", i ? ", " : "", events_[i].first,
                      events_[i].second.c_str());
        j += buf;
    }
    // The counters cover the whole run, since neither detach nor a hard reset clears them, while
    // vbus_mv is the voltage at the time of the report.
    std::snprintf(buf, sizeof(buf),
                  "], \"caps_sent\": %llu, \"requests\": %llu, \"accepts\": %llu, \"rejects\": %llu, "
                  "\"goodcrc_missed\": %llu, \"hard_resets_received\": %llu, \"hard_resets_sent\": %llu, "
                  "\"vbus_mv\": %u}",
                  (unsigned long long)caps_sent_, (unsigned long long)requests_, (unsigned long long)accepts_,
                  (unsigned long long)rejects_, (unsigned long long)goodcrc_missed_,
                  (unsigned long long)hard_resets_received_, (unsigned long long)hard_resets_sent_, vbus_mv_);
    return j + buf;
}
