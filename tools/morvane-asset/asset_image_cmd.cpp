// The asset tool's `image`, `anim` and `decode` commands.
#include "asset_image.h"

#include "tools/host_cli/cli_args.h"
#include "tools/host_cli/cli_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "morvane-asset: %s\n", text.c_str());
    return 1;
}

// "cannot read PNG x.png: no such file", or the file's own fault when it can be read.
std::string read_failure(const char* what, const std::string& path, const char* otherwise) {
    std::string why = cli_read_problem(path);
    return what + path + ": " + (why.empty() ? otherwise : why);
}

// Prefers the cause found by examining the path, then errno, and falls back to EIO so that the
// message never ends in "Success".
std::string write_failure(const std::string& path) {
    std::string why = cli_write_problem(path);
    return "cannot write " + path + ": " + (why.empty() ? std::string(std::strerror(errno ? errno : EIO)) : why);
}

// Exit status 2 marks a wrong command line, while `fail` returns 1 for work that could not be
// done.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "morvane-asset: %s (see --help)\n", text.c_str());
    return 2;
}

// Written to a temporary name and renamed, so no half-written file is left behind.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The temporary file lies beside the target, because rename cannot move a file from one file
    // system to another.
    std::string tmp = path + ".tmp";
    {
        // The block ends before the rename so that the stream is closed and its buffer written out
        // by then.
        std::ofstream out(tmp, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
        if(!out) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    if(std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if(!in) return false;
    // Replaces what the vector held. An empty file gives an empty vector and true.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The length test comes first because the subtraction would wrap for a string shorter than the
    // suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decimal only, and the whole string must be digits up to its end: "12x" stops at the x and fails.
// strtoul would accept a leading minus and wrap the value, hence the test for '-'. `out` is left
// alone on failure.
bool parse_uint(const std::string& s, unsigned long max, uint32_t* out) {
    if(s.empty()) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 10);
    if(*end || v > max || s[0] == '-') return false;
    *out = (uint32_t)v;
    return true;
}

// NAME:FIRST-LAST
bool parse_section(const std::string& s, AssetAnimSection* out) {
    // Searching from the right lets the name contain colons and dashes: "walk-a:3-7" gives
    // "walk-a", 3 and 7. In "walk-a:3" the last dash lies before the colon, so it is refused. The
    // name is stored before the numbers are parsed, so `out` may be half filled when the result is
    // false. The order of the two numbers is not checked here.
    size_t colon = s.rfind(':');
    size_t dash = s.rfind('-');
    if(colon == std::string::npos || colon == 0 || dash == std::string::npos || dash < colon) return false;
    out->name = s.substr(0, colon);
    return parse_uint(s.substr(colon + 1, dash - colon - 1), 0xFFFFFFFF, &out->start) &&
           parse_uint(s.substr(dash + 1), 0xFFFFFFFF, &out->end);
}

} // namespace

int asset_cmd_image(int argc, char** argv) {
    std::vector<std::string> pos;
    AssetImageFormat format = AssetImageFormat::Argb8888;
    // `format` already holds a valid value, so only this flag can tell that --format was given.
    bool have_format = false;
    std::vector<CliOption> options = {
        {"--format", CliValue, [&](const std::string& v, std::string& error) {
             if(!asset_image_parse_format(v.c_str(), &format)) error = "must be i1, i2, i4, i8, a8, rgb888 or argb8888";
             return have_format = error.empty();
         }},
    };
    std::string error;
    if(!cli_parse(options, std::vector<std::string>(argv, argv + argc), pos, error)) return usage_error(error);
    if(pos.size() != 2 || !have_format) return usage_error("image needs IN.png, OUT.image and --format");
    AssetImage img;
    if(!asset_png_read(pos[0], &img)) return fail(read_failure("cannot read PNG ", pos[0], "not a PNG picture"));
    std::vector<uint8_t> bytes;
    std::string err;
    if(!asset_image_encode(img, format, &bytes, &err)) return fail(pos[0] + ": " + err);
    if(!write_file(pos[1], bytes)) return fail(write_failure(pos[1]));
    return 0;
}

int asset_cmd_anim(int argc, char** argv) {
    std::vector<std::string> pos;
    AssetAnimOptions options;
    bool have_fps = false;
    // Builds an option callback that looks a word up in a table. The table is captured by value
    // because the braced list at the call is gone before parsing starts; `out` is captured by
    // reference and must outlive the option table. Going through int lets one lambda serve both
    // enums.
    auto choice = [](const std::vector<std::pair<const char*, int>>& table, const char* expected, int& out) {
        return [table, expected, &out](const std::string& v, std::string& error) {
            for(auto& [name, value] : table)
                if(v == name) {
                    out = value;
                    return true;
                }
            error = expected;
            return false;
        };
    };
    // Starting from the defaults in `options` means that an omitted option keeps its default: RLE
    // and automatic colour.
    int encoding = int(options.encoding), color = int(options.color);
    std::vector<CliOption> table = {
        {"--fps", CliValue, [&](const std::string& v, std::string& error) {
             if(!parse_uint(v, 255, &options.fps)) error = "must be 0 to 255";
             return have_fps = error.empty();
         }},
        {"--encoding", CliValue,
         choice({{"raw", int(AssetAnimEncoding::Raw)}, {"rle", int(AssetAnimEncoding::Rle)},
                 {"qoi", int(AssetAnimEncoding::Qoi)}},
                "must be raw, rle or qoi", encoding)},
        {"--color", CliValue,
         choice({{"auto", int(AssetAnimColor::Auto)}, {"bgr888", int(AssetAnimColor::Bgr888)},
                 {"gray4", int(AssetAnimColor::Gray4)}, {"bgra8888", int(AssetAnimColor::Bgra8888)}},
                "must be auto, bgr888, gray4 or bgra8888", color)},
        {"--section", CliValue, [&](const std::string& v, std::string& error) {
             AssetAnimSection s;
             if(!parse_section(v, &s)) {
                 error = "must be NAME:FIRST-LAST";
                 return false;
             }
             // Repeated --section options add up, in the order of the command line.
             options.sections.push_back(s);
             return true;
         }},
    };
    std::string error;
    if(!cli_parse(table, std::vector<std::string>(argv, argv + argc), pos, error)) return usage_error(error);
    // The callbacks fill the two ints during cli_parse, so the conversion back to the enums has to
    // follow it.
    options.encoding = AssetAnimEncoding(encoding);
    options.color = AssetAnimColor(color);
    if(pos.size() < 2 || !have_fps) return usage_error("anim needs FRAME.png..., OUT.anim and --fps N");
    std::vector<AssetImage> frames;
    // The last argument is the output, so the loop stops one short: for a.png b.png out.anim it
    // reads the first two. The order of the arguments is the order of the frames.
    for(size_t i = 0; i + 1 < pos.size(); i++) {
        AssetImage img;
        if(!asset_png_read(pos[i], &img)) return fail(read_failure("cannot read PNG ", pos[i], "not a PNG picture"));
        frames.push_back(std::move(img));
    }
    std::vector<uint8_t> bytes;
    std::string err;
    if(!asset_anim_encode(frames, options, &bytes, &err)) return fail(err);
    if(!write_file(pos.back(), bytes)) return fail(write_failure(pos.back()));
    return 0;
}

int asset_cmd_decode(int argc, char** argv) {
    std::vector<std::string> pos;
    std::string error;
    if(!cli_parse({}, std::vector<std::string>(argv, argv + argc), pos, error)) return usage_error(error);
    if(pos.size() != 2) return usage_error("decode needs FILE and OUT");
    std::string in = pos[0], out = pos[1];
    // Checked up front so that a missing file is reported with its cause and not with the
    // decoder's general "cannot decode".
    if(std::string why = cli_read_problem(in); !why.empty()) return fail(in + ": " + why);
    std::string err;
    // The suffix alone picks the decoder, and case matters: "A.IMAGE" ends in the usage error
    // below.
    if(ends_with(in, ".image")) {
        AssetImage img;
        if(!asset_image_decode_file(in, &img, &err)) return fail(err);
        if(!asset_png_write(out, img)) return fail(write_failure(out));
        return 0;
    }
    if(ends_with(in, ".anim")) {
        std::vector<uint8_t> bytes;
        if(!read_file(in, &bytes)) return fail(read_failure("cannot read ", in, "read error"));
        std::vector<AssetImage> frames;
        if(!asset_anim_decode(bytes, &frames, &err)) return fail(in + ": " + err);
        std::error_code ec;
        // With an error code this call does not throw, and a directory that already exists is no
        // error.
        std::filesystem::create_directories(out, ec);
        if(ec) return fail("cannot create " + out + ": " + ec.message());
        for(size_t i = 0; i < frames.size(); i++) {
            char name[32];
            // Three digits are a minimum: frame 7 becomes frame_007.png and frame 1000 becomes
            // frame_1000.png. The buffer just holds the longest 64-bit number: 7 + 20 + 4
            // characters and the terminator make 32.
            std::snprintf(name, sizeof(name), "/frame_%03zu.png", i);
            // Frames written before a failure stay in the directory.
            if(!asset_png_write(out + name, frames[i])) return fail(write_failure(out + name));
        }
        return 0;
    }
    return usage_error("decode takes a .image or .anim file");
}
