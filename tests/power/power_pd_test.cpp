// The USB Power Delivery sink against the source model: contracts with fixed and programmable
// objects, a source that rejects, one that never acknowledges, one that hard-resets, a detach and
// re-attach, and no cable at all.
#include "tests/power/power_sim.h"

#include <applications/services/power/usb_pd/power_usb_pd_i.h>
#include <chip/chip_gpdma_sim.h>
#include <chip/chip_ucpd_sim.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

std::string g_dir;

class PowerPdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/power_pd_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        std::string out;
        ASSERT_EQ(storage_test_shell(storage_test_bin("morvane-sd") + " create " + g_dir + "/base.img --size 320M", &out), 0)
            << out;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(g_dir); }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct PdRun {
    SimRunResult r;
    std::string contracts; // "MV@PDO " for each contract the source put on VBUS, in order
};

// Runs `seconds` of virtual time with the source; the child prints the source's contracts, the
// sink's PD record and the charger's input current limit at the end.
PdRun pd_run(const std::string& usb, const std::string& faults, double seconds, int rp_level = -1) {
    static int n = 0;
    std::string image = g_dir + "/run" + std::to_string(n++) + ".img";
    EXPECT_EQ(storage_test_shell("cp --sparse=always " + g_dir + "/base.img " + image), 0) << "copying the base card";
    PowerSimSetup setup;
    setup.debug_log = true;
    setup.pd_source = true;
    std::string error;
    EXPECT_TRUE(pd_source_parse_usb(usb, setup.pd, error)) << error;
    if(!faults.empty()) {
        EXPECT_TRUE(pd_source_parse_faults(faults, setup.pd, error)) << error;
    }
    if(rp_level >= 0) setup.pd.rp_level = uint8_t(rp_level);
    static double s_seconds;
    s_seconds = seconds;
    PdRun run;
    run.r = power_sim_run(image, setup, [](Power* power) {
        velk_delay_ms(uint32_t(s_seconds * 1000));
        for(const auto& c : g_power_sim.source->contracts()) sim_harness_print("contract %u@%d\n", c.mv, c.pdo);
        PowerPdInfo info;
        PowerMessage m = {};
        m.type = PowerMessageTypePdGetInfo;
        m.pd_info = &info;
        m.lock = api_lock_alloc_locked();
        power_send_message(power, &m);
        api_lock_wait_unlock_and_free(m.lock);
        sim_harness_print("pdinfo line %u caps %u id %u set %u max %u passive %u\n", info.cc_line, info.cap_number,
                          info.cap_id, info.voltage_set, info.current_max, info.passive_mode_current);
        sim_harness_print("ilim %u\n", unsigned(g_power_sim.charger->reg16(0x06) * 10));
        // Every input current limit written, in order (the two bytes of register 06 and 07).
        std::string limits = "limits";
        const auto& w = g_power_sim.charger->writes();
        for(size_t i = 0; i + 1 < w.size(); i++)
            if(w[i].reg == 0x06 && w[i + 1].reg == 0x07)
                limits += " " + std::to_string((w[i].value << 8 | w[i + 1].value) * 10);
        sim_harness_print("%s\n", limits.c_str());
    });
    std::filesystem::remove(image);
    for(size_t at = run.r.output.find("contract "); at != std::string::npos; at = run.r.output.find("contract ", at + 1)) {
        unsigned mv;
        int pdo;
        if(std::sscanf(run.r.output.c_str() + at, "contract %u@%d", &mv, &pdo) == 2)
            run.contracts += std::to_string(mv) + "@" + std::to_string(pdo) + " ";
    }
    return run;
}

std::string tail(const std::string& output, const char* from) {
    size_t at = output.rfind(from);
    return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

} // namespace

