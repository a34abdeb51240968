// The storage service's record, its storages and open-file registries, and the request messages
// of the storage API.
#pragma once

#include <core/api_lock.h>
#include <applications/services/storage/filesystem_api_internal.h>
#include <applications/services/storage/storage.h>
#include <core/event_flag.h>
#include <core/message_queue.h>
#include <core/thread.h>

#define STORAGE_QUEUE_SIZE 8
#define STORAGE_PATH_RESERVE 256
#define STORAGE_SHUTDOWN_GATE_OPEN 1u

typedef enum {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

struct SDInfo {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; // sectors per cluster
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
};

// One open handle of a storage.
typedef struct StorageFile {
    struct StorageFile* next;
    uint32_t id; // the handle's file_id
    File* file;
    void* file_data; // the backend's object
    VelkString* path; // resolved path as opened
    FS_AccessMode access_mode; // 0 for a directory
    VelkThreadId owner; // the thread that opened it
} StorageFile;

typedef struct {
    const FS_Api* fs_api;
    void* data;
    StorageStatus status;
    StorageFile* files; // newest first
    uint32_t timestamp; // RTC seconds of the last change or probe
    bool read_only;
} StorageData;

struct Storage {
    VelkMessageQueue* message_queue;
    VelkEventFlag* shutdown_gate;
    StorageData storage[ST_MAX];
    VelkPubSub* pubsub;
    VelkString* path_aliased;
    VelkString* path_storage;
};

typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
    StorageCommandCommonShutdown = 28,
} StorageCommand;

typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    VelkThreadId thread_id;
    bool conflict_held_by_caller; // answer: only the calling thread's own handles are in the way
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    VelkThreadId thread_id;
    bool conflict_held_by_caller; // answer, as for a file open
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    VelkThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    VelkThreadId thread_id;
} SADataCStat;

typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    VelkThreadId thread_id;
} SADataCFSInfo;

typedef struct {
    VelkString* path;
    VelkThreadId thread_id;
} SADataCResolvePath;

typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    VelkThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    uint32_t id;
} SADataError;

typedef struct {
    const char* path;
    VelkThreadId thread_id;
} SADataPath;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    SDInfo* info;
    VelkThreadId thread_id;
} SAInfo;

typedef struct {
    bool readonly;
} SAReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataError error;
    SADataPath path;
    SADataFile file;
    SAInfo sdinfo;
    SAReadOnly readonly;
} SAData;

typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

typedef struct {
    VelkApiLock lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

// Service thread entry.
extern "C" int32_t storage_srv(void* p);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);

// Glue for the service and its backends.
void storage_data_init(StorageData* storage);
const char* storage_data_status_text(StorageData* storage);
void storage_set_read_only(StorageData* storage, bool read_only);
bool storage_is_read_only(StorageData* storage);
void storage_data_timestamp(StorageData* storage);
// The entry of `file` in this storage, or NULL.
StorageFile* storage_get_file(const File* file, StorageData* storage);
bool storage_has_file(const File* file, StorageData* storage);
// A new entry (newest first); sets the handle's file_id.
StorageFile* storage_file_add(
    StorageData* storage, File* file, const char* path, FS_AccessMode access_mode, VelkThreadId owner);
// Removes and frees the entry of `file`; false when it has none.
bool storage_file_remove(StorageData* storage, const File* file);
// Fatal check when the handle has no entry.
void storage_set_storage_file_data(const File* file, void* file_data, StorageData* storage);
void* storage_get_storage_file_data(const File* file, StorageData* storage);
// Sharing rule: true when `path` is open in a way that conflicts with `access_mode`.
bool storage_path_already_open(const char* path, FS_AccessMode access_mode, StorageData* storage);
// True when every handle in conflict with opening `path` in `access_mode` belongs to `thread`:
// that thread cannot close them while it waits, so a wait for them would never end.
bool storage_path_conflicts_owned_by(
    const char* path, FS_AccessMode access_mode, StorageData* storage, VelkThreadId thread);

// Path typing: ST_EXT, ST_BKP or ST_MAX.
StorageType storage_get_type_by_path(const char* path);
// The backend path of a resolved path, into app->path_storage.
const char* cstr_storage_path(Storage* app, StorageType type, const char* path);
// Rewrites "/data..." and "/assets..." for the application of `thread_id`.
void storage_process_alias(Storage* app, VelkString* path, VelkThreadId thread_id, bool create_folders);
