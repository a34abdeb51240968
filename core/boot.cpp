/*
 * Brings the system up in two steps. morvane_main prepares the core and early hardware, queues one
 * thread and starts the scheduler; that thread then finishes the hardware, logs the banner, starts
 * the services and stays on as the reaper of finished threads.
 */
#include <core/boot.h>

#include <core/check.h>
#include <core/core.h>
#include <core/log.h>
#include <core/svc_startup.h>
#include <core/thread.h>
#include <hal/velk_hal.h>

#define TAG "Morvane"

extern "C" {

void morvane_print_version(const char* target, const Version* version) {
    if(version) {
        VELK_LOG_I(TAG,
                   "\r\n\t%s version:\t%s\r\n\tBuild date:\t\t%s\r\n\tGit Commit:\t\t%s (%s)%s\r\n\tGit Branch:\t\t%s",
                   target, version_get_version(version), version_get_builddate(version),
                   version_get_githash(version), version_get_gitbranchnum(version),
                   version_get_dirty_flag(version) ? " (dirty)" : "", version_get_gitbranch(version));
    } else {
        VELK_LOG_I(TAG, "No build info for %s", target);
    }
}

void morvane_init(void) {
    morvane_print_version("Firmware", version_get());
    VELK_LOG_I(TAG, "Boot mode %d", (int)velk_hal_nvm_get_boot_mode());
    morvane_init_services();
    VELK_LOG_I(TAG, "Startup complete");
}

int32_t init_task(void* context) {
    (void)context;
    velk_hal_init();
    morvane_init();
    // Raised only once the services are started; until then the thread runs at its Init priority.
    velk_thread_set_current_priority(VelkThreadPriorityHighest);
    velk_background();
}

void morvane_main(void) {
    velk_hal_install_core_hooks();
    velk_init();
    velk_hal_init_early();
    VelkThread* init = velk_thread_alloc_ex("Init", 4096, init_task, NULL);
    velk_thread_set_priority(init, VelkThreadPriorityInit);
    velk_thread_start(init);
    velk_run();
    // Reached only if the scheduler failed to start; crashing here keeps the function's promise
    // never to return.
    velk_crash("Kernel is Dead");
}

} // extern "C"
