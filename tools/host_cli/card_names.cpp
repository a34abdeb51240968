/*
 * Finds paths that a card volume would refuse, alter or merge with another. Each path is split at
 * its slashes, and each name is converted to UTF-16 and tested against the naming rules. The
 * converted names, folded to one letter case, are joined again into a key, and a map of these keys
 * reveals paths that collide. Nothing is kept between calls, and problems are returned as text
 * rather than printed.
 */
#include "tools/host_cli/card_names.h"

// The volume library's own letter-case table, so that names compare as the card compares them.
#include <lib/fatvol/fatvol_internal.h>

#include <cstdio>
#include <map>

namespace {

// UTF-8 to UTF-16 code units as the volume stores them; false for bytes that are not UTF-8.
bool to_utf16(const std::string& s, std::u16string& out) {
    out.clear();
    for(size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if(c < 0x80) {
            cp = c;
            n = 1;
        } else if((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // name is refused, not read past.
        if(i + n > s.size()) return false;
        for(size_t k = 1; k < n; k++) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Refuses overlong forms, surrogates and values above the Unicode range. The bytes C0 AF,
        // for example, would decode to a slash that the split into names never saw.
        if((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
           (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
        // DE00. Such a character counts as two towards the length limit.
        if(cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += n;
    }
    return true;
}

// What is wrong with one name (a path component); "" when nothing.
std::string name_problem(const std::string& name, std::u16string& units) {
    if(!to_utf16(name, units)) return "is not valid UTF-8";
    // Unsigned, so that the bytes of non-ASCII letters, 0x80 and up, are not taken for control
    // characters.
    for(unsigned char c : name) {
        if(c == '\n' || c == '\r') return "holds a line break";
        if(c < 0x20 || c == 0x7F) return "holds a control character";
        if(std::string("\\:*?\"<>|").find(char(c)) != std::string::npos)
            return std::string("holds '") + char(c) + "', which the card refuses";
    }
    if(units.size() > 255) return "is longer than the card's 255 characters";
    if(name.front() == ' ' || name.front() == '\t') return "begins with a blank";
    if(name.back() == '.' || name.back() == ' ') return "ends in a dot or a space, which the card drops";
    return "";
}

// The path as a message shows it: control characters written as escapes, so that the message
// stays on one line.
std::string shown(const std::string& path) {
    std::string out = "'";
    for(unsigned char c : path) {
        if(c == '\n') out += "\\n";
        else if(c == '\r') out += "\\r";
        else if(c == '\t') out += "\\t";
        else if(c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "'";
}

} // namespace

std::vector<std::string> card_names_problems(const std::vector<std::string>& paths) {
    std::vector<std::string> problems;
    std::map<std::u16string, std::string> seen; // the path as the card compares it -> the first path
    for(const std::string& path : paths) {
        std::u16string folded;
        bool ok = true;
        size_t start = 0;
        // Runs once more when start equals the size, so that an empty path or a trailing slash, as
        // in "a/", shows up as an empty name.
        while(start <= path.size()) {
            size_t slash = path.find('/', start);
            if(slash == std::string::npos) slash = path.size();
            std::string name = path.substr(start, slash - start);
            std::u16string units;
            std::string why = name.empty() ? "has an empty name" : name_problem(name, units);
            if(!why.empty()) {
                problems.push_back(shown(path) + " " + why);
                ok = false;
                break;
            }
            if(!folded.empty()) folded.push_back(u'/');
            for(char16_t u : units) folded.push_back(char16_t(fatvol_upcase(nullptr, WCHAR(u))));
            start = slash + 1;
        }
        // A path with a faulty name is reported once, for its first fault, and takes no part in
        // the comparison.
        if(!ok) continue;
        // The first path stays in the map, so a third spelling is reported against the first, not
        // the second.
        auto [it, fresh] = seen.emplace(folded, path);
        if(!fresh) problems.push_back(shown(it->second) + " and " + shown(path) + " differ only in letter case");
    }
    return problems;
}

std::string card_names_message(const std::vector<std::string>& problems) {
    std::string out = "names the card cannot store as given: ";
    for(size_t i = 0; i < problems.size(); i++) out += (i ? "; " : "") + problems[i];
    return out;
}
