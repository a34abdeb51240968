// The kernel interface: the real-time kernel services the core runtime wraps. Each target
// implements it (the simulator with fibers on one host thread in virtual time, the device with
// the processor's own context switch).
//
// One task (or one interrupt handler) runs at any moment: the highest-priority ready task, first
// come among equals, with time slicing among equals at each tick (one tick = 1 ms).
//
// All objects are statically allocated by the caller: the Kern* storage types below are opaque
// blocks the kernel builds its objects in. Timeouts are in ticks; KERN_WAIT_FOREVER waits
// without limit. Functions ending in _from_isr are the interrupt-safe variants; their `woken`
// output is set when a task of higher priority than the interrupted one became ready (the switch
// then happens when the handler returns).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#define KERN_ALIGNED alignas(16)
#else
#define KERN_ALIGNED _Alignas(16)
#endif

#define KERN_WAIT_FOREVER 0xFFFFFFFFu
#define KERN_MAX_PRIORITIES 32u
#define KERN_TICK_NS 1000000ull
#define KERN_CPU_HZ 160000000u
#define KERN_TLS_SLOTS 2u
#define KERN_NOTIFY_WORDS 3u
#define KERN_TIMER_QUEUE_LENGTH 32u
#define KERN_EVENT_GROUP_BITS 0x00FFFFFFu

typedef struct KernTaskControl* KernTask; // task handle: the address of its KernStaticTask
typedef void (*KernTaskFn)(void* arg);

typedef struct { KERN_ALIGNED unsigned char opaque[256]; } KernStaticTask;
typedef struct { KERN_ALIGNED unsigned char opaque[96]; } KernStaticQueue;
typedef struct { KERN_ALIGNED unsigned char opaque[96]; } KernStaticSemaphore;
typedef struct { KERN_ALIGNED unsigned char opaque[96]; } KernStaticMutex;
typedef struct { KERN_ALIGNED unsigned char opaque[64]; } KernStaticEventGroup;
typedef struct { KERN_ALIGNED unsigned char opaque[112]; } KernStaticStreamBuffer;
typedef struct { KERN_ALIGNED unsigned char opaque[96]; } KernStaticTimer;

typedef KernStaticQueue* KernQueue;
typedef KernStaticSemaphore* KernSemaphore;
typedef KernStaticMutex* KernMutex;
typedef KernStaticEventGroup* KernEventGroup;
typedef KernStaticStreamBuffer* KernStreamBuffer;
typedef KernStaticTimer* KernTimer;
typedef void (*KernTimerFn)(KernTimer timer);
typedef void (*KernPendedFn)(void* arg1, uint32_t arg2);

typedef enum {
    KernSchedulerNotStarted = 0,
    KernSchedulerRunning = 1,
    KernSchedulerSuspended = 2,
} KernSchedulerState;

typedef enum {
    KernTaskReady = 0,
    KernTaskRunning = 1,
    KernTaskBlocked = 2,
    KernTaskSuspended = 3,
    KernTaskDeleted = 4,
} KernTaskState;

// ---- Hooks the application provides -----------------------------------------------------------

// Memory of the idle task "(-_-)" (128 words) and of the timer task "TimersSrv" (256 words):
// the application hands out the control block and the stack buffer (they come from its heap).
void kern_app_get_idle_task_memory(KernStaticTask** tcb, void** stack, uint32_t* stack_words);
void kern_app_get_timer_task_memory(KernStaticTask** tcb, void** stack, uint32_t* stack_words);
// Called when an assertion of the kernel fails (misuse such as a timer period of 0). Must not return.
void kern_app_assert_failed(const char* file, int line);
// Called in the context of the task being switched in, before it runs (for stack protection).
void kern_app_task_switched_in(KernTask task);

// ---- Scheduler ---------------------------------------------------------------------------------

// Creates the idle and timer tasks and runs the scheduler on the calling thread. Does not return
// while the system runs; the process ends through kern_exit().
void kern_scheduler_start(void);
KernSchedulerState kern_scheduler_state(void);
void kern_scheduler_suspend(void); // nestable
void kern_scheduler_resume(void);

// Ends the whole system (every task stops, exit hooks run) with code.
void kern_exit(int code) __attribute__((noreturn));
// Registers a function run by kern_exit before the process ends (most recent first).
void kern_at_exit(void (*fn)(int code, void* ctx), void* ctx);

// ---- Tasks -------------------------------------------------------------------------------------

KernTask kern_task_create_static(KernTaskFn fn, const char* name, uint32_t stack_words, void* arg,
                                 uint32_t priority, void* stack_buffer, KernStaticTask* storage);
