/*
 * Wraps kernel tasks in thread objects that are configured while Stopped, started, and returned to
 * Stopped by a reaper. A started task stores its object in a task-local slot, which is how later
 * calls find the current thread, its output buffer and its application id. When the callback
 * returns, the task flushes its output, queues its own pointer and suspends; velk_thread_scrub
 * then deletes the task and reports Stopped. The queue made by velk_thread_init must therefore
 * exist before a thread ends. Thread flags are separate from these states and live in a
 * notification word of the kernel task.
 */
#include <core/thread.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/kernel_i.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/message_queue.h>
#include <core/hooks.h>
#include <port/kernel.h>

#include <string.h>

#define TAG "VelkThread"

namespace {

constexpr uint32_t kThreadTlsSlot = 1;
constexpr uint32_t kThreadFlagsWord = 1;
constexpr uint32_t kReaperQueueLength = 8;

} // namespace

// Text gathers in the buffer until a newline, an explicit flush or the end of the thread; without
// a write callback it goes to the log.
typedef struct {
    VelkThreadStdoutWriteCallback write_callback;
    VelkString* buffer;
    void* context;
} VelkThreadStdout;

typedef struct {
    VelkThreadStdinReadCallback read_callback;
    VelkString* unread_buffer;
    void* context;
} VelkThreadStdin;

// The kernel task lives at the start of the object, so the task handle is the object's address.
struct VelkThread {
    alignas(8) unsigned char container[sizeof(KernStaticTask)];
    void* stack_buffer;
    // Volatile because velk_thread_join polls it from another task while the thread and the reaper
    // change it.
    volatile VelkThreadState state;
    int32_t ret;
    VelkThreadCallback callback;
    void* context;
    VelkThreadStateCallback state_callback;
    void* state_context;
    VelkThreadSignalCallback signal_callback;
    void* signal_context;
    char* name;
    char* appid;
    VelkThreadPriority priority;
    size_t stack_size;
    // Written only at the end of a thread whose heap tracing is on.
    size_t heap_size;
    VelkThreadStdout output;
    VelkThreadStdin input;
    bool is_service;
    bool heap_trace_enabled;
};

VelkMessageQueue* velk_thread_scrub_message_queue = NULL;

