// The core runtime on the processor: heap figures with the device's block headers.
#include "m33_test.h"

#include <core/memmgr.h>
#include <core/memmgr_heap.h>

// Runs the heap, the log, strings, the event loop and the C library's formatting on the target and
// compares exact results, sizes and ticks. Callbacks leave their evidence in file-level buffers,
// g_log and g_events, which a test empties before use and compares at the end. Where a tick number
// is part of the expected text, the test first waits for a fresh tick, so that the steps after it
// share one number.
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
    // The low-water mark keeps the dip after the block is freed; it may be lower still from
    // earlier allocations, hence no equality.
    M33_EXPECT(xPortGetMinimumEverFreeHeapSize() <= before - charged);
    M33_EXPECT(total > before);
}

#include <core/event_loop.h>
#include <core/event_loop_timer.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/message_queue.h>
#include <core/string.h>

#include <stdio.h>

namespace {

char g_log[256];

void capture(const uint8_t* data, size_t size, void*) {
    size_t n = strlen(g_log);
    // Cuts what does not fit and keeps room for the terminator: with 250 characters held and 10
    // arriving, 5 are copied, which makes 255.
    if(n + size >= sizeof(g_log)) size = sizeof(g_log) - 1 - n;
    memcpy(g_log + n, data, size);
    g_log[n + size] = 0;
}

} // namespace

M33_TEST(core_log_format_and_levels) {
    VelkLogHandler handler = {capture, nullptr};
    velk_log_add_handler(handler);
    velk_log_set_level(VelkLogLevelInfo);
    g_log[0] = 0;
    velk_delay_tick(1); // a fresh tick: both lines carry the same number
    uint32_t tick = velk_get_tick();
    VELK_LOG_I("Tag", "hello %d %s", 5, "x");
    VELK_LOG_D("Tag", "hidden at Info");
    VELK_LOG_E("E", "%lu", (unsigned long)4000000000u);
    velk_log_remove_handler(handler);
    char expected[160];
    snprintf(expected, sizeof(expected),
             "%lu \033[0;32m[I][Tag] \033[0mhello 5 x\r\n%lu \033[0;31m[E][E] \033[0m4000000000\r\n",
             (unsigned long)tick, (unsigned long)tick);
    // The expected text has two lines only, so this also proves that the debug line was dropped.
    M33_EXPECT_STR(g_log, expected);
}

M33_TEST(core_strings) {
    VelkString* s = velk_string_alloc_printf("%u-%s", 42u, "abc");
    M33_EXPECT_STR(velk_string_get_cstr(s), "42-abc");
    velk_string_cat_printf(s, " %lu", (unsigned long)(size_t)3000000000u); // size_t is 32 bits here
    M33_EXPECT_STR(velk_string_get_cstr(s), "42-abc 3000000000");
    velk_string_set_str(s, "  trim me  ");
    velk_string_trim(s, " ");
    M33_EXPECT_STR(velk_string_get_cstr(s), "trim me");
    // The m at index 3 is followed by a space, so the first match is at 5.
    M33_EXPECT(velk_string_search_str(s, "me", 0) == 5);
    for(int i = 0; i < 200; i++) velk_string_push_back(s, 'x');
    // 7 characters from the trimmed text plus 200 pushed ones.
    M33_EXPECT(velk_string_size(s) == 207);
    velk_string_free(s);
}

namespace {

VelkEventLoop* g_loop;
char g_events[64];

// Takes one message per call without waiting, so two queued messages need two calls.
void loop_take(VelkEventLoopObject* object, void*) {
    uint32_t v = 0;
    velk_message_queue_get(static_cast<VelkMessageQueue*>(object), &v, 0);
    size_t n = strlen(g_events);
    snprintf(g_events + n, sizeof(g_events) - n, "%lu@%lu ", (unsigned long)v, (unsigned long)velk_get_tick());
}

void loop_stop(void*) { velk_event_loop_stop(g_loop); }

} // namespace

M33_TEST(core_event_loop_queue_and_timer) {
    g_events[0] = 0;
    g_loop = velk_event_loop_alloc();
    VelkMessageQueue* q = velk_message_queue_alloc(4, sizeof(uint32_t));
    // Queued before the subscription: the loop has to notice messages that were there already.
    for(uint32_t v = 1; v <= 2; v++) velk_message_queue_put(q, &v, 0);
    velk_event_loop_subscribe_message_queue(g_loop, q, VelkEventLoopEventIn, loop_take, nullptr);
    VelkEventLoopTimer* stop = velk_event_loop_timer_alloc(g_loop, loop_stop, VelkEventLoopTimerTypeOnce, nullptr);
    velk_delay_tick(1);
    uint32_t start = velk_get_tick();
    velk_event_loop_timer_start(stop, 5);
    // Returns only after loop_stop has run from the timer, 5 ticks after start.
    velk_event_loop_run(g_loop);
    uint32_t end = velk_get_tick();
    // The subscription and the timer hang on the loop, so they go before it.
    velk_event_loop_unsubscribe(g_loop, q);
    velk_event_loop_timer_free(stop);
    velk_event_loop_free(g_loop);
    velk_message_queue_free(q);
    char expected[64];
    snprintf(expected, sizeof(expected), "1@%lu 2@%lu ", (unsigned long)start, (unsigned long)start);
    M33_EXPECT_STR(g_events, expected);
    M33_EXPECT(end - start == 5);
}

// The C library's formatting as the firmware uses it (without C99's z, j and t length modifiers,
// which this C library does not have: scripts/m33-format-check.sh keeps them out).
M33_TEST(c_library_formats) {
    char text[64];
    snprintf(text, sizeof(text), "%hhu|%lu|%.2f|%d", (unsigned char)200, (unsigned long)4000000000u, -1.25, -7);
    M33_EXPECT_STR(text, "200|4000000000|-1.25|-7");
    // 5 * 2^40 has a low half of zero: a formatter that read only 32 bits would print 0.
    snprintf(text, sizeof(text), "%llu|%lld", (unsigned long long)(5ull << 40), (long long)-3);
    M33_EXPECT_STR(text, "5497558138880|-3");
}
