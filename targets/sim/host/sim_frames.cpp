/*
 * Writes the panels' pictures as PNG files named after panel and virtual time.
 * SimFrameWriter::open() prepares the folder, and until it succeeds write() does nothing. Each
 * write() picks a file name that does not collide with the panel's previous one and passes the
 * pixels to sim_png_write(), which checks, encodes and moves the file into place. A failed picture
 * does not stop the run: the writer counts the successes and keeps the first error.
 */
#include "targets/sim/host/sim_frames.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// libpng reports errors by longjmp: nothing here is changed between setjmp and the jump.
bool png_encode(FILE* f, png_structp png, png_infop info, uint32_t width, uint32_t height, uint32_t channels,
                const std::vector<uint8_t>& pixels) {
    // A libpng error lands here a second time with a nonzero value; the caller then frees the
    // structures and closes the file.
    if(setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for(uint32_t y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(&pixels[size_t(y) * width * channels]));
    png_write_end(png, nullptr);
    return true;
}

} // namespace

bool sim_png_write(const std::string& path, uint32_t width, uint32_t height, uint32_t channels,
                   const std::vector<uint8_t>& pixels, std::string& error) {
    // The row pointers of the encoder rely on this exact size: a 128 x 64 grey picture needs 8192
    // bytes, an RGB one 24576.
    if((channels != 1 && channels != 3) || pixels.size() != size_t(width) * height * channels) {
        error = "bad picture size";
        return false;
    }
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if(!f) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && png_encode(f, png, info, width, height, channels, pixels);
    png_destroy_write_struct(&png, &info);
    // fclose() stands first so that it runs even after a failed encode, and its result counts
    // because buffered data may only fail to reach the disk here. The rename follows, so the final
    // path never holds a half-written picture.
    ok = (std::fclose(f) == 0) && ok;
    if(ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if(!ok) {
        error = "cannot write " + path;
        std::remove(tmp.c_str());
    }
    return ok;
}

// Time is cut to whole milliseconds: 1234567890 ns gives "-000001.234". The zero padding keeps a
// panel's files in time order when sorted by name.
std::string sim_frame_name(const std::string& panel, uint64_t ns) {
    char buf[64];
    uint64_t ms = ns / 1000000;
    std::snprintf(buf, sizeof buf, "-%06llu.%03llu", (unsigned long long)(ms / 1000), (unsigned long long)(ms % 1000));
    return panel + buf;
}

bool SimFrameWriter::open(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if(ec || !std::filesystem::is_directory(dir)) {
        error = dir + ": cannot create the directory" + (ec ? ": " + ec.message() : "");
        return false;
    }
    dir_ = dir;
    return true;
}

void SimFrameWriter::write(const std::string& panel, uint64_t ns, uint32_t width, uint32_t height,
                           uint32_t channels, const std::vector<uint8_t>& pixels) {
    if(dir_.empty()) return;
    std::string name = sim_frame_name(panel, ns);
    // Pictures of one panel within the same millisecond get the suffixes "-1", "-2" and so on, so
    // that none overwrites the one before.
    std::pair<std::string, int>& last = last_[panel];
    if(name == last.first) {
        last.second++;
    } else {
        last = {name, 0};
    }
    std::string file = dir_ + "/" + name + (last.second ? "-" + std::to_string(last.second) : "") + ".png";
    std::string error;
    if(sim_png_write(file, width, height, channels, pixels, error)) written_++;
    else if(error_.empty()) error_ = error;
}
