// The core runtime on the processor: heap figures with the device's block headers.
#include "m33_test.h"

#include <core/memmgr.h>
#include <core/memmgr_heap.h>

M33_TEST(core_heap_figures) {
    size_t total = xPortGetTotalHeapSize();
    size_t before = xPortGetFreeHeapSize();
    void* p = velk_malloc(100);
    M33_EXPECT(p != nullptr);
    size_t charged = before - xPortGetFreeHeapSize();
    // 100 bytes rounded up to the 8-byte alignment, plus the 8-byte block header.
    M33_EXPECT(charged == 112);
    M33_EXPECT(memmgr_heap_get_block_size(p) >= 100);
    velk_free(p);
    M33_EXPECT(xPortGetFreeHeapSize() == before);
    M33_EXPECT(xPortGetMinimumEverFreeHeapSize() <= before - charged);
    M33_EXPECT(total > before);
}
