// morvane-pack: builds update packages and stages them onto card images.
#include "tools/host_core/host_core.h"
#include "tools/morvane-pack/pack_host_flash.h"
#include "tools/morvane-pack/pack_package.h"
#include "tools/morvane-pack/pack_stage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: morvane-pack COMMAND ...\n"
    "  build --out DIR [--firmware FILE --address ADDR]... [--dfu FILE] [--radio FILE] [--app FILE]\n"
    "        [--resources DIR] [--stage FILE] [--name TEXT] [--target N]\n"
    "      writes a package: update.json, firmware.dfu (one DfuSe element per --firmware, or the\n"
    "      given --dfu file), radio.rps, app.rps, resources.tar (with its Manifest) and the stage\n"
    "      file; the hardware target defaults to 22\n"
    "  stage IMG DIR [--at /ext/PATH] [--only firmware,radio,app,resources]\n"
    "      copies the package DIR onto the card image IMG, writes the pointer and session files\n"
    "  demo --out DIR [--seed N]\n"
    "      a small complete package from generated data\n"
    "Set SOURCE_DATE_EPOCH to fix the resource timestamps.\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "morvane-pack: %s\n", message.c_str());
    return 1;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "morvane-pack: %s (see morvane-pack --help)\n", message.c_str());
    return 2;
}

bool parse_u32(const std::string& text, uint32_t& out) {
    if(text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if(errno || *end || v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

uint64_t build_timestamp() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    uint32_t v = 0;
    if(epoch && parse_u32(epoch, v)) return v;
    return static_cast<uint64_t>(std::time(nullptr));
}

int cmd_build(const std::vector<std::string>& args) {
    PackBuildOptions o;
    o.timestamp = build_timestamp();
    for(size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if(i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if(a == "--out") {
            if(!value(o.out)) return usage_error("--out needs a value");
        } else if(a == "--firmware") {
            if(!value(v)) return usage_error("--firmware needs a value");
            o.firmware.push_back({v, 0});
            if(i + 2 >= args.size() || args[i + 1] != "--address") return usage_error("--firmware FILE needs --address ADDR after it");
            i++;
            if(!parse_u32(args[++i], o.firmware.back().address)) return usage_error("bad address: " + args[i]);
        } else if(a == "--address") {
            return usage_error("--address must follow --firmware FILE");
        } else if(a == "--dfu") {
            if(!value(o.dfu)) return usage_error("--dfu needs a value");
        } else if(a == "--radio") {
            if(!value(o.radio)) return usage_error("--radio needs a value");
        } else if(a == "--app") {
            if(!value(o.app)) return usage_error("--app needs a value");
        } else if(a == "--resources") {
            if(!value(o.resources)) return usage_error("--resources needs a value");
        } else if(a == "--stage") {
            if(!value(o.stage)) return usage_error("--stage needs a value");
        } else if(a == "--name") {
            if(!value(o.name)) return usage_error("--name needs a value");
        } else if(a == "--target") {
            uint32_t t = 0;
            if(!value(v) || !parse_u32(v, t) || t > 255) return usage_error("--target needs a number 0-255");
            o.target = static_cast<uint8_t>(t);
        } else {
            return usage_error("unknown option for build: " + a);
        }
    }
    if(o.out.empty()) return usage_error("build needs --out DIR");
    std::string error;
    if(!pack_build(o, error)) return fail(error);
    return 0;
}

int cmd_demo(const std::vector<std::string>& args) {
    std::string out;
    uint32_t seed = 1;
    for(size_t i = 0; i < args.size(); i++) {
        if(args[i] == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if(args[i] == "--seed" && i + 1 < args.size()) {
            if(!parse_u32(args[++i], seed)) return usage_error("bad seed: " + args[i]);
        } else {
            return usage_error("unknown option for demo: " + args[i]);
        }
    }
    if(out.empty()) return usage_error("demo needs --out DIR");
    std::string error;
    if(!pack_demo(out, seed, error)) return fail(error);
    return 0;
}

int cmd_stage(const std::vector<std::string>& args) {
    PackStageOptions o;
    std::vector<std::string> positional;
    for(size_t i = 0; i < args.size(); i++) {
        if(args[i] == "--at" && i + 1 < args.size()) {
            o.at = args[++i];
        } else if(args[i] == "--only" && i + 1 < args.size()) {
            o.only = args[++i];
            o.only_given = true;
        } else if(!args[i].empty() && args[i][0] == '-') {
            return usage_error("unknown option for stage: " + args[i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if(positional.size() != 2) return usage_error("stage needs IMG and DIR");
    o.image = positional[0];
    o.package = positional[1];
    std::string error;
    if(!pack_stage(o, error)) return fail(error);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if(args.empty()) return usage_error("no command");
    for(const std::string& a : args) {
        if(a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if(command == "build") return cmd_build(args);
    if(command == "stage") return cmd_stage(args);
    if(command == "demo") return cmd_demo(args);
    return usage_error("unknown command: " + command);
}
