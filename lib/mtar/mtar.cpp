/*
 * Walks a tar stream through the caller's I/O callbacks and hands the entries to a callback one at
 * a time. mtar_foreach checks and parses a 512-byte header, works out where the next header
 * starts, and seeks there after the callback returns. Long-name and pax entries are not reported;
 * their values are held for the plain entry that follows. The stream position and the unread byte
 * count live in Mtar, which is how mtar_read_data, called from within the callback, stays inside
 * the current entry.
 */
#include <lib/mtar/mtar.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <string.h>

// Offsets and sizes of the ustar header fields.
#define MTAR_NAME_OFFSET 0
#define MTAR_NAME_SIZE 100
#define MTAR_MODE_OFFSET 100
#define MTAR_UID_OFFSET 108
#define MTAR_GID_OFFSET 116
#define MTAR_ID_SIZE 8
#define MTAR_SIZE_OFFSET 124
#define MTAR_SIZE_SIZE 12
#define MTAR_MTIME_OFFSET 136
#define MTAR_MTIME_SIZE 12
#define MTAR_CHKSUM_OFFSET 148
#define MTAR_CHKSUM_SIZE 8
#define MTAR_TYPE_OFFSET 156
#define MTAR_LINKNAME_OFFSET 157
#define MTAR_LINKNAME_SIZE 100
#define MTAR_MAGIC_OFFSET 257
#define MTAR_PREFIX_OFFSET 345
#define MTAR_PREFIX_SIZE 155

// The walk addresses the stream with 32-bit positions.
#define MTAR_POSITION_MAX 0xFFFFFFFFull

// The ops table is kept by pointer and must outlive `tar`. Opening with 'w' is accepted, but
// mtar_foreach and mtar_read_data then return MtarErrorFailure.
void mtar_init(Mtar* tar, char access, const MtarOps* ops, void* stream) {
    velk_check(tar);
    velk_check(ops);
    velk_check(access == 'r' || access == 'w');
    memset(tar, 0, sizeof(Mtar));
    tar->ops = ops;
    tar->stream = stream;
    tar->access = access;
    tar->is_open = true;
}

// A short read counts as a failure, and the position advances only after a complete one.
static int mtar_read_exact(Mtar* tar, void* data, unsigned size) {
    int result = tar->ops->read(tar->stream, data, size);
    if(result < 0 || (unsigned)result != size) return MtarErrorReadFail;
    tar->position += size;
    return MtarErrorSuccess;
}

static int mtar_seek_to(Mtar* tar, uint64_t position) {
    // When an entry's data and padding need no skipping, the walk issues no seek at all.
    if(position == tar->position) return MtarErrorSuccess;
    if(position > MTAR_POSITION_MAX) return MtarErrorReadFail;
    if(tar->ops->seek(tar->stream, (uint32_t)position) < 0) return MtarErrorSeekFail;
    tar->position = position;
    return MtarErrorSuccess;
}

// An octal field (leading blanks, digits, then blanks or NULs) or a base-256 field (first byte
// 0x80 for a positive value). An empty field is 0.
static bool mtar_parse_number(const uint8_t* field, size_t size, uint64_t* out) {
    uint64_t value = 0;
    if(field[0] & 0x80) {
        if(field[0] & 0x40) return false; // negative
        // The low six bits of the first byte are the top of the number, and the remaining bytes
        // follow in big-endian order: 0x80, zeros, then 0x01 0x00 gives 256.
        value = field[0] & 0x3F;
        for(size_t i = 1; i < size; i++) {
            // The next shift would push set bits out of the top, so the number does not fit 64
            // bits.
            if(value >> 56) return false;
            value = (value << 8) | field[i];
        }
        *out = value;
        return true;
    }
    size_t i = 0;
    while(i < size && field[i] == ' ') i++;
    // Each digit adds three bits: "0000644" gives 6 * 64 + 4 * 8 + 4 = 420. The first other
    // character ends the digits, and the loop below rejects it unless it is padding, so an '8'
    // makes the field invalid.
    for(; i < size && field[i] >= '0' && field[i] <= '7'; i++) {
        if(value > (UINT64_MAX >> 3)) return false;
        value = (value << 3) | (uint64_t)(field[i] - '0');
    }
    for(; i < size; i++) {
        if(field[i] != ' ' && field[i] != '\0') return false;
    }
    *out = value;
    return true;
}

