// Path string operations on VelkString.
#pragma once

#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Trims blanks, '\n', '\r' and '\t' from both ends, then trailing '/' (a lone "/" stays).
void path_cleanup(VelkString* path);

// The part before the last '/' of the cleaned-up path: /ext/a/b.txt gives /ext/a, /a gives "".
// A path without '/' is kept whole.
void path_extract_dirname(const char* path, VelkString* dirname);

// Appends `suffix` (trimmed of white space and '/') as one more path element.
void path_append(VelkString* path, const char* suffix);

// out_path = path + "/" + suffix, as path_append.
void path_concat(const char* path, const char* suffix, VelkString* out_path);

#ifdef __cplusplus
}
#endif