TEST_F(PowerPdTest, DefaultSourceGivesFiveVoltsThenNine) {
    PdRun run = pd_run("pd:5V3A,9V3A", "", 5);
    ASSERT_EQ(run.r.exit_code, 0) << run.r.describe();
    EXPECT_EQ(run.contracts, "5000@1 9000@2 ");
    const std::string& log = run.r.output;
    EXPECT_NE(log.find("[I][Power] \033[0mInitializing USB PD"), std::string::npos);
    EXPECT_NE(log.find("[I][Power] \033[0mPD Capabilities: 2 (default 3.000A)"), std::string::npos) << log;
    EXPECT_NE(log.find("[I][Power] \033[0m[1] fixed 5.000V 3.000A"), std::string::npos);
    EXPECT_NE(log.find("[I][Power] \033[0m[2] fixed 9.000V 3.000A"), std::string::npos);
    EXPECT_NE(log.find("Request fixed cap 1"), std::string::npos);
    EXPECT_NE(log.find("Request fixed cap 2"), std::string::npos);
    EXPECT_LT(log.find("USB PD Mode: 5.000V 3.000A"), log.find("USB PD Mode: 9.000V 3.000A"));
    EXPECT_EQ(tail(log, "pdinfo"), "pdinfo line 1 caps 2 id 2 set 9000 max 3000 passive 3000");
    EXPECT_EQ(tail(log, "ilim"), "ilim 3000");
    // Start-up, the CC line's 3 A, again when VBUS returns after the hard reset, 5 V and 9 V.
    EXPECT_EQ(tail(log, "limits"), "limits 500 3000 3000 3000 3000");
}

TEST_F(PowerPdTest, EachSourceEndsInTheContractOrModeItAllows) {
    struct Case {
        const char* usb;
        const char* faults;
        double seconds;
        const char* contracts;
        const char* pdinfo;
        const char* limits; // every input current limit written, mA
        std::vector<std::string> logged;
        int rp_level = -1;
    } cases[] = {
        // One fixed object: 5 V and nothing more is asked.
        {"pd:5V2A", "", 5, "5000@1 ", "pdinfo line 1 caps 1 id 1 set 5000 max 2000 passive 3000", "500 3000 3000 2000",
         {"[1] fixed 5.000V 2.000A"}},
        // Fixed wins over PPS for 9 V; 5 A objects are taken as 3 A.
        {"pd:9V5A,15V3A,pps:3.3-11V:5A", "", 5, "5000@1 9000@2 ",
         "pdinfo line 1 caps 4 id 2 set 9000 max 3000 passive 3000", "500 3000 3000 3000 3000",
         {"[2] fixed 9.000V 3.000A", "[3] fixed 15.000V 3.000A", "[4] PPS 3.300-11.000V 3.000A"}},
        // 9 V only through PPS (450 x 20 mV); the keep-alive 10 s later is not reported again.
        {"pd:15V3A,pps:3.3-11V:3A", "", 25, "5000@1 9000@3 9000@3 9000@3 ",
         "pdinfo line 1 caps 3 id 3 set 9000 max 3000 passive 3000", "500 3000 3000 3000 3000", {"Request PPS cap 3"}},
        // Rejected: no contract, the CC line's 3 A stays (also once VBUS is back after the hard reset).
        {"pd:5V3A,9V3A", "reject", 5, "", "pdinfo line 1 caps 0 id 0 set 5000 max 3000 passive 3000", "500 3000 3000",
         {"Unsupported control msg 4"}},
        // Never acknowledged: the message ID never advances, so the 9 V request repeats the 5 V
        // one's ID and the source takes it for a retry.
        {"pd:5V3A,9V3A", "no-goodcrc", 5, "5000@1 ", "pdinfo line 1 caps 2 id 1 set 5000 max 3000 passive 3000",
         "500 3000 3000 3000", {}},
        // Hard resets: the third one since the last CC change ends PD; passive mode keeps the CC
        // line's 3 A, also after VBUS returns from that last reset.
        {"pd:5V3A,9V3A", "hard-reset", 8, "", "pdinfo line 1 caps 0 id 0 set 5000 max 3000 passive 3000",
         "500 3000 3000 3000 3000 3000 3000", {"Fallback to passive mode"}},
        // A plain Type-C source: its CC current only (it does not hear the sink's hard reset).
        {"5v", "", 5, "", "pdinfo line 1 caps 0 id 0 set 5000 max 3000 passive 3000", "500 3000", {}},
        // No cable: nothing charges, so the sink never starts.
        {"none", "", 5, "", "pdinfo line 0 caps 0 id 0 set 0 max 0 passive 0", "500", {}},
        // VBUS without Rp on either line (a cable that carries no CC): the set-up's wait for a
        // Type-C event ends after 100 ms and the sink runs detached at 500 mA.
        {"5v", "", 5, "", "pdinfo line 0 caps 0 id 0 set 5000 max 500 passive 500", "500 500", {}, 0},
        // Detached and attached again: the sink starts over and gets 9 V again. The returning
        // VBUS gets 500 mA, not the old contract, until the CC line and the contracts come.
        {"pd:5V3A,9V3A", "detach-at=4,attach-at=6", 9, "5000@1 9000@2 5000@1 9000@2 ",
         "pdinfo line 1 caps 2 id 2 set 9000 max 3000 passive 3000", "500 3000 3000 3000 3000 500 500 3000 3000 3000",
         {"CC change line:0 level:0", "CC change line:1 level:3"}},
    };
    for(const Case& c : cases) {
        std::string label = std::string(c.usb) + " " + c.faults;
        PdRun run = pd_run(c.usb, c.faults, c.seconds, c.rp_level);
        ASSERT_EQ(run.r.exit_code, 0) << label << run.r.describe();
        EXPECT_TRUE(run.r.failures.empty()) << label << run.r.describe();
        EXPECT_EQ(run.contracts, c.contracts) << label;
        EXPECT_EQ(tail(run.r.output, "pdinfo"), c.pdinfo) << label << run.r.output.substr(0, 8000);
        EXPECT_EQ(tail(run.r.output, "limits"), std::string("limits ") + c.limits) << label;
        for(const std::string& text : c.logged) {
            EXPECT_NE(run.r.output.find(text), std::string::npos) << label << text;
        }
        if(std::string(c.faults) == "hard-reset") {
            EXPECT_EQ(count(run.r.output, "[W][UsbPD] \033[0mHRST"), 3u) << label;
            EXPECT_EQ(count(run.r.output, "Fallback to passive mode"), 1u) << label;
        }
        if(std::string(c.usb) == "pd:15V3A,pps:3.3-11V:3A") {
            EXPECT_EQ(count(run.r.output, "USB PD Mode: 9.000V 3.000A"), 1u) << label;
        }
    }
}