void kern_task_delete(KernTask task); // another task; its storage may be reused afterwards
void kern_task_suspend(KernTask task); // NULL: the caller
void kern_task_resume(KernTask task);
KernTask kern_task_current(void);
const char* kern_task_name(KernTask task);
KernTaskState kern_task_state(KernTask task);
void kern_task_set_priority(KernTask task, uint32_t priority); // NULL: the caller
uint32_t kern_task_priority(KernTask task); // effective priority (with inheritance)
void kern_task_yield(void);
void kern_task_delay(uint32_t ticks);
size_t kern_task_stack_watermark(KernTask task); // smallest free stack ever, in bytes
void kern_task_set_tls(KernTask task, uint32_t slot, void* value);
void* kern_task_get_tls(KernTask task, uint32_t slot);
// Calls fn for every task that exists (the hang report and debugging use it).
void kern_task_for_each(void (*fn)(KernTask task, void* ctx), void* ctx);

// Indexed notifications: OR bits into word `index` and mark it pending (a notify of 0 bits still
// wakes). Returns true.
int kern_task_notify(KernTask task, uint32_t index, uint32_t bits);
int kern_task_notify_from_isr(KernTask task, uint32_t index, uint32_t bits, int* woken);
// Waits until word `index` is pending. Clears `clear_on_entry` bits first (when nothing is
// pending), stores the value in *value, then clears `clear_on_exit` bits and the pending state.
// Returns 1 when a notification was received, 0 on timeout.
int kern_task_notify_wait(uint32_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                          uint32_t* value, uint32_t timeout);
uint32_t kern_task_notify_value(KernTask task, uint32_t index);

// ---- Queues ------------------------------------------------------------------------------------

KernQueue kern_queue_create_static(KernStaticQueue* storage, uint32_t length, uint32_t item_size,
                                   uint8_t* buffer);
int kern_queue_send(KernQueue q, const void* item, uint32_t timeout); // 1 sent, 0 full
int kern_queue_send_from_isr(KernQueue q, const void* item, int* woken);
int kern_queue_receive(KernQueue q, void* item, uint32_t timeout); // 1 received, 0 empty
int kern_queue_receive_from_isr(KernQueue q, void* item, int* woken);
uint32_t kern_queue_count(KernQueue q); // also safe in interrupt context
uint32_t kern_queue_spaces(KernQueue q);
uint32_t kern_queue_length(KernQueue q);
void kern_queue_reset(KernQueue q);

// ---- Semaphores --------------------------------------------------------------------------------

// Binary semaphores are created empty; counting semaphores with `initial`.
KernSemaphore kern_semaphore_create_binary_static(KernStaticSemaphore* storage);
KernSemaphore kern_semaphore_create_counting_static(KernStaticSemaphore* storage, uint32_t max,
                                                    uint32_t initial);
int kern_semaphore_take(KernSemaphore s, uint32_t timeout);
int kern_semaphore_give(KernSemaphore s); // 0 when already at its maximum
int kern_semaphore_take_from_isr(KernSemaphore s, int* woken);
int kern_semaphore_give_from_isr(KernSemaphore s, int* woken);
uint32_t kern_semaphore_count(KernSemaphore s);
uint32_t kern_semaphore_max(KernSemaphore s);
void kern_semaphore_delete(KernSemaphore s);

// ---- Mutexes (priority inheritance) ------------------------------------------------------------

KernMutex kern_mutex_create_static(KernStaticMutex* storage, int recursive);
int kern_mutex_take(KernMutex m, uint32_t timeout); // recursive: the holder may take it again
int kern_mutex_give(KernMutex m); // 0 when the caller does not hold it
KernTask kern_mutex_holder(KernMutex m); // safe in interrupt context
void kern_mutex_delete(KernMutex m);

// ---- Event groups (24 bits) --------------------------------------------------------------------

KernEventGroup kern_event_group_create_static(KernStaticEventGroup* storage);
uint32_t kern_event_group_set_bits(KernEventGroup g, uint32_t bits); // value after setting
uint32_t kern_event_group_clear_bits(KernEventGroup g, uint32_t bits); // value before clearing
// Waits until any (or all) of `bits` are set; returns the value seen at wake-up (or at time-out),
// before the bits are cleared (when clear_on_exit and the wait was satisfied).
uint32_t kern_event_group_wait_bits(KernEventGroup g, uint32_t bits, int clear_on_exit,
                                    int wait_all, uint32_t timeout);
