// Publish/subscribe hub: callbacks run on the publisher's thread, newest subscription first.
// A callback must not publish on, subscribe to or unsubscribe from the hub that calls it.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VelkPubSubCallback)(const void* message, void* context);
typedef struct VelkPubSub VelkPubSub;
typedef struct VelkPubSubSubscription VelkPubSubSubscription;

VelkPubSub* velk_pubsub_alloc(void);
// The hub must have no subscriptions.
void velk_pubsub_free(VelkPubSub* pubsub);
VelkPubSubSubscription* velk_pubsub_subscribe(VelkPubSub* pubsub, VelkPubSubCallback callback, void* callback_context);
void velk_pubsub_unsubscribe(VelkPubSub* pubsub, VelkPubSubSubscription* subscription);
void velk_pubsub_publish(VelkPubSub* pubsub, void* message);

#ifdef __cplusplus
}
#endif
