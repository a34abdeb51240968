/*
 * Maps names to published objects in a linked list guarded by one mutex. Whoever comes first, the
 * publisher or a client waiting in open, creates the entry for a name. Create stores the object
 * and then sets the entry's ready flag; open waits on that flag outside the mutex, then takes the
 * mutex to count itself as a holder. The registry must be initialised before the calls that use
 * names.
 */
#include <core/record.h>

#include <core/check.h>
#include <core/event_flag.h>
#include <core/kernel.h>
#include <core/memmgr.h>
#include <core/mutex.h>
#include <core/thread.h>

#include <string.h>

namespace {

constexpr uint32_t kRecordFlagReady = 1u << 0;

struct VelkRecordData {
    VelkThreadId owner;
    VelkEventFlag* flags;
    void* data;
    uint16_t holders_count;
    uint16_t pending_count;
    uint16_t waiting_count;
};

// Entries are never removed, so a node's address stays valid for waiters outside the mutex.
struct VelkRecordNode {
    char* name;
    VelkRecordData data;
    VelkRecordNode* next;
};

struct VelkRecord {
    VelkMutex* mutex;
    VelkRecordNode* records;
};

// Stays NULL until velk_record_init has run; the public calls that touch the list check it first.
VelkRecord* velk_record = NULL;

void record_lock(void) { velk_check(velk_mutex_acquire(velk_record->mutex, VelkWaitForever) == VelkStatusOk); }
void record_unlock(void) { velk_check(velk_mutex_release(velk_record->mutex) == VelkStatusOk); }

VelkRecordData* velk_record_data_find(const char* name) {
    for(VelkRecordNode* node = velk_record->records; node; node = node->next)
        if(strcmp(node->name, name) == 0) return &node->data;
    return NULL;
}

// The caller must hold the lock, otherwise two threads could both miss the name and add it twice.
// A fresh node's owner, data and counters are not set here, so they rely on velk_malloc returning
// zeroed memory.
VelkRecordData* velk_record_data_get_or_create(const char* name) {
    VelkRecordData* data = velk_record_data_find(name);
    if(data) return data;
    auto* node = static_cast<VelkRecordNode*>(velk_malloc(sizeof(VelkRecordNode)));
    node->name = velk_strdup(name);
    node->data.flags = velk_event_flag_alloc();
    node->next = velk_record->records;
    velk_record->records = node;
    return &node->data;
}

bool velk_record_data_wait_for_ready(VelkRecordData* data, uint32_t timeout) {
    // NoClear leaves the flag set, so one publish wakes the present waiters and also lets later
    // opens pass at once.
    uint32_t result = velk_event_flag_wait(data->flags, kRecordFlagReady, VelkFlagWaitAny | VelkFlagNoClear, timeout);
    if(result & VelkFlagError) {
        // An endless wait has no valid reason to fail. For other timeouts only the matching error
        // is accepted: ErrorResource for 0, ErrorTimeout otherwise.
        if(timeout == VelkWaitForever) velk_crash(NULL);
        if(timeout == 0)
            velk_check(result == uint32_t(VelkStatusErrorResource));
        else
            velk_check(result == uint32_t(VelkStatusErrorTimeout));
        return false;
    }
    return (result & kRecordFlagReady) != 0;
}

} // namespace

extern "C" {

void velk_record_init(void) {
    auto* record = static_cast<VelkRecord*>(velk_malloc(sizeof(VelkRecord)));
    record->mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    record->records = NULL;
    velk_record = record;
}

void velk_record_create(const char* name, void* data) {
    velk_check(velk_record);
    velk_check(name && data);
    record_lock();
    VelkRecordData* entry = velk_record_data_get_or_create(name);
    // The entry may already exist because a client is waiting for it, but then it has no owner or
    // data. A second publish under the name fails here.
    velk_check(entry->owner == NULL && entry->data == NULL && entry->pending_count == 0);
    entry->owner = velk_thread_get_current_id();
    entry->data = data;
    velk_event_flag_set(entry->flags, kRecordFlagReady);
    record_unlock();
}

void* velk_record_open(const char* name) { return velk_record_open_ex(name, VelkWaitForever); }

void* velk_record_open_ex(const char* name, uint32_t timeout) {
    velk_check(velk_record);
    velk_check(name);
    // Taken before the first lock, so time spent waiting for the mutex counts against the timeout.
    uint32_t start = velk_get_tick();

    record_lock();
    VelkRecordData* entry = velk_record_data_get_or_create(name);
    velk_check(entry->waiting_count < UINT16_MAX);
    entry->waiting_count++;
    // Unlocked before waiting, because the publisher needs the same mutex to set the flag.
    record_unlock();

    void* result = NULL;
    for(;;) {
        uint32_t remaining = velk_record_calc_ready_timeout(start, timeout);
        if(!velk_record_data_wait_for_ready(entry, remaining)) break;
        record_lock();
        if(entry->data) {
            velk_check(entry->holders_count < UINT16_MAX);
            entry->holders_count++;
            result = entry->data;
        }
        record_unlock();
        if(result) break;
    }

    record_lock();
    if(entry->waiting_count == 0) velk_crash("Waiting count mismatch");
    entry->waiting_count--;
    record_unlock();
    return result;
}

void velk_record_close(const char* name) {
    velk_check(velk_record);
    velk_check(name);
    record_lock();
    VelkRecordData* entry = velk_record_data_find(name);
    velk_check(entry);
    if(entry->holders_count == 0) velk_crash("Closed more times than opened");
    entry->holders_count--;
    record_unlock();
}

uint32_t velk_record_calc_ready_timeout(uint32_t start_ticks, uint32_t timeout) {
    if(timeout == VelkWaitForever) return VelkWaitForever;
    // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
    // give 32 elapsed, so a timeout of 100 leaves 68.
    uint32_t elapsed = velk_get_tick() - start_ticks;
    return elapsed < timeout ? timeout - elapsed : 0;
}

bool velk_record_exists(const char* name) {
    velk_check(velk_record);
    velk_check(name);
    record_lock();
    VelkRecordData* entry = velk_record_data_find(name);
    // An entry without data was made by a waiting client and does not count as published.
    bool exists = entry && entry->data;
    record_unlock();
    return exists;
}

} // extern "C"
