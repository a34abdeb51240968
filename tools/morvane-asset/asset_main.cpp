// morvane-asset: font conversion and text rendering through the firmware's engine.
#include "asset_font.h"
#include "asset_fs.h"
#include "asset_image.h"
#include "asset_png.h"
#include "asset_render.h"

#include "tools/host_cli/cli_args.h"
#include "tools/host_cli/cli_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Kept by hand, apart from the option tables in the commands, so a changed option or limit needs
// its line here too.
const char* kUsage =
    "usage: morvane-asset COMMAND ...\n"
    "  font IN --size N OUT.font [--bpp 1|2|4|8] [--range LIST]\n"
    "      converts a BDF, PCF or TrueType font to the binary font format; LIST is like\n"
    "      0x20-0x7E,0x2026 (default: ASCII, Latin-1 and a few symbols)\n"
    "  render FONT TEXT OUT.png [--margin N]\n"
    "      draws TEXT in a binary font file, white on black\n"
    "  image IN.png OUT.image --format i1|i2|i4|i8|a8|rgb888|argb8888\n"
    "  anim FRAME.png... OUT.anim --fps N [--encoding raw|rle|qoi]\n"
    "       [--color auto|bgr888|gray4|bgra8888] [--section NAME:FIRST-LAST]...\n"
    "  decode FILE OUT\n"
    "      a .image file to the PNG OUT; a .anim file to OUT/frame_NNN.png, one per frame\n"
    "Options may come before or after the other arguments, as '--opt value' or '--opt=value'.\n"
    "  --version   the version and source revision\n"
    "  --help, -h  this text\n";

int fail(const std::string& text) {
    std::fprintf(stderr, "morvane-asset: %s\n", text.c_str());
    return 1;
}

// "cannot read PNG x.png: no such file", or the file's own fault when it can be read.
std::string read_failure(const char* what, const std::string& path, const char* otherwise) {
    std::string why = cli_read_problem(path);
    return what + path + ": " + (why.empty() ? otherwise : why);
}

std::string write_failure(const std::string& path) {
    std::string why = cli_write_problem(path);
    return "cannot write " + path + ": " + (why.empty() ? std::string(std::strerror(errno ? errno : EIO)) : why);
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "morvane-asset: %s (see --help)\n", text.c_str());
    return 2;
}

// Base 0 accepts hexadecimal and octal as well: "0x10" is 16 and "010" is 8. The whole string must
// be used up, and an empty one fails. Overflow yields LONG_MAX or LONG_MIN, which lies outside the
// ranges the callers pass. `out` changes only on success.
bool parse_int(const char* s, long lo, long hi, long* out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 0);
    if(!*s || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

int cmd_font(int argc, char** argv) {
    std::vector<std::string> pos;
    // A size of -1 means that --size was not given; accepted values start at 1, so the test after
    // parsing can tell. The depth has a usable default of 4.
    long size = -1, bpp = 4;
    std::vector<AssetRange> ranges = asset_font_default_ranges();
    std::vector<CliOption> options = {
        {"--size", CliValue, [&](const std::string& v, std::string& error) {
             if(!parse_int(v.c_str(), 1, 1000, &size)) error = "must be a number from 1 to 1000";
             return error.empty();
         }},
        {"--bpp", CliValue, [&](const std::string& v, std::string& error) {
             // The range alone would let 3, 5, 6 and 7 through, so the four allowed depths are
             // tested one by one.
             if(!parse_int(v.c_str(), 1, 8, &bpp) || (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8))
                 error = "must be 1, 2, 4 or 8";
             return error.empty();
         }},
        {"--range", CliValue, [&](const std::string& v, std::string& error) {
             if(!asset_font_parse_ranges(v.c_str(), &ranges)) error = "bad range list: " + v;
             return error.empty();
         }},
    };
    std::string error;
    if(!cli_parse(options, std::vector<std::string>(argv, argv + argc), pos, error)) return usage_error(error);
    if(pos.size() != 2 || size < 0) return usage_error("font needs IN, --size N and OUT");
    AssetFont font;
    std::string err = asset_font_load(pos[0], (int)size, (int)bpp, ranges, &font);
    if(!err.empty()) {
        // A cause found on the file itself, such as a missing file, replaces the loader's text,
        // which is kept when the file can be read.
        std::string why = cli_read_problem(pos[0]);
        return fail(why.empty() ? err : pos[0] + ": " + why);
    }
    std::vector<uint8_t> bin = asset_font_write_bin(font, (int)bpp);
    // The font is written under a temporary name beside the target and then renamed, so a failed
    // write leaves an earlier output file as it was.
    std::string tmp = pos[1] + ".tmp";
    {
        // The stream must be closed before the rename, which is why it lives in its own block.
        std::ofstream out(tmp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bin.data()), (std::streamsize)bin.size());
        if(!out) {
            std::remove(tmp.c_str());
            return fail(write_failure(pos[1]));
        }
    }
    if(std::rename(tmp.c_str(), pos[1].c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(write_failure(pos[1]));
    }
    return 0;
}

int cmd_render(int argc, char** argv) {
    std::vector<std::string> pos;
    long margin = 0;
    std::vector<CliOption> options = {
        {"--margin", CliValue, [&](const std::string& v, std::string& error) {
             if(!parse_int(v.c_str(), 0, 1000, &margin)) error = "must be a number from 0 to 1000";
             return error.empty();
         }},
    };
    std::string error;
    if(!cli_parse(options, std::vector<std::string>(argv, argv + argc), pos, error)) return usage_error(error);
    if(pos.size() != 3) return usage_error("render needs FONT, TEXT and OUT.png");
    // The order matters: the engine first, then the file driver, then the font, because the font
    // loader reads its file through that driver.
    lv_init();
    asset_fs_register();
    lv_font_t* font = lv_binfont_create(pos[0].c_str());
    if(!font) return fail(read_failure("cannot load font ", pos[0], "not a binary font file"));
    AssetImage img = asset_render_text(font, pos[1], (int32_t)margin);
    // The font is released while the engine still runs, since its memory belongs to the engine.
    // The picture has pixels of its own, so writing the PNG can wait until after the shutdown.
    lv_binfont_destroy(font);
    lv_deinit();
    if(!asset_png_write(pos[2], img)) return fail(write_failure(pos[2]));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> all(argv + 1, argv + argc);
    // The bare word counts as help only in first place, so "help" can still be the text given to
    // `render`.
    if(!all.empty() && all[0] == "help") all[0] = "--help";
    // Answered before any command is chosen, so a request for help or the version ends with status
    // 0 and does no work.
    if(cli_answer_help_or_version(all, "morvane-asset", kUsage)) return 0;
    // Must precede the use of argv[1], which is null when no argument was given.
    if(argc < 2) return usage_error("no command");
    std::string cmd = argv[1];
    // Each command gets the arguments without the program and command names: "morvane-asset decode
    // a.image a.png" has argc 4 and passes on 2. A command's result becomes the exit status of the
    // program.
    if(cmd == "font") return cmd_font(argc - 2, argv + 2);
    if(cmd == "render") return cmd_render(argc - 2, argv + 2);
    if(cmd == "image") return asset_cmd_image(argc - 2, argv + 2);
    if(cmd == "anim") return asset_cmd_anim(argc - 2, argv + 2);
    if(cmd == "decode") return asset_cmd_decode(argc - 2, argv + 2);
    return usage_error("unknown command " + cmd);
}
