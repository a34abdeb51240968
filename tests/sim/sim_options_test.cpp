// morvane-sim's command line and its JSON report.
#include <gtest/gtest.h>

#include <vector>

#include "targets/sim/host/sim_options.h"
#include "targets/sim/host/sim_report.h"

// Checks option parsing and report writing in-process, without starting a simulation. The option
// tests other than the size table go through this helper, which puts a program name in front of
// the arguments, as in a real argv, and passes back the parser's verdict, the filled options and
// the error text. The report test fills a SimReport by hand and searches the JSON for exact
// fragments, so blanks and field order within a fragment matter.
static bool parse(std::vector<const char*> args, SimOptions& o, std::string& err) {
    args.insert(args.begin(), "morvane-sim");
    return sim_options_parse(int(args.size()), args.data(), o, err);
}

TEST(SimOptions, SizesInBinaryMultiples) {
    // A fraction passes in "1.5G", which is 3 * 2^29 = 1610612736 whole bytes, while "0.3" with no
    // suffix is less than one byte and is refused.
    struct { const char* text; bool ok; uint64_t bytes; } cases[] = {
        {"512", true, 512}, {"64K", true, 65536}, {"2M", true, 2u << 20}, {"1G", true, 1ull << 30},
        {"1.5G", true, 3ull << 29}, {"", false, 0}, {"2X", false, 0}, {"-1", false, 0}, {"0.3", false, 0},
    };
    for(auto& c : cases) {
        uint64_t v = 0;
        EXPECT_EQ(sim_parse_size(c.text, v), c.ok) << c.text;
        // The output is compared only on success; its value after a refusal is left open.
        if(c.ok) {
            EXPECT_EQ(v, c.bytes) << c.text;
        }
    }
}

TEST(SimOptions, ParsesEveryOptionAndInlineValues) {
    SimOptions o;
    std::string err;
    // ASSERT rather than EXPECT: the checks below dereference stop_at and power_cut_at, which hold
    // values only after a successful parse.
    ASSERT_TRUE(parse({"--sd", "c.img", "--sd-size=2G", "--flash", "f.bin", "--flash-size", "4M", "--stop-at",
                       "2.5", "--realtime=3", "--console", "log.txt", "--coproc", "silent,nak=3", "--coproc",
                       "save=out", "--seed", "7", "--report", "r.json", "--power-cut-at=1", "--otp-target", "23", "--watchdog", "10"},
                      o, err)) << err;
    EXPECT_EQ(o.sd, "c.img");
    EXPECT_EQ(o.sd_size, 2ull << 30);
    EXPECT_EQ(o.flash_size, 4u << 20);
    EXPECT_DOUBLE_EQ(*o.stop_at, 2.5);
    EXPECT_DOUBLE_EQ(*o.power_cut_at, 1.0);
    EXPECT_DOUBLE_EQ(o.realtime, 3.0);
    EXPECT_EQ(o.console, "log.txt");
    // Comma lists and repeated options flatten into one list in command-line order.
    EXPECT_EQ(o.coproc, (std::vector<std::string>{"silent", "nak=3", "save=out"}));
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.report, "r.json");
    EXPECT_EQ(o.otp_target, 23);
    EXPECT_DOUBLE_EQ(o.watchdog, 10.0);
    // A fresh object is needed here, since o already holds a watchdog of 10.
    SimOptions defaults;
    EXPECT_DOUBLE_EQ(defaults.watchdog, 60.0); // beyond the co-processor's 3 s + 30 s install wait
    ASSERT_TRUE(parse({"--watchdog=0"}, o, err)) << err;
    EXPECT_DOUBLE_EQ(o.watchdog, 0.0);
}

