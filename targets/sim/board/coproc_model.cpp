// The simulated co-processor and its UART boot loader.
#include "coproc_model.h"

#include <kernel/kernel_sim.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Kinds of delayed work, queued by after() and carried out by fire().
enum What { kBootSample, kBanner, kBaudSuccess, kReply, kInstallDone, kChatter };

// Indexed by the digit typed, so the order must match the lines of kBaudMenu.
const uint32_t kBaudKeys[6] = {9600, 38400, 230400, 460800, 921600, 115200};

const char kMenu[] =
    "\r\n"
    "UART boot loader\r\n"
    "B Burn Wireless Firmware (Image No : 0-f)\r\n"
    "4 Burn M4 Image (Image No : 1-f)\r\n"
    "b Change UART Baud Rate\r\n"
    "\r\n"
    "Enter Next Command\r\n";

const char kBaudMenu[] =
    "\r\n"
    "Select Baud Rate\r\n"
    "0 9600\r\n"
    "1 38400\r\n"
    "2 230400\r\n"
    "3 460800\r\n"
    "4 921600\r\n"
    "5 115200\r\n";

// The whole text must be a finite number of at least 0: "2" passes, while "2s", "-1" and an empty
// text fail. out may be overwritten even on failure.
bool parse_number(const std::string& text, double& out) {
    if(text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return !errno && !*end && std::isfinite(out) && out >= 0;
}

int hex_digit(uint8_t c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string number(double v) {
    char t[64];
    std::snprintf(t, sizeof(t), "%.9g", v);
    return t;
}

} // namespace

const char* const coproc_model_options_help =
    "Co-processor model options for --coproc, comma-separated (the option may be repeated):\n"
    "  save=DIR            write the images it receives to DIR/radio.rps (the NWP, its network\n"
    "                      processor's radio stack) and DIR/app.rps (its application, \"917 FW\")\n"
    "  silent              the boot loader never answers\n"
    "  garble[=N]          every N-th byte it sends is damaged (default: every byte)\n"
    "  nak=N               the first N data packets are refused once each\n"
    "  fail-baud=RATE      after the switch to RATE baud the link is dead\n"
    "  install-fail        the installation's verdict is a failure\n"
    "  install-time=SECONDS  how long an installation takes (default 2, virtual seconds)\n"
    "  help                this list\n";

// Applies the items in order, so a later one overrides an earlier one. On an error, the items
// before it have already been applied to out.
bool coproc_model_parse_options(const std::vector<std::string>& items, CoprocModelConfig& out, std::string& error) {
    for(const std::string& item : items) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        bool has = eq != std::string::npos;
        std::string value = has ? item.substr(eq + 1) : "";
        double v = 0;
        // save is exempt because its value is a path. For other keys the value is checked as a
        // number before the key is looked at.
        if(has && key != "save" && !parse_number(value, v)) {
            error = "bad co-processor option value: " + item;
            return false;
        }
        if(key == "save" && has && !value.empty()) {
            out.save_dir = value;
        } else if(key == "silent" && !has) {
            out.silent = true;
        } else if(key == "garble") {
            out.garble_every = has ? uint32_t(v) : 1;
            // Fractions are cut off, so 0.5 arrives here as 0. Zero would switch the damage off,
            // hence the minimum of 1.
            if(out.garble_every == 0) out.garble_every = 1;
        } else if(key == "nak" && has) {
            out.nak = uint32_t(v);
        } else if(key == "fail-baud" && has) {
            out.fail_baud = uint32_t(v);
        } else if(key == "install-fail" && !has) {
            out.install_fail = true;
        } else if(key == "install-time" && has) {
            out.install_seconds = v;
        } else if(key == "chatter" && has) {
            // Zero is refused because fire() takes it to mean that chatter is off.
            if(!(v > 0)) {
                error = "chatter needs a positive number of seconds: " + item;
                return false;
            }
            out.chatter_seconds = v;
        } else {
            error = "unknown co-processor option: " + item;
            return false;
        }
    }
    return true;
}

// One delayed action. It is allocated by after(), handed to the kernel event as its context and
// freed by run_pending(). The epoch records which run of the chip it belongs to.
struct CoprocModel::Pending {
    CoprocModel* model;
    uint64_t epoch;
    int what;
    std::vector<uint8_t> bytes;
};

CoprocModel::CoprocModel(const CoprocModelConfig& config, ChipUsartId port)
    : config_(config), link_(port, this, 115200),
      kermit_([this](const std::vector<uint8_t>& frame, CoprocKermitReceiver::ReplyKind, char type) {
          // The type is that of the packet being answered, not of the reply: answers to data
          // packets have their own delay. Frames refused before their type was known arrive as '?'
          // and take the general one.
          double delay = type == 'D' ? config_.data_ack_seconds : config_.ack_seconds;
          ack_delay_total_ += delay;
          after(delay, kReply, frame);
      }) {}

