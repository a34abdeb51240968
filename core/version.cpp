/*
 * Keeps one constant record built from compile-time macros and exposes it through C accessors. A
 * caller may pass a record of its own, and the string and target accessors then read that one
 * instead of this build's.
 */
#include <core/version.h>

#include <core/version_info.h>

// The initialisers are positional, so their order must follow the fields of Version.
static const Version version = {
    VERSION_MAGIC,
    VERSION_MAJOR,
    VERSION_MINOR,
    MORVANE_VERSION_GIT_HASH,
    MORVANE_VERSION_GIT_BRANCH,
    MORVANE_VERSION_BUILD_DATE,
    MORVANE_VERSION_TEXT,
    MORVANE_VERSION_TARGET,
    MORVANE_VERSION_DIRTY,
    MORVANE_VERSION_FIRMWARE_ORIGIN,
    MORVANE_VERSION_GIT_ORIGIN,
};

extern "C" {

// Points at static storage, so the caller must not free it.
const Version* version_get(void) { return &version; }
const char* version_get_githash(const Version* v) { return (v ? v : &version)->git_hash; }
const char* version_get_gitbranch(const Version* v) { return (v ? v : &version)->git_branch; }
// Version has no branch number field, so the answer is the same constant for any record.
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}
const char* version_get_builddate(const Version* v) { return (v ? v : &version)->build_date; }
const char* version_get_version(const Version* v) { return (v ? v : &version)->version; }
uint8_t version_get_target(const Version* v) { return (v ? v : &version)->target; }
bool version_get_dirty_flag(const Version* v) { return v ? v->build_is_dirty : false; }
const char* version_get_firmware_origin(const Version* v) { return (v ? v : &version)->firmware_origin; }
const char* version_get_git_origin(const Version* v) { return (v ? v : &version)->git_origin; }

} // extern "C"
