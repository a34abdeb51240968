// From reset to a running system: core and hardware initialisation, the "Init" thread, the
// version banner, the services and the startup hooks.
#pragma once

#include <core/base.h>
#include <core/version.h>

#ifdef __cplusplus
extern "C" {
#endif

// The reset path's entry (the host entry point calls it in place of main). Never returns.
void morvane_main(void) __attribute__((noreturn));
// Body of the "Init" thread: late hardware initialisation, morvane_init, then the reaper.
int32_t init_task(void* context);
// Banner, boot mode, services and hooks.
void morvane_init(void);
// Logs the version banner of `version` (or "No build info for %s").
void morvane_print_version(const char* target, const Version* version);

#ifdef __cplusplus
}
#endif