CoprocModel::~CoprocModel() = default;

void CoprocModel::run_pending(void* context) {
    Pending* p = static_cast<Pending*>(context);
    // A reset raises epoch_, so work queued before it no longer matches and is dropped. An
    // installation queued in epoch 3 does nothing once epoch 4 has begun. The record is freed
    // either way.
    if(p->epoch == p->model->epoch_) p->model->fire(p->what, p->bytes);
    delete p;
}

void CoprocModel::after(double seconds, int what, std::vector<uint8_t> bytes) {
    Pending* p = new Pending{this, epoch_, what, std::move(bytes)};
    kern_event_schedule(kern_time_ns() + uint64_t(std::llround(seconds * 1e9)), run_pending, p);
}

// Low switches the chip off; leaving low starts it. Repeating a level that is not low changes
// nothing else.
void CoprocModel::set_reset_line(CoprocLineLevel level) {
    CoprocLineLevel before = reset_;
    reset_ = level;
    if(level == CoprocLineLow) {
        epoch_++; // whatever was under way is lost
        state_ = CoprocModelStateOff;
        // The chip loses any negotiated rate with the reset, so the host must return to 115200 as
        // well.
        link_.set_peer_baud(115200);
    } else if(before == CoprocLineLow) {
        // The boot select line is sampled 50 ms after the release, so its level at that moment
        // decides, not the level at the edge.
        after(0.050, kBootSample);
    }
}

void CoprocModel::set_boot_select_line(CoprocLineLevel level) { boot_select_ = level; }

void CoprocModel::fire(int what, const std::vector<uint8_t>& bytes) {
    switch(what) {
    case kBootSample:
        if(boot_select_ == CoprocLineLow) {
            boot();
        } else {
            state_ = CoprocModelStateApplication;
        }
        break;
    case kBanner:
        // With chatter on, the banner is replaced by an endless stream of dots.
        if(config_.chatter_seconds > 0) {
            fire(kChatter, {});
            break;
        }
        say("\r\nBoot loader\r\nEnter 'U' to use the UART interface\r\n");
        break;
    case kChatter:
        // Every byte restarts the updater's idle watchdog: the dialogue never ends.
        say(".");
        // Queues itself again each time; a reset ends the chain through the epoch check.
        after(config_.chatter_seconds, kChatter);
        break;
    case kBaudSuccess:
        say("\r\nBaud Rate was updated successfully!\r\n");
        menu();
        break;
    case kReply:
        // Installing must be allowed too: the final packet's acknowledgement falls due after the
        // state has already moved on from Kermit.
        if(state_ == CoprocModelStateKermit || state_ == CoprocModelStateInstalling) send_bytes(bytes);
        break;
    case kInstallDone:
        install_done();
        break;
    }
}

void CoprocModel::boot() {
    boots_++;
    state_ = CoprocModelStateLeader;
    link_.set_peer_baud(115200);
    // Together with the sampling delay, the banner appears 100 ms after reset is released.
    after(0.050, kBanner);
}

void CoprocModel::send_bytes(const std::vector<uint8_t>& bytes) {
    if(config_.silent || state_ == CoprocModelStateDead) return;
    std::vector<uint8_t> out = bytes;
    for(uint8_t& b : out) {
        sent_bytes_++;
        // The count runs over the model's whole life, across resets: with 3, bytes 3, 6, 9 and so
        // on are damaged. The flipped bits turn 'U' (0x55) into 0x71.
        if(config_.garble_every && sent_bytes_ % config_.garble_every == 0) b ^= 0x24;
    }
    link_.send(out.data(), out.size());
}

void CoprocModel::say(const std::string& text) {
    if(config_.silent) return;
    // The transcript records the text as meant, before any damage is applied on the way out.
    transcript_ += text;
    send_bytes(std::vector<uint8_t>(text.begin(), text.end()));
}

void CoprocModel::menu() {
    state_ = CoprocModelStateMenu;
    say(kMenu);
}

