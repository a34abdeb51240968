// The supply at the far end of the USB-C cable, behind UCPD1: its Rp on CC1 (level 3, 3 A) and VBUS
// (given to the charger model), and, for a Power Delivery source, the protocol:
//
// - Source_Capabilities 150 ms after attach or after a hard reset, repeated every 150 ms (at most
//   50 times) until the sink acknowledges them with GoodCRC; each message waits 1.1 ms for its
//   GoodCRC and is sent at most 3 times. The first object is always fixed 5 V.
// - A Request for a valid object (position, current, PPS voltage in range) gets Accept, then after
//   the supply's transition (50 ms for a new fixed voltage, 20 ms for PPS, 5 ms for the same
//   voltage) VBUS takes the new voltage and PS_RDY follows. Any other request gets Reject.
// - GoodCRC to every message of the sink that needs one; a message with the same ID as the last
//   one is a retry: acknowledged and otherwise ignored.
// - Hard reset (sent by the sink, or by this source): VBUS drops 30 ms after it and stays off for
//   800 ms, then returns at 5 V; the capabilities follow 150 ms later, message IDs start at 0.
// - Detach removes Rp and VBUS at once; attach puts them back and starts over.
// Kinds: "none" (no cable), "5v" (a plain Type-C source that never speaks PD), "pd:LIST".
// Faults: no-goodcrc (never acknowledges the sink), reject (rejects every request), hard-reset
// (answers every request with a hard reset), detach-at=S and attach-at=S (virtual seconds).
#pragma once

#include "board/charger_model.h"

#include <cstdint>
#include <string>
#include <vector>

struct PdSourcePdo {
    bool pps = false;
    uint32_t mv_min = 0, mv_max = 0; // equal for a fixed object
    uint32_t ma = 0;
};

enum class PdSourceFault { None, NoGoodCrc, Reject, HardReset };

struct PdSourceConfig {
    bool cable = true;
    bool pd = true;
    std::vector<PdSourcePdo> pdos = {{false, 5000, 5000, 3000}, {false, 9000, 9000, 3000}};
    uint8_t rp_level = 3; // 3 A
    PdSourceFault fault = PdSourceFault::None;
    std::vector<double> detach_at, attach_at; // virtual seconds
};

// --usb: "none", "5v" or "pd:9V3A,15V3A,pps:3.3-11V:3A". False with a message.
bool pd_source_parse_usb(const std::string& text, PdSourceConfig& out, std::string& error);
// --pd-fault: comma-separated "no-goodcrc", "reject", "hard-reset", "detach-at=S", "attach-at=S".
bool pd_source_parse_faults(const std::string& text, PdSourceConfig& out, std::string& error);

class PdSourceModel {
public:
    PdSourceModel(const PdSourceConfig& config, ChargerModel* charger);
    // Attaches to UCPD1 and plugs the cable in (when there is one), schedules the detach/attach times.
    void start();
    void attach();
    void detach();
    std::string report_json() const;

    struct Contract {
        double t;
        uint32_t mv, ma;
        int pdo; // 1-based
    };
    const std::vector<Contract>& contracts() const { return contracts_; }
    uint64_t hard_resets_received() const { return hard_resets_received_; }
    uint64_t hard_resets_sent() const { return hard_resets_sent_; }
    uint64_t rejects() const { return rejects_; }

    // Partner side (called by the chip).
    void on_receive(const uint8_t* data, size_t size);
    void on_hard_reset();

private:
    enum class Pending { None, Caps, Accept, PsRdy, Reject, Other };
    void send(Pending what, uint16_t type, const std::vector<uint32_t>& objects);
    void transmit();
    void on_goodcrc_timeout(uint64_t generation, int attempt);
    void send_caps();
    void handle_request(uint32_t rdo);
    void hard_reset_cycle();
    void set_vbus(uint32_t mv, uint32_t ma);
    void after(double seconds, void (*fn)(PdSourceModel*));
    void log(const std::string& what);

    PdSourceConfig config_;
    ChargerModel* charger_;
    bool attached_ = false;
    uint64_t generation_ = 0; // bumped by detach and hard reset: stale timers do nothing
    uint8_t tx_id_ = 0;
    int last_rx_id_ = -1;
    std::vector<uint8_t> tx_;
    Pending pending_ = Pending::None;
    uint8_t pending_id_ = 0;
    int attempt_ = 0;
    int caps_count_ = 0;
    bool caps_acknowledged_ = false;
    uint32_t next_mv_ = 5000, next_ma_ = 0;
    int next_pdo_ = 0;
    uint32_t vbus_mv_ = 0;
    std::vector<Contract> contracts_;
    std::vector<std::pair<double, std::string>> events_;
    uint64_t requests_ = 0, accepts_ = 0, rejects_ = 0, caps_sent_ = 0, goodcrc_missed_ = 0;
    uint64_t hard_resets_received_ = 0, hard_resets_sent_ = 0;
};