namespace {

KernTask task_of(const VelkThread* thread) {
    return reinterpret_cast<KernTask>(const_cast<unsigned char*>(thread->container));
}

// The callback runs in whichever task makes the change: the starter for Starting, the thread
// itself for Running and Stopping, the reaper for Stopped. It may free the thread on Stopped, so
// nothing may touch the object after the call.
void thread_set_state(VelkThread* thread, VelkThreadState state) {
    thread->state = state;
    if(thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

// The object must arrive zero-filled: the appid setter checks for state Stopped, which is 0, and
// frees the previous appid pointer before storing a new one.
void thread_common_init(VelkThread* thread) {
    thread->output.buffer = velk_string_alloc();
    thread->input.unread_buffer = velk_string_alloc();

    VelkThread* parent = NULL;
    // There is no creating thread before the scheduler runs, so such threads get "driver". Later
    // ones inherit their creator's id, or "unknown" if the creator has no thread object or no id.
    if(kern_scheduler_state() != KernSchedulerNotStarted) parent = velk_thread_get_current();
    if(kern_scheduler_state() == KernSchedulerNotStarted)
        velk_thread_set_appid(thread, "driver");
    else if(parent && parent->appid)
        velk_thread_set_appid(thread, parent->appid);
    else
        velk_thread_set_appid(thread, "unknown");

    thread->priority = VelkThreadPriorityNormal;

    switch(velk_core_hooks()->memory_get_heap_track_mode()) {
    case VelkMemoryHeapTrackModeAll: thread->heap_trace_enabled = true; break;
    // Tracing passes from creator to child; a thread without a parent is not traced.
    case VelkMemoryHeapTrackModeTree: thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false; break;
    default: thread->heap_trace_enabled = false; break;
    }
}

void thread_flush_output(VelkThread* thread) {
    VelkString* buffer = thread->output.buffer;
    size_t size = velk_string_size(buffer);
    // An empty buffer ends here, so a write callback is not called with size 0.
    if(size == 0) return;
    if(thread->output.write_callback)
        thread->output.write_callback(velk_string_get_cstr(buffer), size, thread->output.context);
    else
        velk_log_tx(reinterpret_cast<const uint8_t*>(velk_string_get_cstr(buffer)), size);
    velk_string_reset(buffer);
}

// Entry point of every task made by velk_thread_start. It must not return: it ends by handing
// itself to the reaper and suspending.
void velk_thread_body(void* arg) {
    velk_check(arg);
    auto* thread = static_cast<VelkThread*>(arg);
    velk_check(kern_task_get_tls(NULL, kThreadTlsSlot) == NULL);
    // From here on velk_thread_get_current works in this task, including inside the state callback
    // for Running.
    kern_task_set_tls(NULL, kThreadTlsSlot, thread);
    // The switch-in hook ran before the task knew its thread: protect the stack now.
    velk_core_hooks()->set_stack_protection(static_cast<uint32_t*>(thread->stack_buffer));

    velk_check(thread->state == VelkThreadStateStarting);
    thread_set_state(thread, VelkThreadStateRunning);

    if(thread->heap_trace_enabled) memmgr_heap_enable_thread_trace(task_of(thread));

    thread->ret = thread->callback(thread->context);

    // A service object comes from the pool and velk_thread_free refuses it, so there is no way to
    // wind it down.
    if(thread->is_service) velk_crash("Service threads MUST NOT return");

    if(thread->heap_trace_enabled) {
        velk_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory(task_of(thread));
        // Any bytes still held are logged as an error, a zero balance as information.
        velk_log_print_format(thread->heap_size ? VelkLogLevelError : VelkLogLevelInfo, TAG,
                              "%s allocation balance: %lu", thread->name ? thread->name : "Thread",
                              (unsigned long)thread->heap_size);
        memmgr_heap_disable_thread_trace(task_of(thread));
    }

    velk_check(thread->state == VelkThreadStateRunning);
    // Last chance for text without a closing newline: velk_thread_free releases the buffer without
    // flushing it.
    thread_flush_output(thread);

    // Must come before the put. Once the pointer is queued, the reaper may set Stopped and the
    // object may be freed, so a later write could overwrite that state or hit released memory.
    thread_set_state(thread, VelkThreadStateStopping);
    // The message is the pointer, not the object. With 8 ended threads already waiting, the next
    // one blocks here until the reaper takes one.
    velk_check(velk_message_queue_put(velk_thread_scrub_message_queue, &thread, VelkWaitForever) == VelkStatusOk);
    // The task still runs on the stack that is to be released, so it only parks itself and leaves
    // the deletion to the reaper. The crash below is reached only if something resumes it.
    kern_task_suspend(NULL);
    velk_crash("You are doing it wrong");
}

} // namespace

extern "C" {

// Gives NULL for a task without a thread object, and also for a new one until velk_thread_body has
// filled the slot.
void* velk_thread_get_stack_buffer_of_task(void* task) {
    if(!task) return NULL;
    auto* thread = static_cast<VelkThread*>(kern_task_get_tls(static_cast<KernTask>(task), kThreadTlsSlot));
    return thread ? thread->stack_buffer : NULL;
}

void velk_thread_init(void) {
    velk_thread_scrub_message_queue = velk_message_queue_alloc(kReaperQueueLength, sizeof(VelkThread*));
}

// The result is Stopped and has neither stack nor callback; velk_thread_start insists on both.
VelkThread* velk_thread_alloc(void) {
    auto* thread = static_cast<VelkThread*>(velk_malloc(sizeof(VelkThread)));
    thread_common_init(thread);
    return thread;
}

VelkThread* velk_thread_alloc_ex(const char* name, uint32_t stack_size, VelkThreadCallback callback,
                                 void* context) {
    VelkThread* thread = velk_thread_alloc();
    velk_thread_set_name(thread, name);
    velk_thread_set_stack_size(thread, stack_size);
    velk_thread_set_callback(thread, callback);
    velk_thread_set_context(thread, context);
    return thread;
}

VelkThread* velk_thread_alloc_service(const char* name, uint32_t stack_size,
                                      VelkThreadCallback callback, void* context) {
    auto* thread = static_cast<VelkThread*>(memmgr_alloc_from_pool(sizeof(VelkThread)));
    thread_common_init(thread);
    // Assigned directly because velk_thread_set_stack_size refuses service threads and works with
    // heap blocks, while this stack comes from the pool.
    thread->stack_buffer = memmgr_alloc_from_pool(stack_size);
    thread->stack_size = stack_size;
    thread->is_service = true;
    velk_thread_set_name(thread, name);
    velk_thread_set_callback(thread, callback);
    velk_thread_set_context(thread, context);
    return thread;
}

// Stopped means that the reaper has deleted the kernel task, whose memory is part of this object,
// or that the thread was never started; both may be freed.
void velk_thread_free(VelkThread* thread) {
    velk_check(thread);
    velk_check(!thread->is_service);
    velk_check(thread->state == VelkThreadStateStopped);
    velk_free(thread->name);
    velk_free(thread->appid);
    velk_free(thread->stack_buffer);
    velk_string_free(thread->output.buffer);
    velk_string_free(thread->input.unread_buffer);
    velk_free(thread);
}

void velk_thread_set_name(VelkThread* thread, const char* name) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    // The old name goes before the new one is duplicated, so the argument must not be the pointer
    // from velk_thread_get_name of the same thread.
    velk_free(thread->name);
    thread->name = name ? velk_strdup(name) : NULL;
}

// Each thread owns its duplicate, so a child keeps its inherited id after the parent is freed. As
// with the name, the argument must not be the thread's current id.
void velk_thread_set_appid(VelkThread* thread, const char* appid) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    velk_free(thread->appid);
    thread->appid = appid ? velk_strdup(appid) : NULL;
}

void velk_thread_set_stack_size(VelkThread* thread, size_t stack_size) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    velk_check(!thread->is_service);
    // The kernel is given the size in units of 4 bytes: 1024 becomes 256, and the maximum of
    // 262140 becomes 65535. A size such as 1026 is refused, since the division would drop 2 bytes.
    velk_check(stack_size > 0 && stack_size <= VELK_THREAD_STACK_SIZE_MAX && stack_size % 4 == 0);
    velk_free(thread->stack_buffer);
    thread->stack_buffer = velk_malloc(stack_size);
    thread->stack_size = stack_size;
}