// The sink against a hand-driven partner: crafted messages and what the sink answers.
namespace {

std::vector<std::string>* g_sent; // what the sink sent: "TYPE/OBJECTS/REV" per message, "HRST"

void raw_receive(void*, const uint8_t* data, size_t size) {
    if(size < 2) return;
    uint16_t h = uint16_t(data[0] | data[1] << 8);
    g_sent->push_back(std::to_string(h & 0x1F) + "/" + std::to_string((h >> 12) & 7) + "/" + std::to_string((h >> 6) & 3));
}

void raw_send(uint16_t type, unsigned revision, unsigned power_role, unsigned data_role, uint8_t id,
              std::vector<uint32_t> objects = {}) {
    uint16_t h = uint16_t(type | (data_role << 5) | (revision << 6) | (power_role << 8) | (id << 9) |
                          (objects.size() << 12));
    std::vector<uint8_t> bytes = {uint8_t(h & 0xFF), uint8_t(h >> 8)};
    for(uint32_t o : objects)
        for(int i = 0; i < 4; i++) bytes.push_back(uint8_t(o >> (8 * i)));
    SIM_CHECK(chip_ucpd1_partner_send(bytes.data(), bytes.size()));
    velk_delay_ms(20);
}

} // namespace

TEST_F(PowerPdTest, CraftedMessagesGetTheAnswersOfTheirRevisionAndRole) {
    std::string image = g_dir + "/raw.img";
    EXPECT_EQ(storage_test_shell("cp --sparse=always " + g_dir + "/base.img " + image), 0) << "copying the base card";
    PowerSimSetup setup;
    setup.debug_log = true;
    SimRunResult r = power_sim_run(image, setup, [](Power* power) {
        g_sent = new std::vector<std::string>;
        ChipUcpdPartner partner = {raw_receive, [](void*) { g_sent->push_back("HRST"); }, nullptr};
        chip_ucpd1_attach_partner(&partner);
        chip_ucpd1_set_cc(3, 0);
        velk_delay_ms(1500); // charging: the sink started and sent its hard reset
        SIM_CHECK(*g_sent == std::vector<std::string>{"HRST"});
        g_sent->clear();
        // A revision 2.0 source: fixed 5 V 3 A, a battery object, PPS 3.3-11 V 3 A.
        uint32_t fixed5 = (100u << 10) | 300u, battery = (1u << 30) | (100u << 20) | (60u << 10) | 100u;
        uint32_t pps = (3u << 30) | (110u << 17) | (33u << 8) | 60u;
        raw_send(1, 1, 1, 1, 0, {fixed5, battery, pps});
        // GoodCRC (revision 2.0), then the request for object 1 at 3 A.
        SIM_CHECK(g_sent->size() == 2 && (*g_sent)[0] == "1/0/1" && (*g_sent)[1] == "2/1/1");
        raw_send(1, 1, 1, 1, 0); // GoodCRC for the request
        raw_send(3, 1, 1, 1, 1); // Accept
        raw_send(6, 1, 1, 1, 2); // PS_RDY: reported
        g_sent->clear();
        // An unsupported control message: Reject from a 2.0 source, Not_Supported from a 3.0 one.
        raw_send(5, 1, 1, 1, 3);
        SIM_CHECK(g_sent->size() == 2 && (*g_sent)[1] == "4/0/1");
        raw_send(5, 2, 1, 1, 4);
        SIM_CHECK(g_sent->size() == 4 && (*g_sent)[2] == "1/0/2" && (*g_sent)[3] == "16/0/2");
        // From a sink or a UFP: neither GoodCRC nor an answer.
        raw_send(5, 2, 0, 1, 5);
        raw_send(5, 2, 1, 0, 6);
        SIM_CHECK_EQ(g_sent->size(), 4);
        // Sink capabilities on request: 5 V and 9 V at 3 A.
        raw_send(8, 2, 1, 1, 7);
        SIM_CHECK(g_sent->size() == 6 && (*g_sent)[5] == "4/2/2");
        // Both lines up is no attachment: detached at the next CC poll.
        chip_ucpd1_set_cc(3, 3);
        velk_delay_ms(1100);
        PowerPdInfo info;
        PowerMessage m = {};
        m.type = PowerMessageTypePdGetInfo;
        m.pd_info = &info;
        m.lock = api_lock_alloc_locked();
        power_send_message(power, &m);
        api_lock_wait_unlock_and_free(m.lock);
        SIM_CHECK(info.cc_line == 0 && info.passive_mode_current == 500);
    });
    std::filesystem::remove(image);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    const std::string& log = r.output;
    // The battery object is skipped but the PPS object keeps its position.
    EXPECT_NE(log.find("PD Capabilities: 2 (default 3.000A)"), std::string::npos) << log;
    EXPECT_NE(log.find("[1] fixed 5.000V 3.000A"), std::string::npos);
    EXPECT_NE(log.find("[3] PPS 3.300-11.000V 3.000A"), std::string::npos);
    EXPECT_NE(log.find("Unsupported control msg 5"), std::string::npos);
    EXPECT_NE(log.find("CC change line:0 level:0"), std::string::npos);
}

