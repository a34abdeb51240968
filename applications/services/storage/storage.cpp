// The storage service thread "StorageSrv": builds the record, mounts the card's two volumes and
// serves requests one at a time until the power service announces a shutdown.
#include <applications/services/power/power_service/power.h>
#include <applications/services/storage/storage_i.h>
#include <applications/services/storage/storages/storage_ext_sdmmc.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/record.h>

#define TAG "Storage"

// Total space above this (513 MiB or more) means an old single-partition layout, not the backup.
#define STORAGE_BACKUP_SIZE_MAX 0x200FFFFFull
#define STORAGE_SYNC_DELAY_MS 1000

static void storage_power_event_callback(const void* message, void* context) {
    const PowerEvent* event = (const PowerEvent*)message;
    if(event->type == PowerEventShutdown) storage_common_shutdown((Storage*)context);
}

static void storage_mount_card(Storage* app) {
    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    FS_Error error = storage_ext_init_bsp();
    if(error != FSE_OK) {
        VELK_LOG_E(TAG, "Storage bsp init failed: %d", (int)error);
        return;
    }
    if(storage_ext_mount(bkp) != FSE_OK) {
        VELK_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp));
        return;
    }
    uint64_t total = 0;
    if(bkp->fs_api->common.fs_info(bkp, bkp->fs_api->storage.prefix(bkp), &total, NULL) != FSE_OK) {
        VELK_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(bkp));
        storage_ext_unmount(bkp);
        return;
    }
    if(total > STORAGE_BACKUP_SIZE_MAX) {
        VELK_LOG_E(TAG, "Backup partition is too big, probably old partition table, size: %lluMiB",
                   (unsigned long long)(total >> 20));
        storage_ext_unmount(bkp);
        return;
    }
    storage_set_read_only(bkp, true);
    if(storage_ext_mount(ext) != FSE_OK) VELK_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext));
}

Storage* storage_app_alloc(void) {
    Storage* app = (Storage*)velk_malloc(sizeof(Storage));
    app->message_queue = velk_message_queue_alloc(STORAGE_QUEUE_SIZE, sizeof(StorageMessage));
    app->shutdown_gate = velk_event_flag_alloc();
    velk_event_flag_set(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN);
    app->pubsub = velk_pubsub_alloc();
    app->path_aliased = velk_string_alloc();
    app->path_storage = velk_string_alloc();

    Power* power = (Power*)velk_record_open(RECORD_POWER);
    velk_pubsub_subscribe(power_get_pubsub(power), storage_power_event_callback, app);
    velk_record_close(RECORD_POWER);

    velk_string_reserve(app->path_aliased, STORAGE_PATH_RESERVE);
    velk_string_reserve(app->path_storage, STORAGE_PATH_RESERVE);
    for(size_t i = 0; i < ST_MAX; i++) storage_data_init(&app->storage[i]);

    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);
    storage_set_read_only(&app->storage[ST_BKP], false);
    storage_set_read_only(&app->storage[ST_EXT], false);
    storage_mount_card(app);
    return app;
}

extern "C" int32_t storage_srv(void* p) {
    (void)p;
    Storage* app = storage_app_alloc();
    velk_record_create(RECORD_STORAGE, app);
    StorageMessage message;
    bool sync_due = false;
    uint32_t sync_at = 0;
    for(;;) {
        velk_event_flag_wait(app->shutdown_gate, STORAGE_SHUTDOWN_GATE_OPEN, VelkFlagWaitAny | VelkFlagNoClear,
                             VelkWaitForever);
        // A changed volume with nothing left unsynced is marked clean a while later, so that a
        // power cut at rest needs no repair at the next mount, while a stream of changes pays for
        // it once per STORAGE_SYNC_DELAY_MS at most.
        uint32_t timeout = VelkWaitForever;
        if(storage_ext_needs_sync()) {
            uint32_t now = velk_get_tick();
            if(!sync_due) sync_at = now + STORAGE_SYNC_DELAY_MS;
            sync_due = true;
            timeout = (int32_t)(sync_at - now) > 0 ? sync_at - now : 0;
        } else {
            sync_due = false;
        }
        if(velk_message_queue_get(app->message_queue, &message, timeout) == VelkStatusOk) {
            storage_process_message(app, &message);
        } else {
            storage_ext_sync_volumes();
            sync_due = false;
        }
    }
    return 0;
}
