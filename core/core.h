// The core runtime: everything a service needs, in one include.
#pragma once

#include <core/base.h>
#include <core/check.h>
#include <core/critical.h>
#include <core/event_flag.h>
#include <core/api_lock.h>
#include <core/event_loop.h>
#include <core/event_loop_timer.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <core/message_queue.h>
#include <core/mutex.h>
#include <core/pubsub.h>
#include <core/record.h>
#include <core/semaphore.h>
#include <core/stream_buffer.h>
#include <core/string.h>
#include <core/thread.h>
#include <core/timer.h>
#include <core/version.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reaper queue, logger and record registry. Before the kernel runs, outside interrupts.
void velk_init(void);
// Starts the scheduler; returns only if it failed to start.
void velk_run(void);
// Becomes the reaper of finished threads. Never returns.
void velk_background(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
