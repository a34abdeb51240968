// morvane-pack: builds update packages, stages them onto card images, lists and verifies them.
#include "tools/host_cli/cli_args.h"
#include "tools/host_cli/cli_signal.h"
#include "tools/host_core/host_core.h"
#include "tools/morvane-pack/pack_host_flash.h"
#include "tools/morvane-pack/pack_inspect.h"
#include "tools/morvane-pack/pack_package.h"
#include "tools/morvane-pack/pack_stage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: morvane-pack COMMAND ...\n"
    "  build --out DIR [--firmware FILE --address ADDR]... [--dfu FILE] [--radio FILE] [--app FILE]\n"
    "        [--resources DIR] [--stage FILE] [--name TEXT] [--target N]\n"
    "      writes a package: update.json, firmware.dfu (one DfuSe element per --firmware, or the\n"
    "      given --dfu file, checked the same way), radio.rps (the co-processor's radio stack, \"NWP\"),\n"
    "      app.rps (its application, \"917 FW\"), resources.tar (with its Manifest) and the stage\n"
    "      file; the hardware target defaults to 22. Resource names the card cannot store as given\n"
    "      are refused, all of them in one message.\n"
    "  stage IMG DIR [--at /ext/PATH] [--only firmware,radio,app,resources]\n"
    "      copies the package DIR onto the card image IMG, writes the pointer and session files;\n"
    "      checks that the card has room for the package and its unpacked resources\n"
    "  list DIR\n"
    "      what a package holds: its files with sizes and CRCs, the DfuSe elements, the resource tree\n"
    "  verify DIR [--target N]\n"
    "      the checks the device makes, with the warnings it gives (target default 22)\n"
    "  demo --out DIR [--seed N]\n"
    "      a small complete package from generated data\n"
    "Options may come before or after the other arguments, as '--opt value' or '--opt=value'.\n"
    "--version prints the version; --help this text. Set SOURCE_DATE_EPOCH to fix the resource\n"
    "timestamps. Exit status: 0 success, 1 failure, 2 usage error, 128+N interrupted by signal N.\n";

