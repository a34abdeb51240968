// Tar archive reader: ustar headers with checksum check and the walk over entries, through
// caller-supplied I/O callbacks. GNU long names ('L', 'K'), pax extended headers ('x': path,
// linkpath, size), the ustar name prefix and base-256 numbers are understood, so archives in the
// ustar, gnu and pax formats read back with their full names.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MtarErrorSuccess = 0,
    MtarErrorFailure = -1,
    MtarErrorOpenFail = -2,
    MtarErrorReadFail = -3,
    MtarErrorWriteFail = -4,
    MtarErrorSeekFail = -5,
    MtarErrorBadChecksum = -6,
    MtarErrorNullRecord = -7,
    MtarErrorNotFound = -8,
    MtarErrorBadHeader = -9, // a malformed field, or a name longer than MTAR_NAME_MAX - 1
} MtarError;

#define MTAR_BLOCK_SIZE 512
#define MTAR_NAME_MAX 512
// Largest pax extended header or GNU long name read into memory.
#define MTAR_META_MAX 65536

#define MTAR_TYPE_REG '0'
#define MTAR_TYPE_LINK '1'
#define MTAR_TYPE_SYMLINK '2'
#define MTAR_TYPE_CHR '3'
#define MTAR_TYPE_BLK '4'
#define MTAR_TYPE_DIR '5'
#define MTAR_TYPE_FIFO '6'

// Each returns the byte count of a complete transfer (read, write) or 0 (seek, close), and a
// negative MtarError otherwise. Seek positions are absolute.
typedef struct {
    int (*read)(void* stream, void* data, unsigned size);
    int (*write)(void* stream, const void* data, unsigned size);
    int (*seek)(void* stream, uint32_t position);
    int (*close)(void* stream);
} MtarOps;

typedef struct {
    char name[MTAR_NAME_MAX];
    char linkname[MTAR_NAME_MAX];
    uint32_t mode;
    uint32_t owner;
    uint32_t group;
    uint64_t size;
    uint64_t mtime;
    char type; // '0' regular file ('\0' of old archives is reported as '0'), '5' directory...
} MtarHeader;

typedef struct Mtar Mtar;

// Called for every entry; any value but 0 ends the walk with that value.
typedef int (*MtarForeachCb)(Mtar* tar, const MtarHeader* header, void* context);

struct Mtar {
    const MtarOps* ops;
    void* stream;
    char access; // 'r' or 'w'
    bool is_open;
    uint64_t position; // in the stream
    uint64_t data_left; // of the current entry
    MtarHeader header;
};

// Takes the stream; mtar_close closes it through the ops.
void mtar_init(Mtar* tar, char access, const MtarOps* ops, void* stream);

// Rewinds and calls `cb` for every entry up to the first all-zero header block. Data the
// callback leaves unread is skipped. MtarErrorSuccess at the end of the archive, else an error
// (a stream that ends before the zero block is a read error) or the callback's value.
int mtar_foreach(Mtar* tar, MtarForeachCb cb, void* context);

// Inside the callback: reads up to `size` bytes of the current entry's data. Returns the count
// (0 when the data is used up) or a negative MtarError.
int mtar_read_data(Mtar* tar, void* data, unsigned size);

// True when the current entry's data is used up.
bool mtar_eof_data(Mtar* tar);

char mtar_access_mode(Mtar* tar);
bool mtar_is_open(Mtar* tar);

// Closes the stream (once); returns the close callback's result.
int mtar_close(Mtar* tar);

const char* mtar_strerror(int error);

#ifdef __cplusplus
}
#endif