static bool mtar_checksum_ok(const uint8_t* block) {
    uint64_t stored = 0;
    if(!mtar_parse_number(block + MTAR_CHKSUM_OFFSET, MTAR_CHKSUM_SIZE, &stored)) return false;
    // Old writers summed signed bytes; accept either sum.
    uint32_t unsigned_sum = 0;
    int32_t signed_sum = 0;
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) {
        // The sum is defined with the checksum field itself read as eight blanks, which contribute
        // 8 * 32 = 256.
        uint8_t byte = (i >= MTAR_CHKSUM_OFFSET && i < MTAR_CHKSUM_OFFSET + MTAR_CHKSUM_SIZE) ? ' ' : block[i];
        unsigned_sum += byte;
        // The sums differ by 256 for each byte of 0x80 or more: 0xE9 adds 233 to one and -23 to
        // the other.
        signed_sum += (int8_t)byte;
    }
    return stored == unsigned_sum || (int64_t)stored == (int64_t)signed_sum;
}

static bool mtar_block_is_zero(const uint8_t* block) {
    for(size_t i = 0; i < MTAR_BLOCK_SIZE; i++) {
        if(block[i]) return false;
    }
    return true;
}

// A name that fills its field has no terminating NUL, so the search must stop at the field size.
static size_t mtar_field_length(const uint8_t* field, size_t size) {
    size_t n = 0;
    while(n < size && field[n]) n++;
    return n;
}

// The name of a plain header: "prefix/name" for POSIX ustar, the name field otherwise (the gnu
// format keeps other data where ustar has the prefix).
static bool mtar_header_name(const uint8_t* block, char* name) {
    size_t name_len = mtar_field_length(block + MTAR_NAME_OFFSET, MTAR_NAME_SIZE);
    size_t prefix_len = 0;
    if(memcmp(block + MTAR_MAGIC_OFFSET, "ustar\0", 6) == 0) {
        prefix_len = mtar_field_length(block + MTAR_PREFIX_OFFSET, MTAR_PREFIX_SIZE);
    }
    // An empty prefix adds no slash. The longest join is 155 + 1 + 100 = 256 characters.
    size_t total = prefix_len ? prefix_len + 1 + name_len : name_len;
    if(total >= MTAR_NAME_MAX) return false;
    char* p = name;
    if(prefix_len) {
        memcpy(p, block + MTAR_PREFIX_OFFSET, prefix_len);
        p += prefix_len;
        *p++ = '/';
    }
    memcpy(p, block + MTAR_NAME_OFFSET, name_len);
    p[name_len] = '\0';
    return true;
}

