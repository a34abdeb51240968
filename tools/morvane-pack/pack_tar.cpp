#include "tools/morvane-pack/pack_tar.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kBlock = 512;

void put_octal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 digits and a NUL, as GNU tar writes them.
    std::snprintf(reinterpret_cast<char*>(field), width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

// Splits `name` into ustar's prefix (155) and name (100) fields.
bool split_name(const std::string& name, std::string& prefix, std::string& rest) {
    if(name.size() <= 100) {
        prefix.clear();
        rest = name;
        return true;
    }
    for(size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if(slash <= 155 && name.size() - slash - 1 <= 100 && name.size() - slash - 1 > 0) {
            prefix = name.substr(0, slash);
            rest = name.substr(slash + 1);
            return true;
        }
    }
    return false;
}

} // namespace

bool pack_tar_write(const std::vector<PackTarEntry>& entries, uint64_t mtime, std::vector<uint8_t>& out,
                    std::string& error) {
    out.clear();
    for(const PackTarEntry& e : entries) {
        std::string full = e.is_directory ? e.name + "/" : e.name;
        std::string prefix, rest;
        if(!split_name(full, prefix, rest)) {
            error = "name too long for a tar header: " + e.name;
            return false;
        }
        uint8_t h[kBlock] = {};
        std::memcpy(h, rest.data(), rest.size());
        put_octal(h + 100, 8, e.is_directory ? 0755 : 0644);
        put_octal(h + 108, 8, 0);
        put_octal(h + 116, 8, 0);
        put_octal(h + 124, 12, e.is_directory ? 0 : e.data.size());
        put_octal(h + 136, 12, mtime);
        h[156] = e.is_directory ? '5' : '0';
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::memcpy(h + 265, "root", 4);
        std::memcpy(h + 297, "root", 4);
        std::memcpy(h + 345, prefix.data(), prefix.size());
        // The checksum counts its own field as blanks.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for(uint8_t b : h) sum += b;
        std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
        h[155] = ' ';
        out.insert(out.end(), h, h + kBlock);
        if(!e.is_directory) {
            out.insert(out.end(), e.data.begin(), e.data.end());
            out.resize((out.size() + kBlock - 1) / kBlock * kBlock, 0);
        }
    }
    out.resize(out.size() + 2 * kBlock, 0);
    return true;
}
