// Build step: writes the C++ source of a built-in font.
// Usage: morvane-font-gen FONT SIZE BPP NAME OUT.cpp
#include "asset_font.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

// Loads the font before touching the output, so a failed load leaves an existing OUT.cpp as it
// was.
int main(int argc, char** argv) {
    if(argc != 6) {
        std::fprintf(stderr, "usage: morvane-font-gen FONT SIZE BPP NAME OUT.cpp\n");
        return 2;
    }
    AssetFont font;
    // atoi gives 0 for text that is not a number. The same value goes to the loader and the source
    // writer, which must agree on it.
    int bpp = std::atoi(argv[3]);
    std::string err = asset_font_load(argv[1], std::atoi(argv[2]), bpp, asset_font_default_ranges(), &font);
    if(!err.empty()) {
        std::fprintf(stderr, "morvane-font-gen: %s\n", err.c_str());
        return 1;
    }
    std::string tmp = std::string(argv[5]) + ".tmp";
    {
        // The enclosing block ends the stream's life, which closes the file before the rename.
        std::ofstream out(tmp, std::ios::binary);
        out << asset_font_write_source(font, bpp, argv[4]);
        if(!out) {
            std::fprintf(stderr, "morvane-font-gen: cannot write %s\n", argv[5]);
            return 1;
        }
    }
    std::rename(tmp.c_str(), argv[5]);
    return 0;
}