// Returns the exit status as well as printing, so that commands can end with "return fail(...)";
// usage_error does the same with status 2.
int fail(const std::string& message) {
    std::fprintf(stderr, "morvane-pack: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "morvane-pack: %s (see morvane-pack --help)\n", message.c_str());
    return 2;
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "010" is octal 8 and "10" is ten. out
// changes only on success, so a default in it survives bad input.
bool parse_u32(const std::string& text, uint32_t& out) {
    // strtoull would take "-1" and wrap it to a huge unsigned value, so a leading minus is refused
    // first.
    if(text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno catches values beyond 64 bits, *end catches trailing text as in "12k", and the last
    // test keeps the result within 32 bits.
    if(errno || *end || v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

uint64_t build_timestamp() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    uint32_t v = 0;
    // A value that does not parse as a 32-bit number is passed over and the current time is used.
    if(epoch && parse_u32(epoch, v)) return v;
    return static_cast<uint64_t>(std::time(nullptr));
}

// Every command's options; each command says which ones it takes.
struct PackArgs {
    PackBuildOptions build;
    PackStageOptions stage;
    uint32_t seed = 1;
    bool target_given = false;
    bool address_pending = false; // a --firmware still waits for its --address
    // Names of the options seen. main compares them with the chosen command's list, since parsing
    // accepts every option for any command.
    std::set<std::string> given;
};

// The handlers hold references into a, so a must outlive the returned table.
std::vector<CliOption> option_table(PackArgs& a) {
    auto text = [&a](const char* name, std::string& target) {
        // Builds an option that stores a non-empty string into target. The name is recorded in
        // given as well, which is how main learns that the option was used.
        return CliOption{name, CliValue, [&a, &target, name](const std::string& v, std::string& error) {
                             a.given.insert(name);
                             target = v;
                             if(v.empty()) error = "the value is empty";
                             return !v.empty();
                         }};
    };
    // Run at each --firmware, so "--firmware a --firmware b" fails at the second one. main checks
    // address_pending again for a --firmware that comes last.
    auto check_address_given = [&a](std::string& error) {
        if(!a.address_pending) return true;
        error = "needs --address ADDR after the --firmware FILE before it";
        return false;
    };
    return {
        text("--out", a.build.out),
        {"--firmware", CliValue,
         [&a, check_address_given](const std::string& v, std::string& error) {
             a.given.insert("--firmware");
             if(!check_address_given(error)) return false;
             // The 0 only holds the place until --address fills in this last entry.
             a.build.firmware.push_back({v, 0});
             a.address_pending = true;
             return true;
         }},
        {"--address", CliValue,
         [&a](const std::string& v, std::string& error) {
             // The flag is cleared once an address is taken, so a second --address for the same
             // file is refused too.
             if(!a.address_pending) {
                 error = "must follow --firmware FILE";
                 return false;
             }
             if(!parse_u32(v, a.build.firmware.back().address)) {
                 error = "bad address: " + v;
                 return false;
             }
             a.address_pending = false;
             return true;
         }},
        text("--dfu", a.build.dfu),
        text("--radio", a.build.radio),
        text("--app", a.build.app),
        text("--resources", a.build.resources),
        text("--stage", a.build.stage),
        {"--name", CliValue,
         [&a](const std::string& v, std::string&) {
             // Unlike the options made by text(), --name may be empty.
             a.given.insert("--name");
             a.build.name = v;
             return true;
         }},
        {"--target", CliValue,
         [&a](const std::string& v, std::string& error) {
             a.given.insert("--target");
             uint32_t t = 0;
             // The range is tested before the narrowing below, where 256 would turn into 0.
             if(!parse_u32(v, t) || t > 255) {
                 error = "needs a number 0-255";
                 return false;
             }
             a.build.target = uint8_t(t);
             a.target_given = true;
             return true;
         }},
        text("--at", a.stage.at),
        {"--only", CliValue,
         [&a](const std::string& v, std::string&) {
             a.given.insert("--only");
             a.stage.only = v;
             // Keeps an --only with an empty value apart from no --only at all.
             a.stage.only_given = true;
             return true;
         }},
        {"--seed", CliValue,
         [&a](const std::string& v, std::string& error) {
             a.given.insert("--seed");
             if(!parse_u32(v, a.seed)) error = "bad seed: " + v;
             // Success is read from error, so error must be empty when the handler is called.
             return error.empty();
         }},
    };
}

// One row per command. The entries in options must be spelled exactly as in option_table, because
// main compares the strings.
struct Command {
    const char* name;
    size_t positional; // how many positional arguments after the command
    const char* positional_names;
    std::vector<std::string> options;
    int (*run)(PackArgs& a, const std::vector<std::string>& positional);
};

int run_build(PackArgs& a, const std::vector<std::string>&) {
    // The option table serves all commands and cannot demand an option, so each command checks for
    // the ones it needs.
    if(a.build.out.empty()) return usage_error("build needs --out DIR");
    a.build.timestamp = build_timestamp();
    std::string error;
    if(!pack_build(a.build, error)) return fail(error);
    return 0;
}

int run_demo(PackArgs& a, const std::vector<std::string>&) {
    if(a.build.out.empty()) return usage_error("demo needs --out DIR");
    std::string error;
    if(!pack_demo(a.build.out, a.seed, error)) return fail(error);
    return 0;
}

int run_stage(PackArgs& a, const std::vector<std::string>& positional) {
    // main has already checked that there are exactly two positional arguments, so both indexes
    // exist.
    a.stage.image = positional[0];
    a.stage.package = positional[1];
    // An interruption ends the staging as a failure does: the undo journal restores the card.
    cli_interrupt_install();
    std::string error;
    if(pack_stage(a.stage, error)) return 0;
    // Looked at only after a failure: a staging that finished returns 0 even if a signal came
    // late. An interruption by SIGINT, signal 2, gives exit status 130.
    if(int sig = cli_interrupted()) {
        std::fprintf(stderr, "morvane-pack: %s; the card image is as it was\n", cli_interrupt_text());
        return 128 + sig;
    }
    return fail(error);
}

int run_list(PackArgs&, const std::vector<std::string>& positional) {
    std::string out, error;
    if(!pack_list(positional[0], out, error)) return fail(error);
    std::fputs(out.c_str(), stdout);
    return 0;
}

int run_verify(PackArgs& a, const std::vector<std::string>& positional) {
    std::string out, error;
    bool ok = pack_verify_report(positional[0], a.build.target, out, error);
    // Printed before the result is tested, so lines gathered ahead of a failure still reach
    // stdout; the error itself goes to stderr.
    std::fputs(out.c_str(), stdout);
    if(!ok) return fail(positional[0] + ": " + error);
    std::printf("%s passes the device's checks\n", positional[0].c_str());
    return 0;
}

// A new command needs a row here, and any new option of it also needs a handler in option_table.
const Command kCommands[] = {
    {"build", 0, "",
     {"--out", "--firmware", "--dfu", "--radio", "--app", "--resources", "--stage", "--name", "--target"},
     run_build},
    {"stage", 2, "IMG and DIR", {"--at", "--only"}, run_stage},
    {"list", 1, "DIR", {}, run_list},
    {"verify", 1, "DIR", {"--target"}, run_verify},
    {"demo", 0, "", {"--out", "--seed"}, run_demo},
};

} // namespace

// Parses all arguments first, then takes the first positional one as the command, which is why
// options may stand before it. The command's row then decides which options and how many
// positional arguments are accepted before its function runs.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Comes ahead of the other checks, so a request for help is not turned into a usage error.
    if(cli_answer_help_or_version(args, "morvane-pack", kUsage)) return 0;
    if(args.empty()) return usage_error("no command");
    PackArgs a;
    std::vector<std::string> positional;
    std::string error;
    if(!cli_parse(option_table(a), args, positional, error)) return usage_error(error);
    if(a.address_pending) return usage_error("--firmware FILE needs --address ADDR after it");
    // The arguments may have held nothing but options, so this is tested again after parsing.
    if(positional.empty()) return usage_error("no command");
    const std::string command = positional[0];
    positional.erase(positional.begin());
    for(const Command& c : kCommands) {
        if(command != c.name) continue;
        // For example "list DIR --seed 3" parses, but is refused here because list takes no
        // options. given is a sorted set, so with several foreign options the first in string
        // order is named.
        for(const std::string& g : a.given)
            if(std::find(c.options.begin(), c.options.end(), g) == c.options.end())
                return usage_error("unknown option for " + command + ": " + g);
        // When the command takes no positional arguments, a mismatch means there is at least one,
        // so positional[0] exists for the message.
        if(positional.size() != c.positional)
            return c.positional ? usage_error(command + " needs " + c.positional_names)
                                : usage_error("unexpected argument for " + command + ": " + positional[0]);
        return c.run(a, positional);
    }
    return usage_error("unknown command: " + command);
}
