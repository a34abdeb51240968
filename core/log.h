// The system logger: leveled lines to every registered output handler, and the raw output the
// crash routine uses.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// The order is the filter: a line passes when its level is not above the one set. As a setting,
// Default selects Info.
typedef enum {
    VelkLogLevelDefault = 0,
    VelkLogLevelNone = 1,
    VelkLogLevelError = 2,
    VelkLogLevelWarn = 3,
    VelkLogLevelInfo = 4,
    VelkLogLevelDebug = 5,
    VelkLogLevelTrace = 6,
} VelkLogLevel;

// Use size, since data need not end in a zero byte. The call may come with interrupts masked or
// from an interrupt, where it must not block.
typedef void (*VelkLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

typedef struct {
    VelkLogHandlerCallback callback;
    void* context;
} VelkLogHandler;

void velk_log_init(void);
void velk_log_set_level(VelkLogLevel level);
VelkLogLevel velk_log_get_level(void);
// Returns false, changing nothing, when this callback and context pair is already registered.
bool velk_log_add_handler(VelkLogHandler handler);
bool velk_log_remove_handler(VelkLogHandler handler);

void velk_log_print_format(VelkLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Raw output: the log level does not filter it.
void velk_log_tx(const uint8_t* data, size_t size);
void velk_log_puts(const char* text);
void velk_log_putu32(uint32_t value);
void velk_log_puthex32(uint32_t value);

// The arguments are evaluated even when the level drops the line.
#define VELK_LOG_E(tag, format, ...) velk_log_print_format(VelkLogLevelError, tag, format, ##__VA_ARGS__)
#define VELK_LOG_W(tag, format, ...) velk_log_print_format(VelkLogLevelWarn, tag, format, ##__VA_ARGS__)
#define VELK_LOG_I(tag, format, ...) velk_log_print_format(VelkLogLevelInfo, tag, format, ##__VA_ARGS__)
#define VELK_LOG_D(tag, format, ...) velk_log_print_format(VelkLogLevelDebug, tag, format, ##__VA_ARGS__)
#define VELK_LOG_T(tag, format, ...) velk_log_print_format(VelkLogLevelTrace, tag, format, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
