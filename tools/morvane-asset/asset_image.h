// ".image" and ".anim" files for the asset tool: encoders from RGBA pictures, and decoding back
// to pictures through the firmware's own decoders.
#pragma once

#include "asset_png.h"

#include <cstdint>
#include <string>
#include <vector>

// Colour formats of ".image" files the encoder writes, by their command-line names.
enum class AssetImageFormat { I1, I2, I4, I8, A8, Rgb888, Argb8888 };
bool asset_image_parse_format(const std::string& name, AssetImageFormat* out);

// An RGBA picture (channels 4) to ".image" bytes; false with `err` set when the picture does not
// fit the format (too many colours for the palette, a size above 65535).
bool asset_image_encode(const AssetImage& rgba, AssetImageFormat format, std::vector<uint8_t>* out,
                        std::string* err);
// Decodes a ".image" file through the engine's file system and the "BIN" decoder into RGBA.
// Alpha-only images decode as white with their alpha.
bool asset_image_decode_file(const std::string& path, AssetImage* out, std::string* err);

enum class AssetAnimEncoding { Raw, Rle, Qoi };
enum class AssetAnimColor { Auto, Bgr888, Gray4, Bgra8888 };
// Mask encodings a frame may be forced to; Auto picks the shortest.
enum class AssetAnimMask { Auto, FullyBlack, FullyWhite, RleFirstBlack, RleFirstWhite, Bitmap };

struct AssetAnimSection {
    std::string name;
    uint32_t start = 0;
    uint32_t end = 0;
};

struct AssetAnimOptions {
    uint32_t fps = 10;
    AssetAnimEncoding encoding = AssetAnimEncoding::Rle;
    AssetAnimColor color = AssetAnimColor::Auto;
    // Used for every frame where the mask can express the change; section starts are always
    // whole frames (they follow any other frame).
    AssetAnimMask mask = AssetAnimMask::Auto;
    std::vector<AssetAnimSection> sections; // besides "default", which covers every frame
};

// RGBA frames of one size (at most 255 × 255) to ".anim" bytes.
bool asset_anim_encode(const std::vector<AssetImage>& frames, const AssetAnimOptions& options,
                       std::vector<uint8_t>* out, std::string* err);
// Every frame of the "default" section, decoded by the firmware's decoder, as RGBA pictures.
bool asset_anim_decode(const std::vector<uint8_t>& file, std::vector<AssetImage>* frames,
                       std::string* err);

// The command-line entry points: `image`, `anim` and `decode` (arguments after the command).
int asset_cmd_image(int argc, char** argv);
int asset_cmd_anim(int argc, char** argv);
int asset_cmd_decode(int argc, char** argv);
