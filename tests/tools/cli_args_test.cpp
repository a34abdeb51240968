// The host programs' shared option parser: both value forms, placement, "--", bundled flags,
// optional values, and the one-line errors.
#include "tools/host_cli/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One cli_parse run flattened into strings, so that a table row can state its whole expected
// result as one literal.
struct Parsed {
    bool ok;
    std::string trace; // options applied, in order, then "| positional..."
    std::string error;
};

// Runs cli_parse over a fixed option set whose handlers only write down what they receive, so
// order and values both show in the trace.
Parsed parse(const std::vector<std::string>& args) {
    std::string trace;
    // The inner lambda outlives this call, so it copies name; trace is held by reference and lives
    // until parse returns.
    auto record = [&trace](const char* name) {
        return [&trace, name](const std::string& v, std::string& error) {
            // A handler supplies only the reason; the expected text "--size: bad value" shows that
            // the option's name is put in front by the parser.
            if(v == "bad") {
                error = "bad value";
                return false;
            }
            trace += std::string(name) + "=" + v + " ";
            return true;
        };
    };
    // The predicate on --realtime decides whether the next argument is its value: "2" is taken,
    // "x" stays positional. An attached value such as "--realtime=3" is accepted although the
    // predicate would refuse "3".
    std::vector<CliOption> options = {
        {"--size", CliValue, record("size")},
        {"--force", CliFlag, record("force")},
        {"-l", CliFlag, record("l")},
        {"-R", CliFlag, record("R")},
        {"--realtime", CliOptionalValue, record("realtime"), [](const std::string& next) { return next == "2"; }},
    };
    std::vector<std::string> positional;
    Parsed p;
    p.ok = cli_parse(options, args, positional, p.error);
    trace += "|";
    for(auto& a : positional) trace += " " + a;
    p.trace = trace;
    return p;
}

TEST(CliArgs, FormsPlacementAndErrors) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string trace_or_error;
    } cases[] = {
        {{"create", "img", "--size", "1G"}, true, "size=1G | create img"},
        {{"create", "img", "--size=1G"}, true, "size=1G | create img"},
        {{"--size", "1G", "create", "img"}, true, "size=1G | create img"},
        {{"--size=", "create"}, true, "size= | create"},
        {{"ls", "-lR", "img"}, true, "l= R= | ls img"},
        {{"--force", "-", "x"}, true, "force= | - x"},
        {{"--", "--size", "-l"}, true, "| --size -l"},
        {{"--realtime", "2", "x"}, true, "realtime=2 | x"},
        {{"--realtime=3", "x"}, true, "realtime=3 | x"},
        {{"--realtime", "x"}, true, "realtime= | x"},
        {{"--size"}, false, "--size needs a value"},
        {{"--force=yes"}, false, "--force takes no value"},
        {{"--bogus"}, false, "unknown option '--bogus'"},
        {{"-lx"}, false, "unknown option '-lx'"},
        {{"--size", "bad"}, false, "--size: bad value"},
    };
    for(const Case& c : cases) {
        Parsed p = parse(c.args);
        std::string label = c.args.empty() ? "" : c.args[0] + " ...";
        EXPECT_EQ(p.ok, c.ok) << label;
        // The last column holds the trace for rows that succeed and the error text for rows that
        // fail.
        EXPECT_EQ(c.ok ? p.trace : p.error, c.trace_or_error) << label;
    }
}

} // namespace