uint32_t kern_event_group_get_bits(KernEventGroup g);
// From an interrupt the change is deferred to the timer task. 0 when its queue was full.
int kern_event_group_set_bits_from_isr(KernEventGroup g, uint32_t bits, int* woken);
int kern_event_group_clear_bits_from_isr(KernEventGroup g, uint32_t bits);
void kern_event_group_delete(KernEventGroup g);

// ---- Stream buffers ----------------------------------------------------------------------------

// `buffer` holds size + 1 bytes. A receiver blocked in receive wakes once `trigger` bytes are
// available (or its time-out ends); sends are partial when the time-out ends first.
KernStreamBuffer kern_stream_buffer_create_static(KernStaticStreamBuffer* storage, size_t size,
                                                  size_t trigger, uint8_t* buffer);
size_t kern_stream_buffer_send(KernStreamBuffer sb, const void* data, size_t length,
                               uint32_t timeout);
size_t kern_stream_buffer_receive(KernStreamBuffer sb, void* data, size_t length,
                                  uint32_t timeout);
size_t kern_stream_buffer_send_from_isr(KernStreamBuffer sb, const void* data, size_t length,
                                        int* woken);
size_t kern_stream_buffer_receive_from_isr(KernStreamBuffer sb, void* data, size_t length,
                                           int* woken);
size_t kern_stream_buffer_bytes_available(KernStreamBuffer sb);
size_t kern_stream_buffer_spaces_available(KernStreamBuffer sb);
int kern_stream_buffer_reset(KernStreamBuffer sb); // 0 when a task is blocked on it
void kern_stream_buffer_delete(KernStreamBuffer sb);

// ---- Software timers (run on "TimersSrv") ------------------------------------------------------

// Commands go through the timer task's queue of KERN_TIMER_QUEUE_LENGTH entries; they return 0
// when the queue stayed full for `timeout` ticks. A period of 0 fails the kernel's assertion.
KernTimer kern_timer_create_static(KernStaticTimer* storage, const char* name, uint32_t period,
                                   int auto_reload, void* id, KernTimerFn callback);
int kern_timer_start(KernTimer t, uint32_t timeout); // (re)starts from now
int kern_timer_stop(KernTimer t, uint32_t timeout);
int kern_timer_change_period(KernTimer t, uint32_t period, uint32_t timeout); // also starts it
int kern_timer_delete(KernTimer t, uint32_t timeout);
int kern_timer_is_active(KernTimer t);
void* kern_timer_get_id(KernTimer t);
// Runs fn(arg1, arg2) on the timer task.
int kern_timer_pend_function_call(KernPendedFn fn, void* arg1, uint32_t arg2, uint32_t timeout);
int kern_timer_pend_function_call_from_isr(KernPendedFn fn, void* arg1, uint32_t arg2, int* woken);

// ---- Critical sections and interrupt masking ---------------------------------------------------

void kern_enter_critical(void); // nestable; from a task
void kern_exit_critical(void);
uint32_t kern_mask_interrupts_from_isr(void); // returns the previous mask
void kern_unmask_interrupts_from_isr(uint32_t previous);
void kern_disable_interrupts(void); // the processor's global interrupt mask
void kern_enable_interrupts(void);
int kern_interrupts_masked(void);
int kern_in_isr(void);
uint32_t kern_active_exception(void); // 0 in thread mode, else 16 + interrupt number

// ---- Time --------------------------------------------------------------------------------------

uint32_t kern_tick_count(void); // safe in interrupt context
// The tick interrupt's entry into the kernel; the calls are counted (kern_tick_interrupts) for the
// tick hook's tests. (A kernel that counts its ticks from virtual time moves nothing here.) Only
// from the tick interrupt, once the scheduler has started.
void kern_tick_interrupt(void);
uint32_t kern_tick_interrupts(void);
uint64_t kern_time_ns(void);
// The 32-bit cycle counter at KERN_CPU_HZ. Under virtual time, reading it again while nothing else
// has happened is a busy wait: each such read first advances virtual time by 1 us.
uint32_t kern_cycle_counter(void);
// Lets `ns` pass while the caller keeps the CPU (a busy wait of known length);
// due interrupts run and higher-priority tasks that become ready preempt as usual.
void kern_busy_wait_ns(uint64_t ns);

// ---- Idle ----------------------------------------------------------------------------------------

// Wait for interrupt. With interrupts masked nothing can ever wake the processor again: the
// system is halted.
void kern_wait_for_interrupt(void);

#ifdef __cplusplus
}
#endif
