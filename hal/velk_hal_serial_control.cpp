/*
 * Hands out the serial ports to one owner at a time and keeps the debug log on a configured port
 * while nobody has acquired it. Each public call after init packs a request, queues it and blocks
 * until a single service thread has handled it, so ownership and the log's place change on that
 * thread alone. Acquiring the log port pushes the log off; releasing it brings the log back. Once
 * a stop has been requested, further requests fail a check.
 */
#include <hal/velk_hal_serial.h>
#include <hal/velk_hal_serial_control.h>

#include <core/check.h>
#include <core/event_flag.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/message_queue.h>
#include <core/thread.h>

#define SERIAL_CONTROL_QUEUE_LENGTH 8u
#define SERIAL_CONTROL_STACK_SIZE 768u
#define SERIAL_CONTROL_DONE (1u << 1)
#define SERIAL_CONTROL_PARKED (1u << 30) // a thread flag nobody sets

typedef enum {
    VelkHalSerialControlMessageTypeStop = 0,
    VelkHalSerialControlMessageTypeAcquire = 1,
    VelkHalSerialControlMessageTypeRelease = 2,
    VelkHalSerialControlMessageTypeIsInUse = 3,
    VelkHalSerialControlMessageTypeLogging = 4,
} VelkHalSerialControlMessageType;

typedef struct {
    VelkHalSerialId id;
    uint32_t baud_rate;
} VelkHalSerialControlLoggingConfig;

typedef struct {
    VelkHalSerialControlMessageType type;
    VelkEventFlag* api_lock;
    // Depends on the type: a pointer to the id for Acquire and IsInUse, the handle itself for
    // Release, the logging config for Logging, NULL for Stop. The id and config live on the
    // requester's stack, which works because the requester waits for the answer.
    const void* input;
    void* output;
} VelkHalSerialControlMessage;

typedef struct {
    VelkHalSerialHandle handles[VelkHalSerialIdMax];
    VelkMessageQueue* queue;
    VelkThread* thread;
    // VelkHalSerialIdMax means no log port. The choice is kept while another owner has the port,
    // so a release knows where the log belongs.
    VelkHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    VelkLogHandler log_handler;
    // NULL while the log has no port. The log does not set in_use, so its port still counts as
    // free and can be acquired.
    VelkHalSerialHandle* log_serial;
    bool stop_requested; // set by the Stop request's sender: later requests are refused
    bool stopping; // set by the thread on Stop: it ends once the queue is empty
} VelkHalSerialControl;

static VelkHalSerialControl* serial_control = NULL;

static void serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
    VelkHalSerialControl* control = (VelkHalSerialControl*)context;
    if(control->log_serial && size) velk_hal_serial_tx(control->log_serial, data, size, 0xFFFFFFFFu);
}

// Takes the log off its port (which is deinitialised).
static void serial_control_log_detach(VelkHalSerialControl* control) {
    if(!control->log_serial) return;
    // The handler goes before the port, the reverse of attaching, so log output is not directed at
    // a port already shut down.
    velk_log_remove_handler(control->log_handler);
    velk_hal_serial_deinit(control->log_serial);
    control->log_serial = NULL;
}

// Puts the log on the configured port when that port is free.
static void serial_control_log_attach(VelkHalSerialControl* control) {
    VelkHalSerialId id = control->log_config_serial_id;
    // The range test comes first because it guards the array index; an id of 6 means no log port
    // and ends here.
    if(id >= VelkHalSerialIdMax || control->handles[id].in_use || control->log_serial) return;
    velk_hal_serial_init(&control->handles[id], control->log_config_serial_baud_rate);
    control->log_serial = &control->handles[id];
    velk_log_add_handler(control->log_handler);
}

static void serial_control_handle(VelkHalSerialControl* control, VelkHalSerialControlMessage* message) {
    switch(message->type) {
    case VelkHalSerialControlMessageTypeAcquire: {
        VelkHalSerialId id = *(const VelkHalSerialId*)message->input;
        velk_check((uint32_t)id < VelkHalSerialIdMax);
        VelkHalSerialHandle* handle = &control->handles[id];
        if(handle->in_use) {
            *(VelkHalSerialHandle**)message->output = NULL;
            break;
        }
        // Detaching deinitialises the port, so the new owner has to initialise it before use.
        if(control->log_serial == handle) serial_control_log_detach(control);
        handle->in_use = true;
        *(VelkHalSerialHandle**)message->output = handle;
        break;
    }
    case VelkHalSerialControlMessageTypeRelease: {
        VelkHalSerialHandle* handle = (VelkHalSerialHandle*)message->input;
        velk_check(handle >= control->handles && handle < control->handles + VelkHalSerialIdMax);
        velk_check(handle->in_use);
        velk_hal_serial_deinit(handle);
        // Cleared before attaching, which refuses a port in use.
        handle->in_use = false;
        if(handle->id == control->log_config_serial_id) serial_control_log_attach(control);
        break;
    }
    case VelkHalSerialControlMessageTypeIsInUse: {
        VelkHalSerialId id = *(const VelkHalSerialId*)message->input;
        velk_check((uint32_t)id < VelkHalSerialIdMax);
        *(bool*)message->output = control->handles[id].in_use;
        break;
    }
    case VelkHalSerialControlMessageTypeLogging: {
        const VelkHalSerialControlLoggingConfig* config =
            (const VelkHalSerialControlLoggingConfig*)message->input;
        // Detaches while log_serial still names the old port. If the new port is acquired at this
        // moment, attaching does nothing and the log stays off until that port is released.
        serial_control_log_detach(control);
        control->log_config_serial_id = config->id;
        control->log_config_serial_baud_rate = config->baud_rate;
        serial_control_log_attach(control);
        break;
    }
    case VelkHalSerialControlMessageTypeStop: control->stopping = true; break;
    default: velk_crash("Serial control: unsupported request");
    }
}

