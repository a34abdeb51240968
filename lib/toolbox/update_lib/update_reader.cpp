/*
 * Gives the update parsers one way to read bytes, whatever holds them. The public calls check the
 * reader and forward to its function pointers with its context; the memory functions are one such
 * set, working on an UpdateMemoryReader that holds the position between calls. The checksum uses
 * only the public calls, so it works over either kind of source, and it leaves the position where
 * its last read ended.
 */
#include <lib/toolbox/update_lib/update_reader.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <lib/toolbox/crc32_calc.h>
#include <string.h>

#define UPDATE_READER_CRC_BLOCK 512

static size_t memory_read(void* context, void* buffer, size_t size) {
    // The position never passes the size, since seeks beyond it are refused and reads are cut
    // here, so this subtraction cannot wrap. With size 10 and position 8, a read of 4 returns 2.
    UpdateMemoryReader* m = (UpdateMemoryReader*)context;
    size_t left = m->size - m->position;
    if(size > left) size = left;
    memcpy(buffer, m->data + m->position, size);
    m->position += size;
    return size;
}

static bool memory_seek(void* context, uint64_t offset) {
    UpdateMemoryReader* m = (UpdateMemoryReader*)context;
    // Compared in 64 bits before the cast narrows it; an offset equal to the size is accepted, and
    // the next read returns 0.
    if(offset > m->size) return false;
    m->position = (size_t)offset;
    return true;
}

static uint64_t memory_tell(void* context) {
    return ((UpdateMemoryReader*)context)->position;
}

static uint64_t memory_size(void* context) {
    return ((UpdateMemoryReader*)context)->size;
}

void update_reader_init_memory(UpdateReader* reader, UpdateMemoryReader* state, const void* data, size_t size) {
    velk_check(reader);
    velk_check(state);
    velk_check(data || size == 0);
    state->data = (const uint8_t*)data;
    state->size = size;
    state->position = 0;
    reader->read = memory_read;
    reader->seek = memory_seek;
    reader->tell = memory_tell;
    reader->size = memory_size;
    reader->context = state;
}

size_t update_reader_read(const UpdateReader* reader, void* buffer, size_t size) {
    velk_check(reader);
    if(size == 0) return 0;
    return reader->read(reader->context, buffer, size);
}

bool update_reader_seek(const UpdateReader* reader, uint64_t offset) {
    velk_check(reader);
    return reader->seek(reader->context, offset);
}

uint64_t update_reader_tell(const UpdateReader* reader) {
    velk_check(reader);
    return reader->tell(reader->context);
}

uint64_t update_reader_size(const UpdateReader* reader) {
    velk_check(reader);
    return reader->size(reader->context);
}

uint32_t update_reader_crc32(const UpdateReader* reader, UpdateReaderProgressCb progress_cb, void* context) {
    velk_check(reader);
    uint32_t crc = 0;
    if(!update_reader_seek(reader, 0)) return crc;

    uint8_t* buffer = (uint8_t*)velk_malloc(UPDATE_READER_CRC_BLOCK);
    const uint64_t size = update_reader_size(reader);
    uint64_t position = 0;
    while(position < size) {
        size_t got = update_reader_read(reader, buffer, UPDATE_READER_CRC_BLOCK);
        // Ends the walk when the source delivers less than its reported size; otherwise the loop
        // would never finish.
        if(got == 0) break;
        position += got;
        // For 1300 bytes the callback gets 39 and 78; the last 276 bytes bring no call.
        if(progress_cb && (position % UPDATE_READER_CRC_BLOCK) == 0) {
            progress_cb((uint8_t)((position * 100) / size), context);
        }
        crc = crc32_calc_buffer(crc, buffer, got);
    }
    velk_free(buffer);
    return crc;
}
