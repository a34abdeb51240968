// First-fit heap over the hardware layer's memory region 0.
//
// Every block, free or allocated, starts with an 8-byte header: the offset of the next free block
// (from the heap's aligned start; kNull while allocated) and the block's total size, whose top bit
// marks an allocated block. Offsets instead of pointers keep the header at 8 bytes on any host.
#include <core/memmgr_heap.h>

#include <core/check.h>
#include <core/hooks.h>
#include <port/kernel.h>

#include <string.h>

namespace {

struct BlockLink {
    uint32_t next; // offset of the next free block in address order; kNull while allocated
    uint32_t size; // total size with the header; top bit set while allocated
};
// velk_realloc subtracts the same constant to find a block's payload, so struct and constant must
// agree.
static_assert(sizeof(BlockLink) == MEMMGR_HEAP_BLOCK_HEADER_SIZE, "block header size");

// Also ends the free list: pxEnd holds it as next, and block_at turns it into nullptr.
constexpr uint32_t kNull = 0xFFFFFFFFu;
constexpr uint32_t kBlockAllocatedBit = 0x80000000u;
constexpr size_t kAlignment = 8;
constexpr size_t kHeaderSize = MEMMGR_HEAP_BLOCK_HEADER_SIZE;
// A remainder must be larger than this 16 to be split off; with sizes in steps of 8, the smallest
// is 24.
constexpr size_t kMinimumBlockSize = 2 * kHeaderSize;

const VelkMemoryRegion* heap_region = nullptr;
// Non-null also means that the heap is initialised.
uint8_t* heap_base = nullptr; // region start aligned to 8
size_t heap_span = 0;         // bytes from heap_base to the end of the region
// Head of the free list, kept outside the region, so it has no valid offset. pxEnd, the tail, lies
// in the region's last bytes with size 0.
BlockLink xStart;
BlockLink* pxEnd = nullptr;
// Counts whole blocks, headers included.
size_t xFreeBytesRemaining = 0;
size_t xMinimumEverFreeBytesRemaining = 0;

// Per-thread accounting: thread id -> (block address -> charged size).
struct TraceEntry {
    void* address;
    size_t size;
};
// Entries is an array on this same heap; it is NULL with capacity 0 until the thread's first
// traced allocation.
struct ThreadTrace {
    void* thread_id;
    TraceEntry* entries;
    size_t count;
    size_t capacity;
    ThreadTrace* next;
};
ThreadTrace* memmgr_heap_thread_dict = nullptr;
// While nonzero, allocations and frees are not recorded. This keeps the tables' own memory out of
// the accounts and stops trace_on_alloc from recursing through pvPortMalloc.
uint32_t memmgr_heap_thread_trace_depth = 0;

BlockLink* block_at(uint32_t offset) {
    return offset == kNull ? nullptr : reinterpret_cast<BlockLink*>(heap_base + offset);
}
uint32_t offset_of(const BlockLink* block) {
    return uint32_t(reinterpret_cast<const uint8_t*>(block) - heap_base);
}

// Start 0x1004 with size 0x1000 aligns to 0x1008 and leaves 0xFFC bytes. pxEnd then lands at
// 0x1FF8, and the single free block gets 0xFF0 bytes.
void heap_init(void) {
    heap_region = velk_core_hooks()->memory_get_region(0);
    if(!heap_region) velk_crash("No heap region");
    uintptr_t start = uintptr_t(heap_region->start);
    size_t size = heap_region->size_bytes;
    uintptr_t aligned = (start + kAlignment - 1) & ~uintptr_t(kAlignment - 1);
    size -= aligned - start;
    velk_assert(size < kBlockAllocatedBit && size > 4 * kHeaderSize);
    heap_base = reinterpret_cast<uint8_t*>(aligned);
    heap_span = size;
    uintptr_t end = (aligned + size - kHeaderSize) & ~uintptr_t(kAlignment - 1);
    pxEnd = reinterpret_cast<BlockLink*>(end);
    pxEnd->next = kNull;
    pxEnd->size = 0;
    BlockLink* first = reinterpret_cast<BlockLink*>(aligned);
    first->size = uint32_t(end - aligned);
    first->next = offset_of(pxEnd);
    xStart.next = offset_of(first);
    xStart.size = 0;
    xFreeBytesRemaining = first->size;
    xMinimumEverFreeBytesRemaining = first->size;
    memmgr_heap_thread_dict = nullptr;
}

void heap_init_if_needed(void) {
    if(heap_base) return;
    kern_scheduler_suspend();
    // Tested again because another thread may have initialised the heap before the scheduler was
    // suspended.
    if(!heap_base) heap_init();
    kern_scheduler_resume();
}

// Inserts a free block in address order, merging it with its free neighbours (never with pxEnd).
void heap_insert_free_block(BlockLink* block) {
    uint32_t block_offset = offset_of(block);
    // The walk stops at the last free block below the new one; pxEnd has the highest offset, so it
    // ends there at the latest.
    BlockLink* it = &xStart;
    while(it->next < block_offset) it = block_at(it->next);
    // xStart is left out because it lies outside the region and borders no block.
    if(it != &xStart && reinterpret_cast<uint8_t*>(it) + it->size == reinterpret_cast<uint8_t*>(block)) {
        it->size += block->size;
        block = it;
    }
    BlockLink* following = block_at(it->next);
    // With free blocks at 0x00 (size 0x20) and 0x30 (size 0x40), freeing 0x20 (size 0x10) leaves
    // one block at 0x00 of size 0x70.
    if(reinterpret_cast<uint8_t*>(block) + block->size == reinterpret_cast<uint8_t*>(following) &&
       following != pxEnd) {
        block->size += following->size;
        block->next = following->next;
    } else {
        block->next = it->next;
    }
    // After a merge with the predecessor, block is that predecessor, and linking it would make it
    // point to itself.
    if(it != block) it->next = offset_of(block);
}

ThreadTrace* trace_find(void* thread_id) {
    for(ThreadTrace* t = memmgr_heap_thread_dict; t; t = t->next)
        if(t->thread_id == thread_id) return t;
    return nullptr;
}

// Called by pvPortMalloc with the scheduler suspended, after the block has left the free list, so
// the nested allocation for a larger table finds a consistent heap.
void trace_on_alloc(void* address, size_t size) {
    void* id = kern_task_current();
    if(!id || memmgr_heap_thread_trace_depth) return;
    memmgr_heap_thread_trace_depth++;
    if(ThreadTrace* t = trace_find(id)) {
        if(t->count == t->capacity) {
            // Grows 16, 32, 64 and so on. The first time there is no old table, and vPortFree
            // ignores the NULL.
            size_t capacity = t->capacity ? t->capacity * 2 : 16;
            auto* entries = static_cast<TraceEntry*>(pvPortMalloc(capacity * sizeof(TraceEntry)));
            if(t->count) memcpy(entries, t->entries, t->count * sizeof(TraceEntry));
            vPortFree(t->entries);
            t->entries = entries;
            t->capacity = capacity;
        }
        t->entries[t->count++] = TraceEntry{address, size};
    }
    memmgr_heap_thread_trace_depth--;
}

// Looks only in the current thread's table, so a block freed by another thread keeps its entry
// with the thread that allocated it.
void trace_on_free(void* address) {
    void* id = kern_task_current();
    if(!id || memmgr_heap_thread_trace_depth) return;
    memmgr_heap_thread_trace_depth++;
    if(ThreadTrace* t = trace_find(id)) {
        for(size_t i = 0; i < t->count; i++)
            if(t->entries[i].address == address) {
                // The last entry fills the gap, as order has no meaning here.
                t->entries[i] = t->entries[--t->count];
                break;
            }
    }
    memmgr_heap_thread_trace_depth--;
}

} // namespace

