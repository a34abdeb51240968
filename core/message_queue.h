// Message queue of fixed-size items; watchable by an event loop (In: items to take, Out: room).
#pragma once

#include <core/base.h>
#include <core/event_loop_link.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelkMessageQueue VelkMessageQueue;

VelkMessageQueue* velk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
// Not watched by an event loop.
void velk_message_queue_free(VelkMessageQueue* instance);
VelkStatus velk_message_queue_put(VelkMessageQueue* instance, const void* msg_ptr, uint32_t timeout);
VelkStatus velk_message_queue_get(VelkMessageQueue* instance, void* msg_ptr, uint32_t timeout);
uint32_t velk_message_queue_get_capacity(VelkMessageQueue* instance);
uint32_t velk_message_queue_get_message_size(VelkMessageQueue* instance);
uint32_t velk_message_queue_get_count(VelkMessageQueue* instance);
uint32_t velk_message_queue_get_space(VelkMessageQueue* instance);

VelkEventLoopLink* velk_message_queue_event_loop_get_link(VelkEventLoopObject* object);
bool velk_message_queue_event_loop_get_level(VelkEventLoopObject* object, VelkEventLoopEvent event);
extern const VelkEventLoopContract velk_message_queue_event_loop_contract;

#ifdef __cplusplus
}
#endif