void velk_thread_set_callback(VelkThread* thread, VelkThreadCallback callback) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    thread->callback = callback;
}

void velk_thread_set_context(VelkThread* thread, void* context) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    thread->context = context;
}

void velk_thread_set_priority(VelkThread* thread, VelkThreadPriority priority) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    // Values between the named levels, such as 20, are accepted too.
    velk_check(priority <= VelkThreadPriorityIsr);
    thread->priority = priority;
}

void velk_thread_set_state_callback(VelkThread* thread, VelkThreadStateCallback callback) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    thread->state_callback = callback;
}

void velk_thread_set_state_context(VelkThread* thread, void* context) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    thread->state_context = context;
}

void velk_thread_set_signal_callback(VelkThread* thread, VelkThreadSignalCallback callback, void* context) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped || velk_thread_get_current() == thread);
    thread->signal_callback = callback;
    thread->signal_context = context;
}

VelkThreadSignalCallback velk_thread_get_signal_callback(const VelkThread* thread) {
    velk_check(thread);
    return thread->signal_callback;
}

// The callback runs in the caller's task, not in the target thread.
bool velk_thread_signal(const VelkThread* thread, uint32_t signal, void* arg) {
    velk_check(thread);
    if(!thread->signal_callback) return false;
    return thread->signal_callback(signal, arg, thread->signal_context);
}

