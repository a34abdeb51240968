// The random-number generator.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clock source and bus clock on, the mutex; seeds the C library's generator with one value.
void velk_hal_random_init(void);
// One value under the mutex: the generator is enabled for the read and disabled after. A clock
// error is cleared; a seed error is cleared and the 12 values behind it discarded.
uint32_t velk_hal_random_get(void);

#ifdef __cplusplus
}
#endif
