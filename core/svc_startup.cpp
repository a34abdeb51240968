/*
 * Starts the services first, each on a thread from the memory pool, then the startup hooks, each
 * on an ordinary thread that runs one callback and ends. Nothing here waits for a started thread,
 * so a hook can run before a service has finished its own setup. Hook threads are freed through
 * their state callback, as nobody keeps or joins them.
 */
#include <core/svc_startup.h>

#include <core/check.h>
#include <core/log.h>

#define TAG "SvcStartup"

extern "C" {

void run_service(const MorvaneInternalApplication* app) {
    velk_check(app);
    VELK_LOG_D(TAG, "Starting service %s", app->name);
    VelkThread* thread = velk_thread_alloc_service(app->name, (uint32_t)app->stack_size, app->app, NULL);
    // Replaces the inherited id; the setter demands a Stopped thread, so this precedes the start.
    velk_thread_set_appid(thread, app->appid);
    velk_thread_start(thread);
}

void run_all_services(void) {
    VELK_LOG_I(TAG, "Starting %d services", (int)MORVANE_SERVICES_COUNT);
    for(size_t i = 0; i < MORVANE_SERVICES_COUNT; i++) run_service(&MORVANE_SERVICES[i]);
}

int32_t startup_hook_thread_callback(void* context) {
    auto* hook = static_cast<const MorvaneInternalOnStartHook*>(context);
    hook->callback();
    return 0;
}

void startup_hook_thread_state_callback(VelkThread* thread, VelkThreadState state, void* context) {
    (void)context;
    velk_check(thread);
    // The reaper reports Stopped after deleting the kernel task and does not touch the thread
    // afterwards, so it can be freed here.
    if(state == VelkThreadStateStopped) velk_thread_free(thread);
}

void run_startup_hook(const MorvaneInternalOnStartHook* hook) {
    velk_check(hook);
    VelkThread* thread = velk_thread_alloc_ex("Hook thread", (uint32_t)hook->stack_size, startup_hook_thread_callback,
                                              const_cast<MorvaneInternalOnStartHook*>(hook));
    velk_thread_set_state_callback(thread, startup_hook_thread_state_callback);
    velk_thread_start(thread);
}

void run_all_startup_hooks(void) {
    VELK_LOG_I(TAG, "Running %d startup hooks", (int)MORVANE_ON_SYSTEM_START_COUNT);
    for(size_t i = 0; i < MORVANE_ON_SYSTEM_START_COUNT; i++) run_startup_hook(&MORVANE_ON_SYSTEM_START[i]);
}

void morvane_init_services(void) {
    run_all_services();
    run_all_startup_hooks();
}

} // extern "C"
