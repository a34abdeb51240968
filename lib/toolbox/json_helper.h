// JSON configuration files with boolean members, over cJSON. cJSON allocates from the core heap.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cJSON cJSON;

typedef enum : uint8_t {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct {
    char* file_path; // owned copy
    cJSON* root; // owned object tree
    bool write_pending; // the tree differs from the file
} JsonConfig;

// The largest configuration file json_config_open reads (the file is read whole into the heap).
#define JSON_CONFIG_MAX_FILE_SIZE 10240u
// The deepest nesting of arrays and objects json_helper_parse accepts: the parser recurses once
// per level, and the threads that read card files have small stacks.
#define JSON_HELPER_MAX_NESTING 32u

// Points cJSON's allocation at the core heap. Called by json_config_alloc; modules that use
// cJSON directly call it before their first parse.
void json_helper_init(void);

// cJSON's parse of `size` bytes, refusing (NULL) text nested deeper than JSON_HELPER_MAX_NESTING.
cJSON* json_helper_parse(const char* text, size_t size);

JsonConfig* json_config_alloc(void);

// Opens (creating when missing) and parses the file. Ok for a JSON object; Missing, with a new
// empty object and a write pending, for an empty file, unparsable text or a root that is not an
// object; Error when the file cannot be opened or read, or is larger than JSON_CONFIG_MAX_FILE_SIZE
// (only json_config_free may follow).
JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path);

// Takes the tree from text of `size` bytes, as json_config_open does with the file's contents.
JsonConfigStatus json_config_parse(JsonConfig* inst, const char* text, size_t size);

// Ok when `key` is a boolean member. Otherwise Missing, and with a default given, the default is
// written into the tree and into `*val`.
JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default);

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val);

// The tree as formatted JSON text, from the core heap (velk_free it).
char* json_config_print(JsonConfig* inst);

// Writes the tree back when a write is pending, then frees everything. Returns the write's
// status (Ok when nothing had to be written).
JsonConfigStatus json_config_free(JsonConfig* inst);

#ifdef __cplusplus
}
#endif