TEST_F(PowerPdTest, HardResetsCountFromTheLastCcChange) {
    std::string image = g_dir + "/hrst.img";
    EXPECT_EQ(storage_test_shell("cp --sparse=always " + g_dir + "/base.img " + image), 0) << "copying the base card";
    PowerSimSetup setup;
    setup.debug_log = true;
    SimRunResult r = power_sim_run(image, setup, [](Power* power) {
        g_sent = new std::vector<std::string>;
        ChipUcpdPartner partner = {raw_receive, [](void*) { g_sent->push_back("HRST"); }, nullptr};
        chip_ucpd1_attach_partner(&partner);
        chip_ucpd1_set_cc(3, 0);
        velk_delay_ms(1500);
        auto hard_resets = [](int n) {
            for(int i = 0; i < n; i++) {
                chip_ucpd1_partner_hard_reset();
                velk_delay_ms(50);
            }
        };
        hard_resets(2);
        // Unplugged and plugged in again (on the other line): the count starts over.
        chip_ucpd1_set_cc(0, 0);
        velk_delay_ms(600);
        chip_ucpd1_set_cc(0, 2);
        velk_delay_ms(600);
        hard_resets(2);
        sim_harness_print("after four\n");
        hard_resets(1);
        PowerPdInfo info;
        PowerMessage m = {};
        m.type = PowerMessageTypePdGetInfo;
        m.pd_info = &info;
        m.lock = api_lock_alloc_locked();
        power_send_message(power, &m);
        api_lock_wait_unlock_and_free(m.lock);
        // Passive on CC2 with its 1.5 A.
        SIM_CHECK(info.cc_line == 2 && info.passive_mode_current == 1500 && info.current_max == 1500);
    });
    std::filesystem::remove(image);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    const std::string& log = r.output;
    EXPECT_EQ(count(log, "[W][UsbPD] \033[0mHRST"), 5u) << log;
    EXPECT_EQ(count(log, "Fallback to passive mode"), 1u);
    EXPECT_GT(log.find("Fallback to passive mode"), log.find("after four"));
    EXPECT_NE(log.find("CC change line:2 level:2"), std::string::npos);
}

