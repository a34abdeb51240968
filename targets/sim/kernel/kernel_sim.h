// The simulated kernel's side for the host: what the simulated peripherals, the simulator's
// entry point and the tests use beyond the kernel interface (timed events, interrupt lines,
// pacing, exit and hang handling). Firmware code never includes it.
#pragma once

#include <port/kernel.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the kernel to end the system with kern_exit(code) at its next step (the next event or
// time advance). Async-signal-safe: a signal handler calls it; the first request counts.
void kern_request_exit(int code);

// ---- Interrupts and timed events for the simulated peripherals ---------------------------------
//
// Peripheral models: a status poll that finds a busy flag set should let time pass
// (kern_busy_wait_ns), or a firmware loop polling it without reading the cycle counter never ends.

#define KERN_EXCEPTIONS 148u
typedef void (*KernIsrDispatch)(uint32_t exception);
// The dispatcher runs a pending, enabled exception (16 + interrupt number) in interrupt context.
void kern_set_isr_dispatch(KernIsrDispatch dispatch);
void kern_irq_enable(uint32_t exception, int enabled);
int kern_irq_is_enabled(uint32_t exception);
void kern_irq_set_pending(uint32_t exception); // delivered when enabled and unmasked
void kern_irq_clear_pending(uint32_t exception);
int kern_irq_is_pending(uint32_t exception);

// A host function run at a virtual time, outside any task and with the kernel locked: it may set
// interrupts pending, change peripheral state and schedule further events, but not block.
typedef void (*KernEventFn)(void* ctx);
typedef uint64_t KernEventId;
KernEventId kern_event_schedule(uint64_t at_ns, KernEventFn fn, void* ctx);
int kern_event_cancel(KernEventId id); // 1 when it was still pending
// An event that watches the system without keeping it alive: when nothing but such events is
// pending, an idle system is a hang (reported at once) rather than a jump to the watcher's time.
KernEventId kern_event_schedule_watch(uint64_t at_ns, KernEventFn fn, void* ctx);
// Events scheduled since the start (the simulator's cost figures).
uint64_t kern_events_scheduled(void);

// With interrupts masked, kern_wait_for_interrupt halts the system and the kernel exits with this code.
void kern_set_halt_exit_code(int code);

// Wall-clock pacing: 0 runs as fast as the host allows, else virtual seconds per wall second.
void kern_set_realtime(double ratio);
// Host threads outside the kernel (a pseudo-terminal bridge) may schedule events at any time.
// While such a source is registered an idle system waits for it instead of reporting a hang.
void kern_set_external_sources(int count);

// Hang report: printed with every task's state when no task is ready and no event is pending,
// after which the kernel exits with this code.
void kern_set_hang_exit_code(int code);
// True once the kernel has reported a hang of its own.
int kern_hang_reported(void);
// The hang report's list of tasks, one line each with its priority, state and what it waits on
// ("Init                 prio 18  blocked    waits on queue 0x..."), passed to `line`: for hangs the
// host finds itself. Callable from a task, a timed event or an exit hook, not from `line`.
void kern_describe_tasks(void (*line)(const char* text, void* ctx), void* ctx);

#ifdef __cplusplus
}
#endif