// Text already buffered goes to the new callback at the next flush; flush first if the old one
// should get it.
void velk_thread_set_stdout_callback(VelkThread* thread, VelkThreadStdoutWriteCallback callback, void* context) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped || velk_thread_get_current() == thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

// Writing "ab\ncd" passes on "ab\n" at once and keeps "cd" for the next newline or flush. The
// caller must be a task with a thread object, and null data is accepted only with size 0.
size_t velk_thread_stdout_write(const char* data, size_t size) {
    VelkThread* thread = velk_thread_get_current();
    velk_check(thread && (data || size == 0));
    for(size_t i = 0; i < size; i++) {
        velk_string_push_back(thread->output.buffer, data[i]);
        if(data[i] == '\n') thread_flush_output(thread);
    }
    return size;
}

void velk_thread_stdout_flush(void) {
    VelkThread* thread = velk_thread_get_current();
    velk_check(thread);
    thread_flush_output(thread);
}

// The stored priority stays as it was, so a thread that is started again begins with its
// configured one.
void velk_thread_set_current_priority(VelkThreadPriority priority) {
    velk_check(priority <= VelkThreadPriorityIsr);
    kern_task_set_priority(NULL, priority);
}

void velk_thread_start(VelkThread* thread) {
    velk_check(thread);
    velk_check(thread->callback);
    velk_check(thread->state == VelkThreadStateStopped);
    velk_check(thread->stack_size > 0);
    // Set before the task exists, because the new task may run at once and velk_thread_body checks
    // for Starting.
    thread_set_state(thread, VelkThreadStateStarting);
    KernTask task = kern_task_create_static(velk_thread_body, thread->name ? thread->name : "",
                                            uint32_t(thread->stack_size / 4), thread, thread->priority,
                                            thread->stack_buffer,
                                            reinterpret_cast<KernStaticTask*>(thread->container));
    // The thread may already have ended and been freed by its state callback, so only its address
    // is used here. That address must equal the handle, as task_of relies on it.
    velk_check(task == task_of(thread));
}

// A service, or the calling thread itself, would never become Stopped during the wait, so both are
// refused. A thread that was never started returns at once. The object must stay allocated while
// this polls it.
bool velk_thread_join(VelkThread* thread) {
    velk_check(thread);
    velk_check(!thread->is_service);
    velk_check(velk_thread_get_current() != thread);
    while(thread->state != VelkThreadStateStopped) velk_delay_tick(2);
    return true;
}

VelkThreadState velk_thread_get_state(const VelkThread* thread) {
    velk_check(thread);
    return thread->state;
}

int32_t velk_thread_get_return_code(const VelkThread* thread) {
    velk_check(thread);
    velk_check(thread->state == VelkThreadStateStopped);
    return thread->ret;
}

const char* velk_thread_get_name(const VelkThread* thread) {
    velk_check(thread);
    return thread->name;
}

VelkThreadId velk_thread_get_id(const VelkThread* thread) {
    velk_check(thread);
    return task_of(thread);
}

VelkThreadId velk_thread_get_current_id(void) { return kern_task_current(); }

// NULL has two causes: no task is running yet, or the running task has an empty slot.
VelkThread* velk_thread_get_current(void) {
    if(!kern_task_current()) return NULL;
    return static_cast<VelkThread*>(kern_task_get_tls(NULL, kThreadTlsSlot));
}

// The pointer belongs to the thread and ends with it or with the next velk_thread_set_appid. It is
// NULL if the id was set to NULL.
const char* velk_thread_get_appid(VelkThreadId id) {
    if(kern_in_isr() || id == NULL) return "system";
    auto* thread = static_cast<VelkThread*>(kern_task_get_tls(static_cast<KernTask>(id), kThreadTlsSlot));
    if(!thread) return "system";
    return thread->appid;
}

size_t velk_thread_get_heap_size(const VelkThread* thread) {
    velk_check(thread);
    return thread->heap_size;
}

size_t velk_thread_get_stack_space(VelkThreadId id) {
    if(!id) return 0;
    return kern_task_stack_watermark(static_cast<KernTask>(id));
}