// The transmitter and the sink's buffers: a completion that never comes, a GoodCRC sent while a
// sender holds the transmitter, and transmissions the hardware drops.
namespace {

struct Heard {
    double t;
    uint16_t header;
};
std::vector<Heard>* g_heard; // what the sink sent, with its time

void heard_receive(void*, const uint8_t* data, size_t size) {
    if(size >= 2) g_heard->push_back({double(kern_time_ns()) / 1e9, uint16_t(data[0] | data[1] << 8)});
}

// An attached partner on CC1 that has sent 5 V and 9 V capabilities (revision 3.0) and was asked
// for 5 V; it never acknowledges, so every message of the sink keeps ID 0.
PowerUsbPd* pd_with_capabilities(Power* power) {
    g_heard = new std::vector<Heard>;
    static ChipUcpdPartner partner = {heard_receive, nullptr, nullptr};
    chip_ucpd1_attach_partner(&partner);
    chip_ucpd1_set_cc(3, 0);
    velk_delay_ms(1500); // charging: the sink started
    uint32_t fixed5 = (100u << 10) | 300u, fixed9 = (180u << 10) | 300u;
    std::vector<uint8_t> caps = {0xA1, 0x21}; // source capabilities, 2 objects, source, DFP, 3.0, ID 0
    for(uint32_t o : {fixed5, fixed9})
        for(int i = 0; i < 4; i++) caps.push_back(uint8_t(o >> (8 * i)));
    SIM_CHECK(chip_ucpd1_partner_send(caps.data(), caps.size()));
    velk_delay_ms(20);
    SIM_CHECK(g_heard->size() == 2 && g_heard->at(1).header == 0x1082); // GoodCRC, then the request
    g_heard->clear();
    return power->usb_pd;
}

constexpr uint16_t kRequest = 0x1082; // request, 1 object, sink, UFP, 3.0, ID 0

// Without debug lines, whose printing takes the power thread's time: a request posted now is on
// the wire now.
PdRun pd_raw_run(const char* name, std::function<void(Power*)> body) {
    std::string image = g_dir + "/" + name + ".img";
    EXPECT_EQ(storage_test_shell("cp --sparse=always " + g_dir + "/base.img " + image), 0) << "copying the base card";
    PowerSimSetup setup;
    PdRun run;
    run.r = power_sim_run(image, setup, body);
    std::filesystem::remove(image);
    return run;
}

} // namespace

TEST_F(PowerPdTest, LostCompletionDelaysTheSenderOnlyAndNotTheCapabilities) {
    PdRun run = pd_raw_run("lost", [](Power* power) {
        PowerUsbPd* pd = pd_with_capabilities(power);
        // A transmission whose message-sent interrupt never comes holds the transmitter.
        SIM_CHECK_EQ(velk_semaphore_acquire(pd->tx_idle_sem, 0), VelkStatusOk);
        double asked = double(kern_time_ns()) / 1e9;
        power_usb_pd_request_power(pd, 9000, 0);
        velk_delay_ms(10);
        // The sender waits for the transmitter, but not with the capabilities locked.
        uint64_t before = kern_time_ns();
        PowerUsbPdCapability caps;
        power_usb_pd_get_capabilities(pd, &caps);
        SIM_CHECK_EQ(kern_time_ns(), before);
        SIM_CHECK(caps.cap_number == 2 && caps.cc_line == 1);
        SIM_CHECK(g_heard->empty());
        // After 100 ms it takes the transmitter back, warns (which takes the console's time) and sends.
        velk_delay_ms(100);
        SIM_CHECK(g_heard->size() == 1 && g_heard->at(0).header == kRequest);
        if(!g_heard->empty()) {
            double late = g_heard->at(0).t - asked;
            SIM_CHECK(late >= 0.100 && late < 0.110);
        }
    });
    ASSERT_EQ(run.r.exit_code, 0) << run.r.describe();
    EXPECT_TRUE(run.r.failures.empty()) << run.r.describe();
    EXPECT_EQ(count(run.r.output, "[W][UsbPD] \033[0mTransmitter busy for 100 ms, taking it back"), 1u) << run.r.output;
}