// The host's side of the dialogue: the current state decides which keys count, and other bytes are
// ignored. A silent model returns first and so never leaves the state it is in.
void CoprocModel::board_serial_peer_receive(uint8_t byte, bool framing_error) {
    if(config_.silent) return;
    switch(state_) {
    case CoprocModelStateLeader:
        if(byte == 'U' && !framing_error) menu();
        break;
    case CoprocModelStateMenu:
        if(byte == 'b') {
            state_ = CoprocModelStateBaudMenu;
            say(kBaudMenu);
        } else if(byte == 'B' || byte == '4') {
            image_radio_ = byte == 'B';
            state_ = CoprocModelStateImageNumber;
            say(image_radio_ ? "\r\nEnter Wireless Image No(0-f)\r\n" : "\r\nEnter M4 Image No(1-f)\r\n");
        }
        break;
    case CoprocModelStateBaudMenu:
        if(byte >= '0' && byte <= '5' && !framing_error) {
            pending_baud_ = kBaudKeys[byte - '0'];
            // The rate changes at once, with no answer at the old one. The host has to switch too
            // and then send 'U' to prove that the link works.
            link_.set_peer_baud(pending_baud_);
            // At the configured failing rate the model goes dead: it takes no more keys and sends
            // nothing until a reset.
            state_ = pending_baud_ == config_.fail_baud ? CoprocModelStateDead : CoprocModelStateBaudLeader;
        }
        break;
    case CoprocModelStateBaudLeader:
        if(byte == 'U' && !framing_error) {
            // The echo goes out at the new rate at once; the success message and the menu follow
            // 10 ms later.
            send_bytes({'U'});
            state_ = CoprocModelStateMenu;
            after(0.010, kBaudSuccess);
        }
        break;
    case CoprocModelStateImageNumber: {
        int slot = hex_digit(byte);
        // Radio images take slots 0 to f, application images 1 to f. Other keys leave the prompt
        // waiting.
        if(slot < 0 || (!image_radio_ && slot < 1)) break;
        slot_ = slot;
        state_ = CoprocModelStateKermit;
        CoprocKermitReceiver::Params params;
        params.max_ext_packet_length = config_.max_ext_packet_length;
        params.nak_first_data = config_.nak;
        // The receiver must be cleared before the prompt invites the sender to start, or data from
        // an earlier image would remain.
        kermit_.reset(params);
        say(image_radio_ ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps) ");
        break;
    }
    case CoprocModelStateKermit:
        if(framing_error) break;
        kermit_.feed(byte);
        // Tested after each byte, since the one that completes the B packet ends the transfer. The
        // state then leaves Kermit, so this runs once per image.
        if(kermit_.done()) {
            packets_total_ += kermit_.packets();
            state_ = CoprocModelStateInstalling;
            install_total_ += config_.install_seconds;
            after(config_.data_ack_seconds + config_.install_seconds, kInstallDone);
        }
        break;
    default:
        break;
    }
}

void CoprocModel::install_done() {
    if(config_.install_fail) {
        say("\r\nUpgradation Failed\r\n");
    } else {
        // Stored by type and slot, so a second image for the same pair replaces the first.
        images_[{image_radio_, slot_}] = kermit_.data();
        if(!config_.save_dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(config_.save_dir, ec);
            // The file name depends on the type alone: saving an application image to slot 2
            // overwrites the file from slot 1.
            std::string path = config_.save_dir + (image_radio_ ? "/radio.rps" : "/app.rps");
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(kermit_.data().data()), std::streamsize(kermit_.data().size()));
            out.close();
            // Tested after closing, so a failed open, write or final flush all show here. The
            // image stays in memory and the verdict is still success.
            if(!out) std::fprintf(stderr, "co-processor model: cannot write %s\n", path.c_str());
        }
        say("\r\nUpgradation Successful\r\n");
    }
    // The menu returns after either verdict, so the host can send another image without a reset.
    menu();
}

// Null if nothing was installed for that type and slot. Otherwise it points into the model's own
// storage, not to a copy.
const std::vector<uint8_t>* CoprocModel::image(bool radio, int slot) const {
    auto it = images_.find({radio, slot});
    return it == images_.end() ? nullptr : &it->second;
}

std::string CoprocModel::report_json() const {
    std::string images;
    for(const auto& [key, data] : images_) {
        if(!images.empty()) images += ", ";
        images += "{\"type\": \"" + std::string(key.first ? "radio" : "app") + "\", \"slot\": " +
                  std::to_string(key.second) + ", \"bytes\": " + std::to_string(data.size()) + "}";
    }
    // Delays are added when they are scheduled, so the totals include replies and installations
    // that a reset later cut short.
    return "{\"ack_delay_seconds\": " + number(ack_delay_total_) + ", \"install_seconds\": " + number(install_total_) +
           ", \"packets\": " + std::to_string(packets_total_) +
           ", \"busy_seconds\": " + number(ack_delay_total_ + install_total_) + ", \"boots\": " +
           std::to_string(boots_) + ", \"images\": [" + images + "]}";
}
