// Names: UTF-8 paths to UTF-16 segments, up-case mapping, code page 437 short names, and the
// checksums over names and entry sets.
#include <lib/fatvol/fatvol_internal.h>

// Converts names between the forms a volume needs: UTF-8 paths, UTF-16 long names and code page
// 437 short names, and computes the checksums that tie directory entries together. A path is taken
// apart one segment at a time into fs->lfnbuf, and the short name is then derived from that
// buffer, so parsing must come first. Case mapping uses the mounted volume's table on exFAT and
// the built-in one elsewhere. Short names use the built-in table, whatever the volume.
WCHAR fatvol_upcase_runs(const FatvolUpcaseRun* runs, DWORD count, WCHAR c) {
    // Last run starting at or before c
    DWORD lo = 0, hi = count;
    // Runs must be sorted by first. Those before lo start at or before c, those from hi on start
    // after it.
    while(lo < hi) {
        DWORD mid = (lo + hi) / 2;
        if(runs[mid].first <= c)
            lo = mid + 1;
        else
            hi = mid;
    }
    if(lo == 0) return c;
    const FatvolUpcaseRun* r = &runs[lo - 1];
    DWORD off = (DWORD)c - r->first;
    // A stride above 1 serves alphabets where cases alternate. With first 0x101, stride 2, count 3
    // and delta -1, 0x103 becomes 0x102, while 0x104 is off the stride and 0x107 is past the
    // count, so both stay.
    if(off % r->stride || off / r->stride >= r->count) return c;
    return (WCHAR)(c + r->delta);
}

// A null fs selects the built-in table. On exFAT the first 128 characters come from a direct
// array, which spares the search.
WCHAR fatvol_upcase(const FATFS* fs, WCHAR c) {
    if(fs && fs->fs_type == FS_EXFAT)
        return c < 128 ? fs->upcase_ascii[c] : fatvol_upcase_runs(fs->upcase, fs->upcase_count, c);
    return fatvol_upcase_runs(fatvol_upcase_builtin, fatvol_upcase_builtin_count, c);
}

// Adds the low, then the high byte of each up-cased character after a rotation, so names differing
// only in case hash alike.
WORD fatvol_name_hash(const FATFS* fs, const WCHAR* name, UINT len) {
    WORD hash = 0;
    for(UINT i = 0; i < len; i++) {
        WCHAR u = fatvol_upcase(fs, name[i]);
        hash = (WORD)(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (u & 0xFF));
        hash = (WORD)(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + (u >> 8));
    }
    return hash;
}

// ASCII passes through; the rest is a linear search of the upper half of the code page.
BYTE fatvol_oem_from_uni(WCHAR c) {
    if(c < 0x80) return (BYTE)c;
    for(UINT i = 0; i < 128; i++)
        if(fatvol_cp437_high[i] == c) return (BYTE)(0x80 + i);
    return 0;
}

WCHAR fatvol_uni_from_oem(BYTE c) { return c < 0x80 ? c : fatvol_cp437_high[c - 0x80]; }

UINT fatvol_wlen(const WCHAR* s) {
    UINT n = 0;
    while(s[n]) n++;
    return n;
}