void velk_thread_yield(void) {
    velk_check(!kern_in_isr());
    kern_task_yield();
}

uint32_t velk_thread_flags_set(VelkThreadId id, uint32_t flags) {
    // The error bit is kept out of the flags so that a result can be told from an error code.
    if(id == NULL || (flags & VelkFlagError)) return uint32_t(VelkStatusErrorParameter);
    KernTask task = static_cast<KernTask>(id);
    if(kern_in_isr()) {
        int woken = 0;
        kern_task_notify_from_isr(task, kThreadFlagsWord, flags, &woken);
    } else {
        kern_task_notify(task, kThreadFlagsWord, flags);
    }
    // Read after the notification, so bits that the woken thread has already consumed may be
    // missing.
    return kern_task_notify_value(task, kThreadFlagsWord);
}

// The kernel marks a notification word as taken once a wait has seen it, even when bits stay in the
// word (kept by VelkFlagNoClear, or set but not waited for). Such bits are marked pending again
// before returning, so that the next wait sees them at once instead of blocking on flags that are
// already set. While the wait loops this is not done: it would wake itself without end.
static uint32_t flags_wait_return(uint32_t result) {
    // Notifying with 0 adds no bits and only marks the word pending. For example, if 0x2 is set
    // during a wait for 0x1, it stays in the word and a later wait for 0x2 returns at once.
    if(kern_task_notify_value(NULL, kThreadFlagsWord) != 0) kern_task_notify(kern_task_current(), kThreadFlagsWord, 0);
    return result;
}

// Waits for any of the flags, or for all of them with VelkFlagWaitAll. The result holds every bit
// seen during the wait, including ones not asked for.
uint32_t velk_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if(kern_in_isr()) return uint32_t(VelkStatusErrorISR);
    if(flags & VelkFlagError) return uint32_t(VelkStatusErrorParameter);
    // Only the awaited bits are consumed; others stay in the word for a later wait.
    uint32_t clear = (options & VelkFlagNoClear) ? 0 : flags;
    uint32_t start = velk_get_tick();
    uint32_t remaining = timeout;
    uint32_t received = 0;
    for(;;) {
        uint32_t value = 0;
        if(!kern_task_notify_wait(kThreadFlagsWord, 0, clear, &value, remaining))
            return flags_wait_return(uint32_t(timeout ? VelkStatusErrorTimeout : VelkStatusErrorResource));
        // Awaited bits are cleared at each wake, so they must be gathered here. Waiting for all of
        // 0x3, a wake with 0x1 leaves received at 0x1, and a later 0x2 completes it.
        received |= value;
        bool satisfied = (options & VelkFlagWaitAll) ? (received & flags) == flags : (received & flags) != 0;
        if(satisfied) return flags_wait_return(received);
        // A zero timeout allows a single look, even if that look found only unrelated flags.
        if(timeout == 0) return flags_wait_return(uint32_t(VelkStatusErrorResource));
        if(timeout != VelkWaitForever) {
            // Measured from the first start, so wakes by other flags do not extend the wait.
            // Unsigned subtraction survives a tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks,
            // which leaves 68 of 100. Once the time is used up, remaining is 0 and one last look
            // follows without blocking.
            uint32_t elapsed = velk_get_tick() - start;
            remaining = elapsed < timeout ? timeout - elapsed : 0;
        }
    }
}

void velk_thread_scrub(void) {
    for(;;) {
        VelkThread* thread = NULL;
        velk_check(velk_message_queue_get(velk_thread_scrub_message_queue, &thread, VelkWaitForever) == VelkStatusOk);
        KernTask task = task_of(thread);
        // The slot goes with the kernel task, so it is checked and cleared before the deletion.
        velk_check(kern_task_get_tls(task, kThreadTlsSlot) == thread);
        kern_task_set_tls(task, kThreadTlsSlot, NULL);
        kern_task_delete(task);
        // Comes last, since Stopped lets a joiner or the state callback free the object together
        // with the stack and task memory that the deleted task was using.
        thread_set_state(thread, VelkThreadStateStopped);
    }
}

} // extern "C"