extern "C" {

void* pvPortMalloc(size_t size) {
    if(kern_in_isr()) velk_crash("memmgt in ISR");
    heap_init_if_needed();

    void* result = nullptr;
    kern_scheduler_suspend();
    if(size != 0 && size < kBlockAllocatedBit) {
        // Adds the header and rounds up to 8: a request of 13 takes 24 bytes, a request of 1 takes
        // 16. The limit above keeps the top bit free for the allocated mark.
        size_t wanted = (size + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1);
        if(wanted <= xFreeBytesRemaining) {
            BlockLink* previous = &xStart;
            BlockLink* block = block_at(xStart.next);
            while(block->size < wanted && block->next != kNull) {
                previous = block;
                block = block_at(block->next);
            }
            // Reaching pxEnd means that no single block is large enough, even though the free
            // total is.
            if(block != pxEnd) {
                previous->next = block->next;
                // For 40 wanted bytes, a block of 64 is split and leaves 24. A block of 56 would
                // leave only 16, so it is handed out whole and charged as 56.
                if(block->size - wanted > kMinimumBlockSize) {
                    auto* rest = reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(block) + wanted);
                    if((reinterpret_cast<uintptr_t>(rest) & (kAlignment - 1)) != 0) velk_crash("FreeRTOS Assert");
                    rest->size = uint32_t(block->size - wanted);
                    block->size = uint32_t(wanted);
                    heap_insert_free_block(rest);
                }
                xFreeBytesRemaining -= block->size;
                if(xFreeBytesRemaining < xMinimumEverFreeBytesRemaining)
                    xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
                // Read before the allocated bit is set, which would distort the size.
                size_t charged = block->size;
                block->size |= kBlockAllocatedBit;
                block->next = kNull;
                result = reinterpret_cast<uint8_t*>(block) + kHeaderSize;
                trace_on_alloc(result, charged);
            }
        }
    }
    kern_scheduler_resume();

    if((reinterpret_cast<uintptr_t>(result) & (kAlignment - 1)) != 0) velk_crash("FreeRTOS Assert");
    // A failure leaves result null, which passes the alignment test and stops the system here,
    // after the scheduler has resumed.
    if(!result) velk_crash(size == 0 ? "malloc(0)" : "out of memory");
    memset(result, 0, size);
    return result;
}