static int32_t serial_control_thread(void* context) {
    VelkHalSerialControl* control = (VelkHalSerialControl*)context;
    // Stop only sets a flag, so requests already queued behind it are still answered; leaving at
    // once would keep their senders waiting forever.
    while(!control->stopping || velk_message_queue_get_count(control->queue) > 0) {
        VelkHalSerialControlMessage message;
        velk_check(velk_message_queue_get(control->queue, &message, VelkWaitForever) == VelkStatusOk);
        serial_control_handle(control, &message);
        // Must be the last use of this request: once woken, the sender frees the flag and its
        // stack data may be gone.
        velk_event_flag_set(message.api_lock, SERIAL_CONTROL_DONE);
    }
    // Served to the end. A service thread never returns: it stays parked; the log keeps its port,
    // whose handler runs on the logging threads.
    for(;;) velk_thread_flags_wait(SERIAL_CONTROL_PARKED, VelkFlagWaitAll, VelkWaitForever);
    return 0;
}

// Results are in place on return. Must not be called on the service thread, which would then wait
// for its own answer.
static void serial_control_request(VelkHalSerialControlMessageType type, const void* input,
                                   void* output) {
    velk_check(!serial_control->stop_requested);
    if(type == VelkHalSerialControlMessageTypeStop) serial_control->stop_requested = true;
    VelkHalSerialControlMessage message = {type, velk_event_flag_alloc(), input, output};
    velk_check(velk_message_queue_put(serial_control->queue, &message, VelkWaitForever) == VelkStatusOk);
    velk_event_flag_wait(message.api_lock, SERIAL_CONTROL_DONE, VelkFlagWaitAny, VelkWaitForever);
    velk_event_flag_free(message.api_lock);
}

void velk_hal_serial_control_init(void) {
    velk_check(serial_control == NULL);
    VelkHalSerialControl* control = (VelkHalSerialControl*)velk_malloc(sizeof(VelkHalSerialControl));
    for(uint32_t i = 0; i < VelkHalSerialIdMax; i++) {
        control->handles[i].id = (VelkHalSerialId)i;
        control->handles[i].in_use = false;
    }
    // Attaching stops at this value, before it reads the baud rate, which is not set until the
    // first logging request.
    control->log_config_serial_id = VelkHalSerialIdMax;
    control->log_serial = NULL;
    control->stop_requested = false;
    control->stopping = false;
    control->log_handler.callback = serial_control_log_callback;
    control->log_handler.context = control;
    control->queue = velk_message_queue_alloc(SERIAL_CONTROL_QUEUE_LENGTH, sizeof(VelkHalSerialControlMessage));
    control->thread = velk_thread_alloc_service("SerialControlDriver", SERIAL_CONTROL_STACK_SIZE,
                                                serial_control_thread, control);
    velk_thread_set_priority(control->thread, VelkThreadPriorityHighest);
    // Set before the logging call below, which returns without effect while this is NULL. The
    // thread must be running by then too, or that request would never be answered.
    serial_control = control;
    velk_thread_start(control->thread);
    velk_hal_serial_control_set_logging_config(VelkHalSerialIdUsart6,
                                               VELK_HAL_SERIAL_CONTROL_LOG_BAUD_RATE);
}

VelkHalSerialHandle* velk_hal_serial_control_acquire(VelkHalSerialId id) {
    velk_check(serial_control);
    VelkHalSerialHandle* handle = NULL;
    serial_control_request(VelkHalSerialControlMessageTypeAcquire, &id, &handle);
    return handle;
}

void velk_hal_serial_control_release(VelkHalSerialHandle* handle) {
    velk_check(serial_control);
    velk_check(handle);
    serial_control_request(VelkHalSerialControlMessageTypeRelease, handle, NULL);
}

bool velk_hal_serial_control_is_in_use(VelkHalSerialId id) {
    velk_check(serial_control);
    bool in_use = false;
    serial_control_request(VelkHalSerialControlMessageTypeIsInUse, &id, &in_use);
    return in_use;
}

void velk_hal_serial_control_stop(void) {
    velk_check(serial_control);
    // Returns once the thread has taken the Stop, possibly before it has served requests queued
    // behind it.
    serial_control_request(VelkHalSerialControlMessageTypeStop, NULL, NULL);
}

void velk_hal_serial_control_set_logging_config(VelkHalSerialId id, uint32_t baud_rate) {
    velk_check((uint32_t)id <= VelkHalSerialIdMax);
    velk_check(baud_rate >= 9600u && baud_rate <= 4000000u);
    if(!serial_control) return;
    VelkHalSerialControlLoggingConfig config = {id, baud_rate};
    serial_control_request(VelkHalSerialControlMessageTypeLogging, &config, NULL);
}
