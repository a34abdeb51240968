// The record registry: services publish their main object under a name; clients open it by name,
// waiting until it has been published.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates the registry; called by velk_init.
void velk_record_init(void);
// Publishes `data` under `name`; publishing a name twice is a programming error.
void velk_record_create(const char* name, void* data);
// Waits without limit; never NULL.
void* velk_record_open(const char* name);
// NULL when `timeout` ticks passed without the record being published.
void* velk_record_open_ex(const char* name, uint32_t timeout);
// Gives back one successful open.
void velk_record_close(const char* name);
// Remaining wait of a timeout that started at `start_ticks`.
uint32_t velk_record_calc_ready_timeout(uint32_t start_ticks, uint32_t timeout);
// True when the record has been published.
bool velk_record_exists(const char* name);

#ifdef __cplusplus
}
#endif
