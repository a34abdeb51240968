/*
 * Formats each message into a stack buffer and passes it to the single registered callback; with
 * no callback, messages are dropped before any formatting.
 */
#include <lib/lv_engine/lv_log.h>

#include <core/check.h>
#include <stdarg.h>
#include <stdio.h>

static lv_log_print_g_cb_t lv_log_print_cb;

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) { lv_log_print_cb = print_cb; }

void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...) {
    LV_UNUSED(func);
    if(!lv_log_print_cb) return;
    char buf[LV_LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf) - 1, format, args);
    va_end(args);
    if(n < 0) n = 0;
    // vsnprintf returns the length the uncut text would have, so it is clamped to keep two bytes
    // for the line break and terminator. With a 100-byte buffer, n stops at 98 and the terminator
    // lands at 99.
    if((size_t)n > sizeof(buf) - 2) n = (int)sizeof(buf) - 2;
    buf[n] = '\n';
    buf[n + 1] = '\0';
    lv_log_print_cb(level, buf);
}

void lv_assert_failed(const char* text) { velk_crash(text); }
