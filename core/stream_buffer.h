// Byte stream buffer; watchable by an event loop (In: bytes available, Out: free space).
#pragma once

#include <core/base.h>
#include <core/event_loop_link.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelkStreamBuffer VelkStreamBuffer;

// A receiver blocked in receive wakes once trigger_level bytes are available.
VelkStreamBuffer* velk_stream_buffer_alloc(size_t size, size_t trigger_level);
void velk_stream_buffer_free(VelkStreamBuffer* instance);
size_t velk_stream_buffer_send(VelkStreamBuffer* instance, const void* data, size_t length, uint32_t timeout);
size_t velk_stream_buffer_receive(VelkStreamBuffer* instance, void* data, size_t length, uint32_t timeout);
size_t velk_stream_buffer_bytes_available(VelkStreamBuffer* instance);
size_t velk_stream_buffer_spaces_available(VelkStreamBuffer* instance);
// Empties the buffer; VelkStatusError while a task is blocked on it.
VelkStatus velk_stream_buffer_reset(VelkStreamBuffer* instance);

VelkEventLoopLink* velk_stream_buffer_event_loop_get_link(VelkEventLoopObject* object);
bool velk_stream_buffer_event_loop_get_level(VelkEventLoopObject* object, VelkEventLoopEvent event);
extern const VelkEventLoopContract velk_stream_buffer_event_loop_contract;

#ifdef __cplusplus
}
#endif
