/*
 * Edits path text in place inside a VelkString. Cleaning comes before splitting or joining, so a
 * trailing slash is neither taken for the last separator nor doubled. Concatenation reuses the
 * append step on a temporary string.
 */
#include <lib/toolbox/path.h>

#include <core/check.h>

#define PATH_BLANKS " \n\r\t"

void path_cleanup(VelkString* path) {
    velk_check(path);
    velk_string_trim(path, PATH_BLANKS);
    // Stopping at one character keeps the root: "//" shrinks to "/", not to an empty string.
    while(velk_string_size(path) > 1 && velk_string_get_char(path, velk_string_size(path) - 1) == '/') {
        velk_string_left(path, velk_string_size(path) - 1);
    }
}

void path_extract_dirname(const char* path, VelkString* dirname) {
    velk_check(path);
    velk_check(dirname);
    velk_string_set_str(dirname, path);
    path_cleanup(dirname);
    size_t slash = velk_string_search_rchar(dirname, '/', 0);
    if(slash != VELK_STRING_FAILURE) velk_string_left(dirname, slash);
}

void path_append(VelkString* path, const char* suffix) {
    velk_check(path);
    velk_check(suffix);
    path_cleanup(path);
    VelkString* element = velk_string_alloc_set_str(suffix);
    velk_string_trim(element, PATH_BLANKS);
    velk_string_trim(element, "/");
    // The root already ends in the separator and an empty path needs none: "/" with "a" gives
    // "/a", "" with "a" gives "a".
    if(velk_string_cmp_str(path, "/") == 0) {
        velk_string_cat(path, element);
    } else if(velk_string_empty(path)) {
        velk_string_set(path, element);
    } else {
        velk_string_cat_printf(path, "/%s", velk_string_get_cstr(element));
    }
    velk_string_free(element);
}

void path_concat(const char* path, const char* suffix, VelkString* out_path) {
    velk_check(path);
    velk_check(suffix);
    velk_check(out_path);
    // `path` may be out_path's own text: copy before changing it.
    VelkString* joined = velk_string_alloc_set_str(path);
    path_append(joined, suffix);
    velk_string_set(out_path, joined);
    velk_string_free(joined);
}
