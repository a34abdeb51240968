/*
 * Checks the heap's bookkeeping through exact sizes, its fatal errors, and the memory charged to
 * threads. The figures are charged sizes, not requested ones, so they depend on the block overhead
 * and rounding. Scenarios that go on after an allocation compare free memory or thread totals
 * before and after, while misuse is expected to end the child with a crash report.
 */
#include "tests/core/core_test.h"

using core_test::run;

TEST(CoreHeap, FiguresAndCoalescing) {
    auto r = run([] {
        SIM_CHECK_EQ(memmgr_get_total_heap(), 2066000);
        size_t free0 = memmgr_get_free_heap();
        void* one = velk_malloc(1);
        // The figures fit 8 bytes of overhead and rounding up to an aligned size: 1 + 8 gives 16,
        // 100 + 8 = 108 gives 112, and 40 + 8 is exactly 48.
        SIM_CHECK_EQ(free0 - memmgr_get_free_heap(), 16);
        SIM_CHECK_EQ(memmgr_heap_get_block_size(one), 16);
        void* hundred = velk_malloc(100);
        SIM_CHECK_EQ(memmgr_heap_get_block_size(hundred), 112);
        velk_free(one);
        velk_free(hundred);
        SIM_CHECK_EQ(memmgr_get_free_heap(), free0);

        // A, B, C; freeing B then A leaves one free block covering both.
        uint8_t* a = static_cast<uint8_t*>(velk_malloc(40));
        uint8_t* b = static_cast<uint8_t*>(velk_malloc(40));
        uint8_t* c = static_cast<uint8_t*>(velk_malloc(40));
        SIM_CHECK(b == a + 48 && c == b + 48);
        // Leaves a pattern that the later zero check would find if velk_malloc handed out old
        // content.
        memset(b, 0xAA, 40);
        // B goes first, so freeing A has to merge it with the free block behind it. C stays
        // allocated and keeps the pair apart from the rest of the heap.
        velk_free(b);
        velk_free(a);
        uint8_t* ab = static_cast<uint8_t*>(velk_malloc(88)); // 96 charged: exactly A and B
        SIM_CHECK_EQ(ab, a);
        bool zero = true;
        for(int i = 0; i < 88; i++) zero = zero && ab[i] == 0;
        SIM_CHECK(zero);
        velk_free(ab);
        velk_free(c);
        SIM_CHECK_EQ(memmgr_get_free_heap(), free0);
        // The minimum is a low-water mark: it keeps the moment when three 48-byte blocks were in
        // use, although all are free again.
        SIM_CHECK_LE(memmgr_get_minimum_free_heap(), free0 - 3 * 48);

        void* p = velk_malloc(10);
        SIM_CHECK_EQ(velk_realloc(p, 0), nullptr);
        SIM_CHECK_EQ(memmgr_get_free_heap(), free0);
        char* q = static_cast<char*>(velk_realloc(nullptr, 5));
        memcpy(q, "abcd", 5);
        q = static_cast<char*>(velk_realloc(q, 300));
        SIM_CHECK(strcmp(q, "abcd") == 0 && q[299] == 0);
        velk_free(q);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreHeap, MisuseStopsTheSystem) {
    // Asking for all the free memory fails because the block overhead comes on top. The calloc
    // product is 2^64, which wraps to 0 in a 64-bit size_t.
    struct Case {
        const char* message;
        void (*fn)();
    } cases[] = {
        {"malloc(0)", [] { velk_malloc(0); }},
        {"out of memory", [] { velk_malloc(memmgr_get_free_heap()); }},
        {"out of memory", [] { velk_malloc(size_t(1) << 40); }},
        // A count and size whose product wraps around must not give a small block.
        {"out of memory", [] { velk_calloc(size_t(1) << 33, size_t(1) << 31); }},
        {"FreeRTOS Assert", [] {
             void* p = velk_malloc(8);
             velk_free(p);
             velk_free(p);
         }},
    };
    for(const Case& c : cases) {
        auto r = run(c.fn);
        EXPECT_CRASH(r, "Test", c.message);
    }
}

TEST(CoreHeap, ThreadAccounting) {
    auto r = run([] {
        VelkThreadId self = velk_thread_get_current_id();
        // The value size_t(-1) means "not traced", which keeps it distinct from a traced thread
        // that holds 0 bytes.
        SIM_CHECK_EQ(memmgr_heap_get_thread_memory(self), size_t(-1));
        memmgr_heap_enable_thread_trace(self);
        void* kept = velk_malloc(100);
        void* freed = velk_malloc(30);
        velk_free(freed);
        SIM_CHECK_EQ(memmgr_heap_get_thread_memory(self), 112);
        velk_free(kept);
        SIM_CHECK_EQ(memmgr_heap_get_thread_memory(self), 0);
        memmgr_heap_disable_thread_trace(self);
        SIM_CHECK_EQ(memmgr_heap_get_thread_memory(self), size_t(-1));
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

// With tracking mode All, a thread that ends holding memory reports it at Error level.
TEST(CoreHeap, AllocationBalanceOfAnEndingThread) {
    auto r = run([] {
        // Set before the threads are created. The balance is the charged size, 112 for 100 bytes;
        // a balance of 0 is logged at Info, and a thread without a name appears as "Thread".
        hal_stub.heap_track_mode = VelkMemoryHeapTrackModeAll;
        VelkThread* leaky = velk_thread_alloc_ex("Leaky", 1024, [](void*) -> int32_t {
            velk_malloc(100);
            return 0;
        }, nullptr);
        VelkThread* clean = velk_thread_alloc_ex(nullptr, 1024, [](void*) -> int32_t {
            velk_free(velk_malloc(100));
            return 0;
        }, nullptr);
        velk_thread_start(leaky);
        velk_thread_join(leaky);
        velk_thread_start(clean);
        velk_thread_join(clean);
        SIM_CHECK_EQ(velk_thread_get_heap_size(leaky), 112);
        SIM_CHECK_EQ(velk_thread_get_heap_size(clean), 0);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(core_test::contains(r.output, "34 \033[0;31m[E][VelkThread] \033[0mLeaky allocation balance: 112\r\n"))
        << r.describe();
    EXPECT_TRUE(core_test::contains(r.output, "68 \033[0;32m[I][VelkThread] \033[0mThread allocation balance: 0\r\n")) << r.describe();
}
