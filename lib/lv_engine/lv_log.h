// The engine's log: lines go to one print callback, which the integration registers.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t lv_log_level_t;
#define LV_LOG_LEVEL_TRACE 0
#define LV_LOG_LEVEL_INFO 1
#define LV_LOG_LEVEL_WARN 2
#define LV_LOG_LEVEL_ERROR 3
#define LV_LOG_LEVEL_USER 4
#define LV_LOG_LEVEL_NONE 5

// Receives the level and the text, which ends with a line break.
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(lv_log_level_t level, const char* func, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...) lv_log_add(LV_LOG_LEVEL_INFO, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...) lv_log_add(LV_LOG_LEVEL_WARN, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __func__, __VA_ARGS__)
#define LV_LOG_USER(...) lv_log_add(LV_LOG_LEVEL_USER, __func__, __VA_ARGS__)

// Assertions stop the system through the core's crash routine with the failed expression.
void lv_assert_failed(const char* text) __attribute__((noreturn));
#define LV_ASSERT_MSG(expr, msg)                       \
    do {                                               \
        if(!(expr)) lv_assert_failed(msg);             \
    } while(0)
#define LV_ASSERT(expr) LV_ASSERT_MSG(expr, #expr)
#define LV_ASSERT_NULL(p) LV_ASSERT_MSG((p) != NULL, #p " != NULL")
#define LV_ASSERT_MALLOC(p) LV_ASSERT_MSG((p) != NULL, #p " != NULL")

#ifdef __cplusplus
}
#endif
