// The logger: lines with a level and a tag go, under one recursive mutex, to every output handler.
#include <core/log.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/memmgr.h>
#include <core/mutex.h>
#include <core/string.h>

#include <stdio.h>
#include <string.h>

// Takes tick, colour, level letter and tag, in that order, at both places that use it. Tick 1234
// at info level with tag app reads 1234 [I][app], coloured from the bracket on.
#define LOG_HEADER_FORMAT "%lu %s[%s][%s] \033[0m"

namespace {

struct VelkLogHandlerNode {
    VelkLogHandler handler;
    VelkLogHandlerNode* next;
};

// A NULL mutex means velk_log_init has not run: printing is then silently skipped, while adding or
// removing a handler fails its check.
struct VelkLogParams {
    VelkLogLevel log_level;
    VelkMutex* mutex;
    VelkLogHandlerNode* tx_handlers; // newest first
};

VelkLogParams velk_log = {};

// Default and None are no levels for a line, so they get a blank letter and the plain colour.
void log_level_decoration(VelkLogLevel level, const char** letter, const char** color) {
    switch(level) {
    case VelkLogLevelError: *letter = "E"; *color = "\033[0;31m"; break;
    case VelkLogLevelWarn: *letter = "W"; *color = "\033[0;33m"; break;
    case VelkLogLevelInfo: *letter = "I"; *color = "\033[0;32m"; break;
    case VelkLogLevelDebug: *letter = "D"; *color = "\033[0;34m"; break;
    case VelkLogLevelTrace: *letter = "T"; *color = "\033[0;35m"; break;
    default: *letter = " "; *color = "\033[0m"; break;
    }
}

// The next link is read after the callback returns, so a callback must not remove its own handler
// while it runs.
void log_call_handlers(const uint8_t* data, size_t size) {
    for(VelkLogHandlerNode* node = velk_log.tx_handlers; node; node = node->next)
        node->handler.callback(data, size, node->handler.context);
}

} // namespace

extern "C" {

// The mutex must be recursive: velk_log_print_format holds it while velk_log_tx, reached through
// velk_log_puts, takes it again. Handlers are registered after this call, which empties the list.
void velk_log_init(void) {
    velk_log.log_level = VelkLogLevelInfo;
    velk_log.mutex = velk_mutex_alloc(VelkMutexTypeRecursive);
    velk_log.tx_handlers = NULL;
}

void velk_log_set_level(VelkLogLevel level) {
    velk_check(level <= VelkLogLevelTrace);
    velk_log.log_level = level == VelkLogLevelDefault ? VelkLogLevelInfo : level;
}

VelkLogLevel velk_log_get_level(void) { return velk_log.log_level; }

bool velk_log_add_handler(VelkLogHandler handler) {
    velk_check(handler.callback);
    velk_check(velk_log.mutex);
    // A failed acquire is tolerated only while the scheduler is not running.
    velk_check(velk_mutex_acquire(velk_log.mutex, VelkWaitForever) == VelkStatusOk || !velk_kernel_is_running());
    bool added = true;
    // A duplicate is the same callback with the same context; one callback may be registered again
    // with another context.
    for(VelkLogHandlerNode* node = velk_log.tx_handlers; node; node = node->next)
        if(node->handler.callback == handler.callback && node->handler.context == handler.context) added = false;
    if(added) {
        auto* node = static_cast<VelkLogHandlerNode*>(velk_malloc(sizeof(VelkLogHandlerNode)));
        node->handler = handler;
        node->next = velk_log.tx_handlers;
        velk_log.tx_handlers = node;
    }
    velk_mutex_release(velk_log.mutex);
    return added;
}

bool velk_log_remove_handler(VelkLogHandler handler) {
    velk_check(velk_log.mutex);
    velk_check(velk_mutex_acquire(velk_log.mutex, VelkWaitForever) == VelkStatusOk || !velk_kernel_is_running());
    bool removed = false;
    // Walking the links instead of the nodes lets one assignment unlink the first node as well as
    // a later one.
    for(VelkLogHandlerNode** link = &velk_log.tx_handlers; *link; link = &(*link)->next) {
        VelkLogHandlerNode* node = *link;
        if(node->handler.callback == handler.callback && node->handler.context == handler.context) {
            *link = node->next;
            velk_free(node);
            removed = true;
            break;
        }
    }
    velk_mutex_release(velk_log.mutex);
    return removed;
}

void velk_log_print_format(VelkLogLevel level, const char* tag, const char* format, ...) {
    // A higher number is less severe: at Info (4) a Debug line (5) is dropped and a Warn line (3)
    // passes. At None (1) even Error (2) is dropped.
    if(level > velk_log.log_level || !velk_log.mutex) return;
    // Waiting needs a running scheduler; without one, a line that finds the mutex taken is
    // dropped.
    uint32_t timeout = velk_kernel_is_running() ? VelkWaitForever : 0;
    if(velk_mutex_acquire(velk_log.mutex, timeout) != VelkStatusOk) return;

    const char* letter;
    const char* color;
    log_level_decoration(level, &letter, &color);
    // The header of a usual tag fits the buffer; a longer one is formatted on the heap, so that a
    // long tag keeps its closing "] " and the colour reset.
    char header[96];
    const unsigned long tick = (unsigned long)velk_get_tick();
    const char* tag_text = tag ? tag : "";
    int length = snprintf(header, sizeof(header), LOG_HEADER_FORMAT, tick, color, letter, tag_text);
    // snprintf returns the full length without the terminator, so 95 characters still fit and 96
    // take the heap path. A negative result goes there too.
    if(length >= 0 && (size_t)length < sizeof(header)) {
        velk_log_puts(header);
    } else {
        VelkString* long_header = velk_string_alloc_printf(LOG_HEADER_FORMAT, tick, color, letter, tag_text);
        velk_log_puts(velk_string_get_cstr(long_header));
        velk_string_free(long_header);
    }

    va_list args;
    va_start(args, format);
    VelkString* text = velk_string_alloc_vprintf(format, args);
    va_end(args);
    // The mutex stays held from the header to the line end, so lines of different threads do not
    // mix.
    velk_log_puts(velk_string_get_cstr(text));
    velk_string_free(text);
    velk_log_puts("\r\n");

    velk_mutex_release(velk_log.mutex);
}

void velk_log_tx(const uint8_t* data, size_t size) {
    if(!velk_log.mutex || !data || size == 0) return;
    if(velk_kernel_is_irq_or_masked()) {
        // The mutex cannot be waited for here: output only while nobody is writing a line.
        if(velk_mutex_get_owner(velk_log.mutex) == NULL) log_call_handlers(data, size);
        return;
    }
    VelkStatus status = velk_mutex_acquire(velk_log.mutex, VelkWaitForever);
    velk_check(status == VelkStatusOk);
    log_call_handlers(data, size);
    velk_mutex_release(velk_log.mutex);
}

// The terminator is not sent, and an empty string reaches no handler because velk_log_tx returns
// on size 0.
void velk_log_puts(const char* text) {
    velk_check(text);
    velk_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void velk_log_putu32(uint32_t value) {
    // Ten digits of 4294967295 and the terminator.
    char digits[11];
    snprintf(digits, sizeof(digits), "%lu", (unsigned long)value);
    velk_log_puts(digits);
}

void velk_log_puthex32(uint32_t value) {
    // Eight digits of ffffffff and the terminator; there is no prefix and no zero padding.
    char digits[9];
    snprintf(digits, sizeof(digits), "%lx", (unsigned long)value);
    velk_log_puts(digits);
}

} // extern "C"
