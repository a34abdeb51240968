/*
 * Keeps a linked list of callbacks and calls them one after another for each published message.
 * One mutex per hub guards the list, and publish holds it for the whole round. Subscribing and
 * unsubscribing therefore wait until a running publish has finished.
 */
#include <core/pubsub.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <core/mutex.h>

struct VelkPubSubSubscription {
    VelkPubSubCallback callback;
    void* callback_context;
};

namespace {

// The subscription is the node's first member, so its address is the handle.
struct VelkPubSubNode {
    VelkPubSubSubscription subscription;
    VelkPubSubNode* next;
};

} // namespace

struct VelkPubSub {
    VelkPubSubNode* items; // newest first
    VelkMutex* mutex;
};

extern "C" {

VelkPubSub* velk_pubsub_alloc(void) {
    // The list head is not set here, so an empty hub depends on velk_malloc returning zeroed
    // memory.
    auto* pubsub = static_cast<VelkPubSub*>(velk_malloc(sizeof(VelkPubSub)));
    pubsub->mutex = velk_mutex_alloc(VelkMutexTypeNormal);
    return pubsub;
}

void velk_pubsub_free(VelkPubSub* pubsub) {
    velk_check(pubsub);
    velk_check(pubsub->items == NULL);
    velk_mutex_free(pubsub->mutex);
    velk_free(pubsub);
}

VelkPubSubSubscription* velk_pubsub_subscribe(VelkPubSub* pubsub, VelkPubSubCallback callback, void* callback_context) {
    velk_check(pubsub && callback);
    velk_check(velk_mutex_acquire(pubsub->mutex, VelkWaitForever) == VelkStatusOk);
    auto* node = static_cast<VelkPubSubNode*>(velk_malloc(sizeof(VelkPubSubNode)));
    node->subscription.callback = callback;
    node->subscription.callback_context = callback_context;
    node->next = pubsub->items;
    pubsub->items = node;
    velk_check(velk_mutex_release(pubsub->mutex) == VelkStatusOk);
    return &node->subscription;
}

void velk_pubsub_unsubscribe(VelkPubSub* pubsub, VelkPubSubSubscription* subscription) {
    velk_assert(pubsub);
    velk_assert(subscription);
    velk_check(velk_mutex_acquire(pubsub->mutex, VelkWaitForever) == VelkStatusOk);
    bool found = false;
    // Walks the links instead of the nodes, so removing the first node, where the link is the list
    // head itself, needs no special case. The handle is only compared by address and not read
    // through.
    for(VelkPubSubNode** link = &pubsub->items; *link; link = &(*link)->next) {
        if(&(*link)->subscription == subscription) {
            VelkPubSubNode* node = *link;
            *link = node->next;
            velk_free(node);
            found = true;
            break;
        }
    }
    velk_check(velk_mutex_release(pubsub->mutex) == VelkStatusOk);
    // An unknown handle, or one already unsubscribed, trips this check, after the mutex has been
    // released.
    velk_check(found);
}

void velk_pubsub_publish(VelkPubSub* pubsub, void* message) {
    velk_check(pubsub);
    velk_check(velk_mutex_acquire(pubsub->mutex, VelkWaitForever) == VelkStatusOk);
    // Callbacks run with the mutex held. It is a normal mutex, so a callback that calls back into
    // the same hub would wait for its own thread. A slow callback also delays the other users of
    // the hub.
    for(VelkPubSubNode* node = pubsub->items; node; node = node->next)
        node->subscription.callback(message, node->subscription.callback_context);
    velk_check(velk_mutex_release(pubsub->mutex) == VelkStatusOk);
}

} // extern "C"
