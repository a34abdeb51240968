// Start and end of the engine.
#pragma once

#include <lib/lv_engine/lv_types.h>

#ifdef __cplusplus
extern "C" {
#endif

void lv_init(void);
// Deletes every display, timer, animation and decoder (tests start afresh with lv_init).
void lv_deinit(void);
bool lv_is_initialized(void);

#ifdef __cplusplus
}
#endif
