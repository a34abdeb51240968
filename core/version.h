// The build's version record, filled in at build time.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40u
#define VERSION_MAJOR 1u
#define VERSION_MINOR 1u

typedef struct {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;   // short commit hash, 8 lower-case hexadecimal digits
    const char* git_branch;
    const char* build_date; // YYYY-MM-DD
    const char* version;    // "r<commit count> (RAM)"
    uint8_t target;         // hardware target the image is built for
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
} Version;

// This build's record.
const Version* version_get(void);
// Each accessor returns this build's own value when given NULL.
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
