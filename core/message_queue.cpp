/*
 * Wraps a kernel queue of fixed-size items so that threads and interrupts can pass messages and an
 * event loop can watch both directions. Alloc builds the whole object in one heap block. Put and
 * get choose the blocking or the interrupt kernel call by context, then notify the event loop
 * link: In after a put, Out after a get. The contract at the end gives an event loop access to the
 * link and to the current level. Queues must be off the event loop before they are freed.
 */
#include <core/message_queue.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/memmgr.h>
#include <port/kernel.h>

// Queue storage, link and item area share one heap block.
struct VelkMessageQueue {
    // The kernel handle is this array's address (see queue_of), so the object must stay where it
    // was allocated.
    alignas(8) unsigned char container[sizeof(KernStaticQueue)];
    VelkEventLoopLink event_loop_link;
    uint8_t* buffer;
    uint32_t msg_size;
};

static KernQueue queue_of(VelkMessageQueue* q) { return reinterpret_cast<KernQueue>(q->container); }

extern "C" {

VelkMessageQueue* velk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    velk_check(!velk_kernel_is_irq_or_masked());
    velk_check(msg_count > 0 && msg_size > 0);
    size_t area = size_t(msg_count) * msg_size;
    // Free compares the link's pointers with NULL and nothing here sets them, so this relies on
    // velk_malloc returning zeroed memory. Four messages of 12 bytes add 48 bytes to the struct.
    auto* q = static_cast<VelkMessageQueue*>(velk_malloc(sizeof(VelkMessageQueue) + area));
    q->buffer = reinterpret_cast<uint8_t*>(q + 1);
    q->msg_size = msg_size;
    KernQueue handle = kern_queue_create_static(reinterpret_cast<KernStaticQueue*>(q->container), msg_count,
                                                msg_size, q->buffer);
    // The handle is not stored. Later calls rebuild it from the container address, so the two must
    // be equal.
    velk_check(handle == queue_of(q));
    return q;
}

void velk_message_queue_free(VelkMessageQueue* q) {
    velk_check(q);
    velk_check(!velk_kernel_is_irq_or_masked());
    velk_check(q->event_loop_link.item_in == NULL && q->event_loop_link.item_out == NULL);
    velk_free(q);
}

VelkStatus velk_message_queue_put(VelkMessageQueue* q, const void* msg_ptr, uint32_t timeout) {
    velk_check(q);
    // Waiting is impossible here, so a nonzero timeout is refused. A NULL message returns an error
    // too, while in thread context it trips velk_check.
    if(velk_kernel_is_irq_or_masked()) {
        if(msg_ptr == NULL || timeout != 0) return VelkStatusErrorParameter;
        int woken = 0;
        if(!kern_queue_send_from_isr(queue_of(q), msg_ptr, &woken)) return VelkStatusErrorResource;
    } else {
        velk_check(msg_ptr);
        if(!kern_queue_send(queue_of(q), msg_ptr, timeout))
            return timeout ? VelkStatusErrorTimeout : VelkStatusErrorResource;
    }
    velk_event_loop_link_notify(&q->event_loop_link, VelkEventLoopEventIn);
    return VelkStatusOk;
}

VelkStatus velk_message_queue_get(VelkMessageQueue* q, void* msg_ptr, uint32_t timeout) {
    velk_check(q);
    if(velk_kernel_is_irq_or_masked()) {
        if(msg_ptr == NULL || timeout != 0) return VelkStatusErrorParameter;
        int woken = 0;
        if(!kern_queue_receive_from_isr(queue_of(q), msg_ptr, &woken)) return VelkStatusErrorResource;
    } else {
        velk_check(msg_ptr);
        // A zero timeout means "do not wait", so an empty queue then gives ErrorResource instead
        // of ErrorTimeout.
        if(!kern_queue_receive(queue_of(q), msg_ptr, timeout))
            return timeout ? VelkStatusErrorTimeout : VelkStatusErrorResource;
    }
    velk_event_loop_link_notify(&q->event_loop_link, VelkEventLoopEventOut);
    return VelkStatusOk;
}

uint32_t velk_message_queue_get_capacity(VelkMessageQueue* q) {
    velk_check(q);
    return kern_queue_length(queue_of(q));
}

uint32_t velk_message_queue_get_message_size(VelkMessageQueue* q) {
    velk_check(q);
    return q->msg_size;
}

uint32_t velk_message_queue_get_count(VelkMessageQueue* q) {
    velk_check(q);
    return kern_queue_count(queue_of(q));
}

uint32_t velk_message_queue_get_space(VelkMessageQueue* q) {
    velk_check(q);
    return kern_queue_spaces(queue_of(q));
}

VelkEventLoopLink* velk_message_queue_event_loop_get_link(VelkEventLoopObject* object) {
    velk_assert(object);
    return &static_cast<VelkMessageQueue*>(object)->event_loop_link;
}

bool velk_message_queue_event_loop_get_level(VelkEventLoopObject* object, VelkEventLoopEvent event) {
    velk_assert(object);
    auto* q = static_cast<VelkMessageQueue*>(object);
    if(event == VelkEventLoopEventIn) return velk_message_queue_get_count(q) > 0;
    if(event == VelkEventLoopEventOut) return velk_message_queue_get_space(q) > 0;
    velk_crash(NULL);
}

const VelkEventLoopContract velk_message_queue_event_loop_contract = {
    velk_message_queue_event_loop_get_link,
    velk_message_queue_event_loop_get_level,
};

} // extern "C"
