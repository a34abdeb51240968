/*
 * Guards the order of start-up: velk_init and then velk_run must be called outside interrupts
 * before the scheduler starts, or velk_check crashes.
 */
#include <core/core.h>

#include <port/kernel.h>

extern "C" {

void velk_init(void) {
    velk_check(!kern_in_isr());
    velk_check(kern_scheduler_state() == KernSchedulerNotStarted);
    velk_thread_init();
    velk_log_init();
    velk_record_init();
}

void velk_run(void) {
    velk_check(!kern_in_isr());
    velk_check(kern_scheduler_state() == KernSchedulerNotStarted);
    kern_scheduler_start();
}

void velk_background(void) { velk_thread_scrub(); }

} // extern "C"