void vPortFree(void* ptr) {
    if(kern_in_isr()) velk_crash("memmgt in ISR");
    if(!ptr) return;
    auto* block = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(ptr) - kHeaderSize);
    // An allocated block has the top bit set and next at kNull. Freeing clears the bit, so freeing
    // again stops here as long as the header has not been reused.
    if(!(block->size & kBlockAllocatedBit) || block->next != kNull) velk_crash("FreeRTOS Assert");
    block->size &= ~kBlockAllocatedBit;

    kern_scheduler_suspend();
    uint8_t* at = static_cast<uint8_t*>(ptr);
    velk_assert(at >= heap_base + kHeaderSize && at < heap_base + heap_span);
    velk_assert(block->size > 7);
    velk_assert(block->size - kHeaderSize < heap_span);
    xFreeBytesRemaining += block->size;
    trace_on_free(ptr);
    // Must precede the insertion: merging with the block behind would enlarge block->size, and the
    // clearing would run into that neighbour.
    memset(ptr, 0, block->size - kHeaderSize);
    heap_insert_free_block(block);
    kern_scheduler_resume();
}

// Gives the raw region size without initialising the heap. Alignment and pxEnd take their share,
// so even an empty heap has less than this free.
size_t xPortGetTotalHeapSize(void) {
    const VelkMemoryRegion* region = heap_region ? heap_region : velk_core_hooks()->memory_get_region(0);
    return region ? region->size_bytes : 0;
}

size_t xPortGetFreeHeapSize(void) {
    heap_init_if_needed();
    return xFreeBytesRemaining;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    heap_init_if_needed();
    return xMinimumEverFreeBytesRemaining;
}

// Includes the header: for a request of 13 this gives 24, of which 16 are usable.
size_t memmgr_heap_get_block_size(const void* ptr) {
    velk_check(ptr);
    auto* block = reinterpret_cast<const BlockLink*>(static_cast<const uint8_t*>(ptr) - kHeaderSize);
    velk_check((block->size & kBlockAllocatedBit) && block->next == kNull);
    return block->size & ~kBlockAllocatedBit;
}

// Also counts the header, so the largest request that fits is 8 bytes smaller; 0 means that no
// block is free.
size_t memmgr_heap_get_max_free_block(void) {
    heap_init_if_needed();
    size_t largest = 0;
    kern_scheduler_suspend();
    for(BlockLink* b = block_at(xStart.next); b && b != pxEnd; b = block_at(b->next))
        if(b->size > largest) largest = b->size;
    kern_scheduler_resume();
    return largest;
}

void memmgr_heap_enable_thread_trace(void* thread_id) {
    // Has to come first, because heap_init clears the list of traced threads.
    heap_init_if_needed();
    kern_scheduler_suspend();
    memmgr_heap_thread_trace_depth++;
    // A thread can be traced only once at a time.
    velk_check(trace_find(thread_id) == nullptr);
    auto* t = static_cast<ThreadTrace*>(pvPortMalloc(sizeof(ThreadTrace)));
    t->thread_id = thread_id;
    t->next = memmgr_heap_thread_dict;
    memmgr_heap_thread_dict = t;
    memmgr_heap_thread_trace_depth--;
    kern_scheduler_resume();
}

// The thread must be traced. Its blocks stay allocated; only the record and its table are freed.
void memmgr_heap_disable_thread_trace(void* thread_id) {
    kern_scheduler_suspend();
    memmgr_heap_thread_trace_depth++;
    ThreadTrace** link = &memmgr_heap_thread_dict;
    while(*link && (*link)->thread_id != thread_id) link = &(*link)->next;
    ThreadTrace* t = *link;
    velk_check(t != nullptr);
    *link = t->next;
    vPortFree(t->entries);
    vPortFree(t);
    memmgr_heap_thread_trace_depth--;
    kern_scheduler_resume();
}

// Returns size_t(-1) for a thread that is not traced, to tell it from one that holds nothing (0).
// The sum includes headers.
size_t memmgr_heap_get_thread_memory(void* thread_id) {
    size_t total = size_t(-1);
    kern_scheduler_suspend();
    memmgr_heap_thread_trace_depth++;
    if(ThreadTrace* t = trace_find(thread_id)) {
        total = 0;
        for(size_t i = 0; i < t->count; i++) {
            auto* block = reinterpret_cast<const BlockLink*>(static_cast<uint8_t*>(t->entries[i].address) - kHeaderSize);
            // Skips entries whose block now reads as free, such as one released by another thread.
            if((block->size & kBlockAllocatedBit) && block->next == kNull) total += t->entries[i].size;
        }
    }
    memmgr_heap_thread_trace_depth--;
    kern_scheduler_resume();
    return total;
}

} // extern "C"
