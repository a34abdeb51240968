// Event flag group of 24 bits (0-23).
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELK_EVENT_FLAG_MASK 0x00FFFFFFu

typedef struct VelkEventFlag VelkEventFlag;

VelkEventFlag* velk_event_flag_alloc(void);
void velk_event_flag_free(VelkEventFlag* instance);
// The group value after setting (from an interrupt: the requested flags, or
// VelkStatusErrorResource when the request could not be queued).
uint32_t velk_event_flag_set(VelkEventFlag* instance, uint32_t flags);
// The group value before clearing.
uint32_t velk_event_flag_clear(VelkEventFlag* instance, uint32_t flags);
uint32_t velk_event_flag_get(VelkEventFlag* instance);
// Options VelkFlagWaitAll, VelkFlagNoClear. The group value seen at wake-up, or
// VelkStatusErrorTimeout / VelkStatusErrorResource read as unsigned.
uint32_t velk_event_flag_wait(VelkEventFlag* instance, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
