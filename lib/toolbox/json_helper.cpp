/*
 * Parses JSON text into a cJSON tree and keeps boolean settings in it. Reads and writes need a
 * root, which json_config_parse provides even for unusable text. Changes only set write_pending;
 * the tree is saved when the record is freed.
 */
#include <lib/toolbox/json_helper_i.h>

#include <cjson/cJSON.h>
#include <core/check.h>
#include <core/memmgr.h>

static void* json_helper_malloc(size_t size) {
    return velk_malloc(size);
}

static void json_helper_free(void* ptr) {
    velk_free(ptr);
}

void json_helper_init(void) {
    // The hooks must be in place before cJSON allocates anything, so that memory is freed by the
    // heap it came from.
    static bool initialised = false;
    if(initialised) return;
    cJSON_Hooks hooks = {json_helper_malloc, json_helper_free};
    cJSON_InitHooks(&hooks);
    initialised = true;
}

// The deepest nesting of arrays and objects in the text, brackets inside strings not counted.
static size_t json_helper_nesting(const char* text, size_t size) {
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for(size_t i = 0; i < size; i++) {
        const char c = text[i];
        if(in_string) {
            // Skips the escaped character, so \" does not end the string.
            if(c == '\\') i++;
            else if(c == '"') in_string = false;
        } else if(c == '"') {
            in_string = true;
        } else if(c == '[' || c == '{') {
            if(++depth > deepest) deepest = depth;
        } else if((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return deepest;
}

cJSON* json_helper_parse(const char* text, size_t size) {
    velk_check(text);
    json_helper_init();
    // Checked by a flat scan before parsing, because the parser itself would already recurse on
    // the deep text.
    if(json_helper_nesting(text, size) > JSON_HELPER_MAX_NESTING) return NULL;
    return cJSON_ParseWithLength(text, size);
}

JsonConfig* json_config_alloc(void) {
    json_helper_init();
    // Relies on the heap's zero fill: parsing deletes the old root, and opening requires a null
    // file_path.
    return (JsonConfig*)velk_malloc(sizeof(JsonConfig));
}

JsonConfigStatus json_config_parse(JsonConfig* inst, const char* text, size_t size) {
    velk_check(inst);
    velk_check(text || size == 0);
    cJSON_Delete(inst->root);
    inst->root = NULL;
    if(size > 0) {
        inst->root = json_helper_parse(text, size);
        // Only an object can hold the members: another root would lose what is added to it.
        if(inst->root && !cJSON_IsObject(inst->root)) {
            cJSON_Delete(inst->root);
            inst->root = NULL;
        }
    }
    if(inst->root) return JsonConfigStatusOk;
    inst->root = cJSON_CreateObject();
    inst->write_pending = true;
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_bool(JsonConfig* inst, const char* key, bool* val, const bool* val_default) {
    velk_check(inst);
    velk_check(inst->root);
    velk_check(key);
    velk_check(val);
    cJSON* item = cJSON_GetObjectItemCaseSensitive(inst->root, key);
    // A member of another type, such as the number 1, counts as missing, and a given default
    // replaces it.
    if(cJSON_IsBool(item)) {
        *val = cJSON_IsTrue(item);
        return JsonConfigStatusOk;
    }
    if(val_default) {
        json_config_write_bool(inst, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_write_bool(JsonConfig* inst, const char* key, bool val) {
    velk_check(inst);
    velk_check(inst->root);
    velk_check(key);
    // Every member of that name: a duplicate left behind would be what the next read finds.
    while(cJSON_GetObjectItemCaseSensitive(inst->root, key)) {
        cJSON_DeleteItemFromObjectCaseSensitive(inst->root, key);
    }
    cJSON_AddItemToObject(inst->root, key, cJSON_CreateBool(val));
    inst->write_pending = true;
    return JsonConfigStatusOk;
}

char* json_config_print(JsonConfig* inst) {
    velk_check(inst);
    velk_check(inst->root);
    char* text = cJSON_Print(inst->root);
    velk_check(text);
    return text;
}

// Null until json_config_open installs the file writer, which keeps storage calls out of this
// code.
JsonConfigStatus (*json_config_file_writer)(JsonConfig* inst) = NULL;

JsonConfigStatus json_config_free(JsonConfig* inst) {
    velk_check(inst);
    JsonConfigStatus status = JsonConfigStatusOk;
    // A record that never had a file (parsed from text) has nowhere to write to.
    if(inst->write_pending && inst->root && inst->file_path && json_config_file_writer) {
        // Must run before the frees below, since the writer uses both file_path and root. A failed
        // write is reported in the status, but the record is freed all the same.
        status = json_config_file_writer(inst);
    }
    velk_free(inst->file_path);
    cJSON_Delete(inst->root);
    velk_free(inst);
    return status;
}