TEST_F(PowerPdTest, GoodCrcFromTheInterruptLeavesTheTransmitBufferAlone) {
    PdRun run = pd_raw_run("goodcrc", [](Power* power) {
        PowerUsbPd* pd = pd_with_capabilities(power);
        // A sender holds the transmitter and is filling its buffer when a message comes in.
        SIM_CHECK_EQ(velk_semaphore_acquire(pd->tx_idle_sem, 0), VelkStatusOk);
        memset(pd->tx_buf, 0xA5, sizeof(pd->tx_buf));
        uint8_t accept[] = {0xA3, 0x0B}; // Accept, source, DFP, 3.0, ID 5
        SIM_CHECK(chip_ucpd1_partner_send(accept, sizeof(accept)));
        velk_delay_ms(5);
        // The interrupt acknowledged it with ID 5 (revision 3.0, sink, UFP)...
        SIM_CHECK(g_heard->size() == 1 && g_heard->at(0).header == 0x0A81);
        // ...without touching what the sender is preparing.
        bool intact = true;
        for(uint8_t b : pd->tx_buf) intact &= b == 0xA5;
        SIM_CHECK(intact);
    });
    ASSERT_EQ(run.r.exit_code, 0) << run.r.describe();
    EXPECT_TRUE(run.r.failures.empty()) << run.r.describe();
}

TEST_F(PowerPdTest, DroppedTransmissionFreesTheTransmitter) {
    struct Case {
        const char* label;
        bool discard; // else aborted on the wire
    } cases[] = {{"discarded", true}, {"aborted", false}};
    for(const Case& c : cases) {
        static bool s_discard;
        s_discard = c.discard;
        PdRun run = pd_raw_run(c.label, [](Power* power) {
            PowerUsbPd* pd = pd_with_capabilities(power);
            ChipUcpdCounters before = chip_ucpd1_counters();
            if(s_discard) {
                // The partner is talking (a message from a sink: no GoodCRC, no answer) when the
                // sink starts its own: the hardware discards it.
                std::vector<uint8_t> talk(30, 0);
                talk[0] = 0x0F;
                talk[1] = 0x10;
                SIM_CHECK(chip_ucpd1_partner_send(talk.data(), talk.size()));
                power_usb_pd_request_power(pd, 9000, 0);
                velk_delay_ms(5);
                SIM_CHECK_EQ(chip_ucpd1_counters().discarded, before.discarded + 1);
            } else {
                // The request is on the wire when its transmit channel is stopped.
                power_usb_pd_request_power(pd, 9000, 0);
                velk_delay_ms(0);
                SIM_CHECK(chip_gpdma_read(pd->tx_dma_ch, ChipGpdmaRegCcr) & CHIP_GPDMA_CCR_EN);
                chip_gpdma_write(pd->tx_dma_ch, ChipGpdmaRegCcr, CHIP_GPDMA_CCR_RESET);
                velk_delay_ms(5);
            }
            SIM_CHECK_EQ(chip_ucpd1_counters().sent, before.sent);
            SIM_CHECK(g_heard->empty());
            // The next sender finds the transmitter free.
            double asked = double(kern_time_ns()) / 1e9;
            power_usb_pd_request_power(pd, 9000, 0);
            velk_delay_ms(5);
            SIM_CHECK(g_heard->size() == 1 && g_heard->at(0).header == kRequest);
            if(!g_heard->empty()) {
                SIM_CHECK_LT(g_heard->at(0).t - asked, 0.001);
            }
        });
        ASSERT_EQ(run.r.exit_code, 0) << c.label << run.r.describe();
        EXPECT_TRUE(run.r.failures.empty()) << c.label << run.r.describe();
        EXPECT_EQ(count(run.r.output, "Transmitter busy"), 0u) << c.label << run.r.output;
    }
}