// A terminator inside a sequence is no continuation byte, so reading stops there. At the end of
// the string it returns length 1 with code point 0, and *cp is left alone on failure.
UINT fatvol_utf8_decode(const TCHAR* s, DWORD* cp) {
    const BYTE* p = (const BYTE*)s;
    DWORD c = p[0];
    UINT n;
    DWORD min;
    if(c < 0x80) {
        *cp = c;
        return 1;
    } else if((c & 0xE0) == 0xC0) {
        c &= 0x1F;
        n = 2;
        min = 0x80;
    } else if((c & 0xF0) == 0xE0) {
        c &= 0x0F;
        n = 3;
        min = 0x800;
    } else if((c & 0xF8) == 0xF0) {
        c &= 0x07;
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    for(UINT i = 1; i < n; i++) {
        if((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms: C0 AF would give 0x2F, a second spelling of the slash. Surrogate
    // values pass, so the three-byte forms written by fatvol_utf16_to_utf8 can be read back.
    if(c < min || c > 0x10FFFF) return 0;
    *cp = c;
    return n;
}

// Writes up to four bytes without a terminator; callers pass a four-byte buffer. U+20AC becomes E2
// 82 AC.
static UINT fatvol_utf8_put(DWORD c, TCHAR* out) {
    BYTE* o = (BYTE*)out;
    if(c < 0x80) {
        o[0] = (BYTE)c;
        return 1;
    }
    if(c < 0x800) {
        o[0] = (BYTE)(0xC0 | (c >> 6));
        o[1] = (BYTE)(0x80 | (c & 0x3F));
        return 2;
    }
    if(c < 0x10000) {
        o[0] = (BYTE)(0xE0 | (c >> 12));
        o[1] = (BYTE)(0x80 | ((c >> 6) & 0x3F));
        o[2] = (BYTE)(0x80 | (c & 0x3F));
        return 3;
    }
    o[0] = (BYTE)(0xF0 | (c >> 18));
    o[1] = (BYTE)(0x80 | ((c >> 12) & 0x3F));
    o[2] = (BYTE)(0x80 | ((c >> 6) & 0x3F));
    o[3] = (BYTE)(0x80 | (c & 0x3F));
    return 4;
}

bool fatvol_utf16_to_utf8(const WCHAR* name, UINT len, TCHAR* out, UINT size) {
    UINT o = 0;
    for(UINT i = 0; i < len; i++) {
        DWORD c = name[i];
        if(c >= 0xD800 && c < 0xDC00 && i + 1 < len && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            i++;
        }
        // A lone surrogate is kept as its three-byte form so the name can be given back.
        TCHAR tmp[4];
        UINT l = fatvol_utf8_put(c, tmp);
        // Keeps one byte for the terminator. On failure the output holds the characters so far,
        // unterminated.
        if(o + l + 1 > size) return false;
        memcpy(out + o, tmp, l);
        o += l;
    }
    if(o >= size) return false;
    out[o] = 0;
    return true;
}

static bool fatvol_is_sep(TCHAR c) { return c == '/' || c == '\\'; }

// *path and *last change only on success, but fs->lfnbuf may be overwritten either way. An empty
// path or one of separators alone gives FR_INVALID_NAME, so a caller that accepts the root must
// test for it first.
FRESULT fatvol_name_parse(FATFS* fs, const TCHAR** path, bool* last) {
    const TCHAR* p = *path;
    while(fatvol_is_sep(*p)) p++;
    UINT n = 0;
    while(*p && !fatvol_is_sep(*p)) {
        DWORD c;
        UINT l = fatvol_utf8_decode(p, &c);
        if(!l) {
            // Three-byte forms of lone surrogates as fatvol_utf16_to_utf8 writes them
            const BYTE* b = (const BYTE*)p;
            if(b[0] == 0xED && (b[1] & 0xE0) == 0xA0 && (b[2] & 0xC0) == 0x80) {
                c = 0xD000 | ((DWORD)(b[1] & 0x3F) << 6) | (b[2] & 0x3F);
                l = 3;
            } else {
                return FR_INVALID_NAME;
            }
        }
        p += l;
        // Control characters are ruled out first, so strchr never gets 0, which would match its
        // terminator.
        if(c < 0x20 || c == 0x7F || (c < 0x80 && strchr("\"*:<>?|", (int)c))) return FR_INVALID_NAME;
        if(c >= 0x10000) {
            if(n + 2 > FF_MAX_LFN) return FR_INVALID_NAME;
            // 0x1F600 less 0x10000 is 0xF600, stored as D83D DE00; a pair counts as two units
            // against FF_MAX_LFN.
            c -= 0x10000;
            fs->lfnbuf[n++] = (WCHAR)(0xD800 + (c >> 10));
            fs->lfnbuf[n++] = (WCHAR)(0xDC00 + (c & 0x3FF));
        } else {
            if(n + 1 > FF_MAX_LFN) return FR_INVALID_NAME;
            fs->lfnbuf[n++] = (WCHAR)c;
        }
    }
    // Trailing spaces and dots are not part of a name.
    while(n && (fs->lfnbuf[n - 1] == ' ' || fs->lfnbuf[n - 1] == '.')) n--;
    fs->lfnbuf[n] = 0;
    // Names made only of dots and spaces end here, including the segments "." and "..".
    if(!n) return FR_INVALID_NAME;
    while(fatvol_is_sep(*p)) p++;
    *path = p;
    *last = *p == 0;
    return FR_OK;
}

// Lossy means characters were dropped or replaced; lossless also requires each part to be in one
// case. "readme.txt" is lossless with both NTres bits, while "ReadMe.txt" is neither lossy nor
// lossless and needs its long name.
void fatvol_sfn_make(FATFS* fs, BYTE sfn[11], bool* lossless, bool* lossy, BYTE* ntres) {
    const WCHAR* lfn = fs->lfnbuf;
    UINT len = fatvol_wlen(lfn);
    memset(sfn, ' ', 11);
    bool loss = false;
    UINT start = 0;
    while(start < len && (lfn[start] == ' ' || lfn[start] == '.')) start++;
    if(start) loss = true;
    int dot = -1;
    // Only the last dot splits off an extension, and skipped leading dots do not count: ".profile"
    // has the body PROFILE and no extension.
    for(UINT i = len; i > start; i--) {
        if(lfn[i - 1] == '.') {
            dot = (int)(i - 1);
            break;
        }
    }
    // case seen per part: bit 0 lower, bit 1 upper
    BYTE cas[2] = {0, 0};
    UINT bi = 0, ei = 0;
    for(UINT i = start; i < len; i++) {
        bool ext = dot >= 0 && i > (UINT)dot;
        if(dot >= 0 && i == (UINT)dot) continue;
        WCHAR c = lfn[i];
        // Spaces and earlier dots are dropped: "a.tar.gz" becomes ATAR with extension GZ.
        if(c == ' ' || (c == '.' && !ext)) {
            loss = true;
            continue;
        }
        if(ext ? ei >= 3 : bi >= 8) {
            loss = true;
            continue;
        }
        BYTE o;
        if(c < 0x80 && strchr("+,;=[].", (int)c)) {
            o = '_';
            loss = true;
        } else {
            WCHAR u = fatvol_upcase(nullptr, c);
            // Unchanged letters beyond ASCII count as upper case: mixing them with lower
            // case only costs a long name.
            if(u != c)
                cas[ext] |= 1;
            else if((c >= 'A' && c <= 'Z') || c >= 0x80)
                cas[ext] |= 2;
            o = fatvol_oem_from_uni(u);
            if(!o) {
                o = '_';
                loss = true;
            }
        }
        if(ext)
            sfn[8 + ei++] = o;
        else
            sfn[bi++] = o;
    }
    if(bi == 0) loss = true;
    // 0xE5 in the first byte marks a deleted entry, so 0x05 is stored instead; fatvol_sfn_to_utf8
    // turns it back.
    if(sfn[0] == FATVOL_DDEM) sfn[0] = 0x05;
    *lossy = loss;
    *lossless = !loss && cas[0] != 3 && cas[1] != 3;
    *ntres = (BYTE)((cas[0] == 1 ? FATVOL_NS_BODY : 0) | (cas[1] == 1 ? FATVOL_NS_EXT : 0));
}

// Start from the fatvol_sfn_make result for every seq: a short body keeps an earlier tail, so AB~1
// would become AB~1~2.
void fatvol_sfn_add_tail(BYTE sfn[11], DWORD seq, const WCHAR* lfn) {
    TCHAR tail[9];
    UINT t = 8;
    tail[t] = 0;
    DWORD n = seq;
    UINT base = 10;
    if(seq > 4) {
        // Past a few plain numbers the tail comes from a hash of the long name.
        DWORD h = 0x811C9DC5u;
        for(UINT i = 0; lfn[i]; i++) h = (h ^ lfn[i]) * 0x01000193u;
        // Twenty bits give at most five hex digits, so with the tilde the tail leaves room for two
        // body characters.
        n = (h + seq * 0x9E3779B1u) & 0xFFFFF;
        base = 16;
    }
    do {
        DWORD d = n % base;
        tail[--t] = (TCHAR)(d < 10 ? '0' + d : 'A' + d - 10);
        n /= base;
    } while(n);
    tail[--t] = '~';
    UINT tl = 8 - t;
    UINT body = 0;
    while(body < 8 && sfn[body] != ' ') body++;
    // The body is cut just enough for the tail: LONGNAME with seq 2 becomes LONGNA~2, README
    // becomes README~2.
    if(body > 8 - tl) body = 8 - tl;
    memcpy(sfn + body, tail + t, tl);
    for(UINT i = body + tl; i < 8; i++) sfn[i] = ' ';
}

// Stored in each long name entry to bind it to its short entry, so it has to be computed on the
// final name, tail included.
BYTE fatvol_sfn_sum(const BYTE* sfn) {
    BYTE sum = 0;
    for(UINT i = 0; i < 11; i++) sum = (BYTE)(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

WORD fatvol_xdir_sum(const BYTE* set, UINT entries) {
    // Rotate right by one, add the byte; the checksum field itself (bytes 2 and 3) is left out.
    auto step = [](WORD sum, BYTE b) { return (WORD)((WORD)((sum >> 1) | (sum << 15)) + b); };
    const UINT n = entries * 32;
    if(n < 4) return 0;
    WORD sum = step(step(0, set[0]), set[1]);
    for(UINT i = 4; i < n; i++) sum = step(sum, set[i]);
    return sum;
}

// Returns the length without the terminator. Output that does not fit is cut at a whole character
// and still terminated; nothing is written for size 0.
UINT fatvol_sfn_to_utf8(const BYTE* entry, TCHAR* out, UINT size, bool use_case) {
    UINT o = 0;
    BYTE nt = use_case ? entry[DIR_NTres] : 0;
    for(UINT i = 0; i < 11; i++) {
        BYTE c = entry[i];
        if(c == ' ') continue;
        // Reached only when the extension's first byte is not a space, so a name without extension
        // gets no dot.
        if(i == 8) {
            if(o + 1 >= size) break;
            out[o++] = '.';
        }
        if(i == 0 && c == 0x05) c = FATVOL_DDEM;
        WCHAR w = fatvol_uni_from_oem(c);
        if(w >= 'A' && w <= 'Z' && (nt & (i < 8 ? FATVOL_NS_BODY : FATVOL_NS_EXT))) w = (WCHAR)(w + 0x20);
        TCHAR tmp[4];
        UINT l = fatvol_utf8_put(w, tmp);
        if(o + l >= size) break;
        memcpy(out + o, tmp, l);
        o += l;
    }
    if(size) out[o < size ? o : size - 1] = 0;
    return o;
}
