#include <lib/toolbox/json_helper_i.h>

#include <applications/services/storage/storage.h>
#include <cjson/cJSON.h>
#include <core/check.h>
#include <core/memmgr.h>
#include <core/record.h>
#include <string.h>

static JsonConfigStatus json_config_write_file(JsonConfig* inst) {
    Storage* storage = (Storage*)velk_record_open("storage");
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if(storage_file_open(file, inst->file_path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        char* text = json_config_print(inst);
        size_t size = strlen(text);
        if(storage_file_write(file, text, size) == size) status = JsonConfigStatusOk;
        velk_free(text);
        // The text may still sit in the file system's buffer: it is on the card only once the
        // close has written it.
        if(!storage_file_close(file)) status = JsonConfigStatusError;
    }
    storage_file_free(file);
    velk_record_close("storage");
    return status;
}

JsonConfigStatus json_config_open(JsonConfig* inst, const char* file_path) {
    velk_check(inst);
    velk_check(file_path);
    velk_check(inst->file_path == NULL);
    json_config_file_writer = json_config_write_file;
    inst->file_path = velk_strdup(file_path);

    Storage* storage = (Storage*)velk_record_open("storage");
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    do {
        if(!storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) break;
        const uint64_t size = storage_file_size(file);
        if(size == 0) {
            status = json_config_parse(inst, NULL, 0);
            break;
        }
        // Card content must not exhaust the heap: a file too large to be a configuration is
        // treated as one that cannot be read.
        if(size > JSON_CONFIG_MAX_FILE_SIZE) break;
        // One byte more than the file: the heap's zero fill terminates the text.
        char* text = (char*)velk_malloc((size_t)size + 1);
        if(storage_file_read(file, text, (size_t)size) == size) {
            status = json_config_parse(inst, text, (size_t)size);
        }
        velk_free(text);
    } while(0);
    storage_file_free(file);
    velk_record_close("storage");
    return status;
}
