// The asset tool's `image`, `anim` and `decode` commands.
#include "asset_image.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "morvane-asset: %s\n", text.c_str());
    return 1;
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "morvane-asset: %s (see --help)\n", text.c_str());
    return 2;
}

// Written to a temporary name and renamed, so no half-written file is left behind.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string tmp = path + ".tmp";
    {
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
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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
    bool have_format = false;
    for(int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if(a == "--format" && i + 1 < argc) {
            if(!asset_image_parse_format(argv[++i], &format))
                return usage_error("--format must be i1, i2, i4, i8, a8, rgb888 or argb8888");
            have_format = true;
        } else if(a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + a);
        } else {
            pos.push_back(a);
        }
    }
    if(pos.size() != 2 || !have_format) return usage_error("image needs IN.png, OUT.image and --format");
    AssetImage img;
    if(!asset_png_read(pos[0], &img)) return fail("cannot read PNG " + pos[0]);
    std::vector<uint8_t> bytes;
    std::string err;
    if(!asset_image_encode(img, format, &bytes, &err)) return fail(pos[0] + ": " + err);
    if(!write_file(pos[1], bytes)) return fail("cannot write " + pos[1]);
    return 0;
}

int asset_cmd_anim(int argc, char** argv) {
    std::vector<std::string> pos;
    AssetAnimOptions options;
    bool have_fps = false;
    for(int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if(a == "--fps" && i + 1 < argc) {
            if(!parse_uint(argv[++i], 255, &options.fps)) return usage_error("--fps must be 0 to 255");
            have_fps = true;
        } else if(a == "--encoding" && i + 1 < argc) {
            std::string e = argv[++i];
            if(e == "raw") options.encoding = AssetAnimEncoding::Raw;
            else if(e == "rle") options.encoding = AssetAnimEncoding::Rle;
            else if(e == "qoi") options.encoding = AssetAnimEncoding::Qoi;
            else return usage_error("--encoding must be raw, rle or qoi");
        } else if(a == "--color" && i + 1 < argc) {
            std::string c = argv[++i];
            if(c == "auto") options.color = AssetAnimColor::Auto;
            else if(c == "bgr888") options.color = AssetAnimColor::Bgr888;
            else if(c == "gray4") options.color = AssetAnimColor::Gray4;
            else if(c == "bgra8888") options.color = AssetAnimColor::Bgra8888;
            else return usage_error("--color must be auto, bgr888, gray4 or bgra8888");
        } else if(a == "--section" && i + 1 < argc) {
            AssetAnimSection s;
            if(!parse_section(argv[++i], &s)) return usage_error("--section must be NAME:FIRST-LAST");
            options.sections.push_back(s);
        } else if(a.rfind("--", 0) == 0) {
            return usage_error("unknown option " + a);
        } else {
            pos.push_back(a);
        }
    }
    if(pos.size() < 2 || !have_fps) return usage_error("anim needs FRAME.png..., OUT.anim and --fps N");
    std::vector<AssetImage> frames;
    for(size_t i = 0; i + 1 < pos.size(); i++) {
        AssetImage img;
        if(!asset_png_read(pos[i], &img)) return fail("cannot read PNG " + pos[i]);
        frames.push_back(std::move(img));
    }
    std::vector<uint8_t> bytes;
    std::string err;
    if(!asset_anim_encode(frames, options, &bytes, &err)) return fail(err);
    if(!write_file(pos.back(), bytes)) return fail("cannot write " + pos.back());
    return 0;
}

int asset_cmd_decode(int argc, char** argv) {
    if(argc != 2) return usage_error("decode needs FILE and OUT");
    std::string in = argv[0], out = argv[1];
    std::string err;
    if(ends_with(in, ".image")) {
        AssetImage img;
        if(!asset_image_decode_file(in, &img, &err)) return fail(err);
        if(!asset_png_write(out, img)) return fail("cannot write " + out);
        return 0;
    }
    if(ends_with(in, ".anim")) {
        std::vector<uint8_t> bytes;
        if(!read_file(in, &bytes)) return fail("cannot read " + in);
        std::vector<AssetImage> frames;
        if(!asset_anim_decode(bytes, &frames, &err)) return fail(in + ": " + err);
        std::error_code ec;
        std::filesystem::create_directories(out, ec);
        if(ec) return fail("cannot create " + out);
        for(size_t i = 0; i < frames.size(); i++) {
            char name[32];
            std::snprintf(name, sizeof(name), "/frame_%03zu.png", i);
            if(!asset_png_write(out + name, frames[i])) return fail("cannot write " + out + name);
        }
        return 0;
    }
    return usage_error("decode takes a .image or .anim file");
}