static void mtar_copy_truncated(char* dst, const char* src, size_t len) {
    if(len >= MTAR_NAME_MAX) len = MTAR_NAME_MAX - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// Tells which values a pax header supplied for the next plain entry. The path and link target are
// stored directly in tar->header; size_value counts only while `size` is set.
typedef struct {
    bool path;
    bool linkpath;
    bool size;
    uint64_t size_value;
} MtarPaxState;

// Records "LEN key=value\n", LEN counting the whole record.
static int mtar_parse_pax(Mtar* tar, const char* data, size_t size, MtarPaxState* pax) {
    size_t at = 0;
    while(at < size) {
        if(data[at] == '\0') break; // zero padding after the last record
        size_t len = 0;
        size_t i = at;
        while(i < size && data[i] >= '0' && data[i] <= '9') {
            len = len * 10 + (size_t)(data[i] - '0');
            // Checked at each digit, so a long run of digits cannot overflow len.
            if(len > size) return MtarErrorBadHeader;
            i++;
        }
        if(i == at || i >= size || data[i] != ' ' || len > size - at || len < 5) return MtarErrorBadHeader;
        const char* record = data + at;
        if(record[len - 1] != '\n') return MtarErrorBadHeader;
        const char* key = data + i + 1;
        // Points at the newline, which is not part of the value.
        const char* end = record + len - 1;
        const char* eq = key;
        while(eq < end && *eq != '=') eq++;
        if(eq == end) return MtarErrorBadHeader;
        const size_t key_len = (size_t)(eq - key);
        const char* value = eq + 1;
        const size_t value_len = (size_t)(end - value);

        if(key_len == 4 && memcmp(key, "path", 4) == 0) {
            // An entry name is refused rather than shortened, because a cut name could denote a
            // different file. An embedded NUL would cut it just the same.
            if(value_len >= MTAR_NAME_MAX || memchr(value, '\0', value_len)) return MtarErrorBadHeader;
            memcpy(tar->header.name, value, value_len);
            tar->header.name[value_len] = '\0';
            pax->path = true;
        } else if(key_len == 8 && memcmp(key, "linkpath", 8) == 0) {
            // Links are never followed; a long target is only shortened.
            mtar_copy_truncated(tar->header.linkname, value, value_len);
            pax->linkpath = true;
        } else if(key_len == 4 && memcmp(key, "size", 4) == 0) {
            uint64_t v = 0;
            if(value_len == 0) return MtarErrorBadHeader;
            for(size_t k = 0; k < value_len; k++) {
                // The limit leaves room for the largest digit, so v * 10 + 9 cannot overflow.
                if(value[k] < '0' || value[k] > '9' || v > (UINT64_MAX - 9) / 10) return MtarErrorBadHeader;
                v = v * 10 + (uint64_t)(value[k] - '0');
            }
            pax->size = true;
            pax->size_value = v;
        }
        at += len;
    }
    return MtarErrorSuccess;
}

// Reads the data of a GNU long-name entry into `dst` (NUL-terminated).
static int mtar_read_long_name(Mtar* tar, uint64_t size, char* dst, bool may_truncate) {
    if(size >= MTAR_NAME_MAX && !may_truncate) return MtarErrorBadHeader;
    if(size > MTAR_META_MAX) return MtarErrorBadHeader;
    // Leaves one byte for the NUL. For a link target of 600 bytes the first 511 are read here, and
    // the caller's seek to the next header skips the rest.
    unsigned take = (unsigned)(size < MTAR_NAME_MAX - 1 ? size : MTAR_NAME_MAX - 1);
    int err = mtar_read_exact(tar, dst, take);
    if(err) return err;
    dst[take] = '\0';
    return MtarErrorSuccess;
}

int mtar_foreach(Mtar* tar, MtarForeachCb cb, void* context) {
    velk_check(tar);
    velk_check(cb);
    if(!tar->is_open || tar->access != 'r') return MtarErrorFailure;

    // Rewind: for compressed streams a seek to 0 restarts the decoder.
    if(tar->ops->seek(tar->stream, 0) < 0) return MtarErrorSeekFail;
    // The position may be stale after an earlier failed walk, which is why the rewind calls the
    // seek op directly instead of mtar_seek_to.
    tar->position = 0;
    tar->data_left = 0;

    bool long_name = false;
    bool long_link = false;
    MtarPaxState pax = {false, false, false, 0};
    uint8_t block[MTAR_BLOCK_SIZE];

    for(;;) {
        tar->data_left = 0;
        int err = mtar_read_exact(tar, block, MTAR_BLOCK_SIZE);
        if(err) return err;
        // Must come before the checksum test: a zero block stores 0 but sums to 256, and would be
        // reported as corrupt.
        if(mtar_block_is_zero(block)) return MtarErrorSuccess;
        if(!mtar_checksum_ok(block)) return MtarErrorBadChecksum;

        uint64_t size = 0, mode = 0, uid = 0, gid = 0, mtime = 0;
        if(!mtar_parse_number(block + MTAR_SIZE_OFFSET, MTAR_SIZE_SIZE, &size) ||
           !mtar_parse_number(block + MTAR_MODE_OFFSET, MTAR_ID_SIZE, &mode) ||
           !mtar_parse_number(block + MTAR_UID_OFFSET, MTAR_ID_SIZE, &uid) ||
           !mtar_parse_number(block + MTAR_GID_OFFSET, MTAR_ID_SIZE, &gid) ||
           !mtar_parse_number(block + MTAR_MTIME_OFFSET, MTAR_MTIME_SIZE, &mtime)) {
            return MtarErrorBadHeader;
        }
        const char type = (char)block[MTAR_TYPE_OFFSET];
        const bool meta = type == 'L' || type == 'K' || type == 'x' || type == 'g';
        // A pax size describes the file that follows, not another metadata entry in between.
        if(!meta && pax.size) size = pax.size_value;

        // An entry that ends beyond what the stream can address is unreadable, whatever its
        // declared size: never let the position wrap.
        if(size > MTAR_POSITION_MAX) return MtarErrorReadFail;
        // Data is padded to whole blocks, so 700 bytes occupy 1024. This is computed before any
        // data is read, while the position still marks the end of the header.
        const uint64_t next = tar->position + ((size + MTAR_BLOCK_SIZE - 1) / MTAR_BLOCK_SIZE) * MTAR_BLOCK_SIZE;
        if(next > MTAR_POSITION_MAX) return MtarErrorReadFail;

        if(type == 'L') {
            err = mtar_read_long_name(tar, size, tar->header.name, false);
            if(err) return err;
            long_name = true;
        } else if(type == 'K') {
            err = mtar_read_long_name(tar, size, tar->header.linkname, true);
            if(err) return err;
            long_link = true;
        } else if(type == 'x') {
            // The limit bounds the allocation below and keeps the size within the unsigned length
            // of a read.
            if(size > MTAR_META_MAX) return MtarErrorBadHeader;
            char* data = (char*)velk_malloc((size_t)size + 1);
            err = mtar_read_exact(tar, data, (unsigned)size);
            if(!err) err = mtar_parse_pax(tar, data, (size_t)size, &pax);
            velk_free(data);
            if(err) return err;
        } else if(type == 'g') {
            // Global pax records carry nothing this reader uses.
        } else {
            // A name from a preceding 'L' or 'x' entry is already in tar->header and must not be
            // overwritten by the shorter header field.
            if(!long_name && !pax.path) {
                if(!mtar_header_name(block, tar->header.name)) return MtarErrorBadHeader;
            }
            if(!long_link && !pax.linkpath) {
                mtar_copy_truncated(
                    tar->header.linkname, (const char*)block + MTAR_LINKNAME_OFFSET,
                    mtar_field_length(block + MTAR_LINKNAME_OFFSET, MTAR_LINKNAME_SIZE));
            }
            tar->header.mode = (uint32_t)mode;
            tar->header.owner = (uint32_t)uid;
            tar->header.group = (uint32_t)gid;
            tar->header.mtime = mtime;
            tar->header.size = size;
            tar->header.type = type == '\0' ? MTAR_TYPE_REG : type;
            // The overrides apply to one entry only. Left set, they would give the next entry this
            // one's name, target or size.
            long_name = false;
            long_link = false;
            pax.path = pax.linkpath = pax.size = false;

            tar->data_left = size;
            // The header passed here is reused for later entries, so the callback must copy
            // whatever it wants to keep.
            int result = cb(tar, &tar->header, context);
            tar->data_left = 0;
            if(result != 0) return result;
        }

        err = mtar_seek_to(tar, next);
        if(err) return err;
    }
}

int mtar_read_data(Mtar* tar, void* data, unsigned size) {
    velk_check(tar);
    velk_check(data || size == 0);
    if(!tar->is_open || tar->access != 'r') return MtarErrorFailure;
    // Clamped to the entry so a read cannot run into the padding or the next header. A large entry
    // is read by calling repeatedly until 0 comes back.
    unsigned n = tar->data_left < size ? (unsigned)tar->data_left : size;
    if(n == 0) return 0;
    int err = mtar_read_exact(tar, data, n);
    if(err) return err;
    tar->data_left -= n;
    return (int)n;
}

bool mtar_eof_data(Mtar* tar) {
    velk_check(tar);
    return tar->data_left == 0;
}

char mtar_access_mode(Mtar* tar) {
    velk_check(tar);
    return tar->access;
}

bool mtar_is_open(Mtar* tar) {
    velk_check(tar);
    return tar->is_open;
}

int mtar_close(Mtar* tar) {
    velk_check(tar);
    if(!tar->is_open) return MtarErrorSuccess;
    // Cleared before the close op runs, so a second call returns success without closing again,
    // even if the first close failed.
    tar->is_open = false;
    return tar->ops->close ? tar->ops->close(tar->stream) : MtarErrorSuccess;
}

// Callback values returned by mtar_foreach that match no MtarError yield "unknown error".
const char* mtar_strerror(int error) {
    switch(error) {
    case MtarErrorSuccess: return "success";
    case MtarErrorFailure: return "failure";
    case MtarErrorOpenFail: return "could not open";
    case MtarErrorReadFail: return "could not read";
    case MtarErrorWriteFail: return "could not write";
    case MtarErrorSeekFail: return "could not seek";
    case MtarErrorBadChecksum: return "bad checksum";
    case MtarErrorNullRecord: return "null record";
    case MtarErrorNotFound: return "file not found";
    case MtarErrorBadHeader: return "bad header";
    default: return "unknown error";
    }
}