TEST(SimOptions, BadInputGivesOneLine) {
    // Some values are well formed but still refused: 3M is a readable size, yet not accepted for
    // the flash. In the last row each option is valid alone and only the pair is refused.
    std::vector<std::vector<const char*>> bad = {
        {"--bogus"}, {"--stop-at"}, {"--stop-at", "soon"}, {"--flash-size", "3M"}, {"--sd-size", "1M"},
        {"--realtime=0"}, {"--uart2", "file"}, {"--otp-target", "256"}, {"--seed", "x"}, {"--flash-fault", "melt"},
        {"--watchdog", "-1"}, {"--watchdog", "soon"}, {"--uart2", "pty", "--coproc", "silent"},
    };
    for(auto& args : bad) {
        SimOptions o;
        std::string err;
        EXPECT_FALSE(parse(args, o, err)) << args[0];
        EXPECT_FALSE(err.empty());
        // The program prints the message after its own name and ends the line itself, so the text
        // must not bring a newline.
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(SimReport, JsonHasTheFieldsAndEscapesText) {
    SimReport r;
    r.outcome = "failure";
    r.status = "Bad \"DFU\"\n#[2-50]";
    r.virtual_seconds = 1.25;
    r.heap_total = 2066000;
    r.stages.push_back({2, "Checking DFU file", 0.5, 1.0, 0.25, 0.5});
    // The callback returns finished JSON, which goes in unquoted as the value under the model's
    // name.
    r.models.push_back({"flash", [] { return std::string("{\"pages_erased\": 3}"); }});
    std::string j = sim_report_to_json(r);
    EXPECT_NE(j.find("\"outcome\": \"failure\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"status\": \"Bad \\\"DFU\\\"\\n#[2-50]\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"virtual_seconds\": 1.25"), std::string::npos) << j;
    EXPECT_NE(j.find("\"total\": 2066000"), std::string::npos) << j;
    EXPECT_NE(j.find("{\"stage\": 2, \"name\": \"Checking DFU file\", \"start\": 0.5, \"end\": 1, \"wall_start\": 0.25, \"wall_end\": 0.5}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"flash\": {\"pages_erased\": 3}"), std::string::npos) << j;
    EXPECT_EQ(j.find("\"tasks\""), std::string::npos) << j; // only for a hang
    // Outcome and tasks change together, so this does not pin down which of them brings in the
    // list.
    r.outcome = "hang";
    r.tasks = {"Init  prio 18  blocked", "UpdateWorker  prio 16  blocked  waits on notification 2"};
    j = sim_report_to_json(r);
    EXPECT_NE(j.find("  \"tasks\": [\n    \"Init  prio 18  blocked\",\n    \"UpdateWorker  prio 16  blocked  waits on "
                     "notification 2\"\n  ],\n  \"models\""),
              std::string::npos)
        << j;
}

// "--realtime 2" is "--realtime=2"; a pseudo-terminal implies real time unless a ratio is given.
TEST(SimOptions, RealtimeRatiosAndWhatAPseudoTerminalImplies) {
    // The ratio is optional: a bare --realtime means 1. An explicit 0.5 wins over the 1 that a pty
    // implies, and a console written to a file leaves 0.
    struct Case {
        std::vector<const char*> args;
        double realtime;
    } cases[] = {
        {{"--realtime", "2"}, 2},    {{"--realtime=2"}, 2},         {{"--realtime"}, 1},
        {{}, 0},                     {{"--console", "pty"}, 1},     {{"--uart2", "pty"}, 1},
        {{"--console=pty", "--realtime", "0.5"}, 0.5},              {{"--console", "log.txt"}, 0},
    };
    for(auto& c : cases) {
        SimOptions o;
        std::string err;
        ASSERT_TRUE(parse(c.args, o, err)) << err;
        // The row without arguments has no args[0] to use as a label.
        EXPECT_DOUBLE_EQ(o.realtime, c.realtime) << (c.args.empty() ? "" : c.args[0]);
    }
    SimOptions o;
    std::string err;
    // "2" is consumed as the ratio, so the error must name the argument after it.
    EXPECT_FALSE(parse({"--realtime", "2", "stray"}, o, err));
    EXPECT_EQ(err, "unexpected argument 'stray' (see --help)");
}
