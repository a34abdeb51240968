// Internal glue between the core's kernel hooks and its thread module.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

bool velk_kernel_is_idle_task(void* task);
// The stack buffer of the VelkThread that owns the kernel task, or NULL.
void* velk_thread_get_stack_buffer_of_task(void* task);

#ifdef __cplusplus
}
#endif
