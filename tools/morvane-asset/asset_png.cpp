/*
 * Writes 8-bit PNG files through libpng's row interface and reads them back through its simplified
 * one. Both sides share AssetImage, whose pixels are packed rows without padding. The writer takes
 * grey, RGB or RGBA, while the reader converts what it finds to RGBA, so a picture written with 3
 * channels comes back with 4.
 */
#include "asset_png.h"

#include <png.h>

#include <cstdio>
#include <cstring>

bool asset_png_write(const std::string& path, const AssetImage& image) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if(!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so this stands before the first call that writes
    // and must release everything opened so far.
    if(setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        std::remove(tmp.c_str());
        return false;
    }
    png_init_io(png, f);
    int type = image.channels == 1 ? PNG_COLOR_TYPE_GRAY : image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(png, info, image.width, image.height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for(uint32_t y = 0; y < image.height; y++)
        png_write_row(png, const_cast<png_bytep>(image.pixels.data() + (size_t)y * image.width * image.channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the last buffered bytes, so a full disk may show only here, before the
    // rename.
    bool ok = std::fclose(f) == 0;
    if(!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool asset_png_read(const std::string& path, AssetImage* image) {
    png_image img;
    std::memset(&img, 0, sizeof(img));
    img.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&img, path.c_str())) return false;
    // PNG_IMAGE_SIZE below depends on the format, so it is set first; a 10 by 2 picture then needs
    // 80 bytes.
    img.format = PNG_FORMAT_RGBA;
    image->width = img.width;
    image->height = img.height;
    image->channels = 4;
    image->pixels.resize(PNG_IMAGE_SIZE(img));
    if(!png_image_finish_read(&img, nullptr, image->pixels.data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    return true;
}
