/*
 * Wraps a kernel stream buffer that carries bytes without message boundaries between a sender and
 * a receiver. Send and receive choose the interrupt or the blocking call by context, return how
 * many bytes were moved, and notify the event loop link about new data or new room. The trigger
 * level holds back the In notification until enough bytes have gathered.
 */
#include <core/stream_buffer.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <port/kernel.h>

// Storage, link and the size + 1 byte data area share one heap block.
struct VelkStreamBuffer {
    // Its address doubles as the kernel handle, so the object cannot be moved or copied.
    alignas(8) unsigned char container[sizeof(KernStaticStreamBuffer)];
    VelkEventLoopLink event_loop_link;
    uint8_t* buffer;
    size_t trigger_level;
};

static KernStreamBuffer stream_of(VelkStreamBuffer* s) { return reinterpret_cast<KernStreamBuffer>(s->container); }

extern "C" {

VelkStreamBuffer* velk_stream_buffer_alloc(size_t size, size_t trigger_level) {
    velk_check(size > 0);
    // The link is not set here, while free tests it for NULL, so velk_malloc must return zeroed
    // memory.
    auto* s = static_cast<VelkStreamBuffer*>(velk_malloc(sizeof(VelkStreamBuffer) + size + 1));
    s->buffer = reinterpret_cast<uint8_t*>(s + 1);
    // The kernel wakes a receiver at 1..size bytes.
    s->trigger_level = trigger_level == 0 ? 1 : (trigger_level > size ? size : trigger_level);
    KernStreamBuffer handle = kern_stream_buffer_create_static(
        reinterpret_cast<KernStaticStreamBuffer*>(s->container), size, trigger_level, s->buffer);
    velk_check(handle == stream_of(s));
    return s;
}

void velk_stream_buffer_free(VelkStreamBuffer* s) {
    velk_check(s);
    velk_check(s->event_loop_link.item_in == NULL && s->event_loop_link.item_out == NULL);
    kern_stream_buffer_delete(stream_of(s));
    velk_free(s);
}

size_t velk_stream_buffer_send(VelkStreamBuffer* s, const void* data, size_t length, uint32_t timeout) {
    velk_check(s);
    size_t sent;
    // The timeout has no effect in an interrupt: whatever fits at once is sent, and the return
    // value tells the caller how much.
    if(kern_in_isr()) {
        int woken = 0;
        sent = kern_stream_buffer_send_from_isr(stream_of(s), data, length, &woken);
    } else {
        sent = kern_stream_buffer_send(stream_of(s), data, length, timeout);
    }
    // Compares the total now in the buffer, not the size of this send. At level 8, two sends of 5
    // bytes with no receive between them notify on the second, when 10 bytes are there.
    if(sent > 0 && kern_stream_buffer_bytes_available(stream_of(s)) >= s->trigger_level)
        velk_event_loop_link_notify(&s->event_loop_link, VelkEventLoopEventIn);
    return sent;
}

size_t velk_stream_buffer_receive(VelkStreamBuffer* s, void* data, size_t length, uint32_t timeout) {
    velk_check(s);
    size_t received;
    if(kern_in_isr()) {
        int woken = 0;
        received = kern_stream_buffer_receive_from_isr(stream_of(s), data, length, &woken);
    } else {
        received = kern_stream_buffer_receive(stream_of(s), data, length, timeout);
    }
    // Room is announced for any amount taken; the trigger level plays no part in this direction.
    if(received > 0) velk_event_loop_link_notify(&s->event_loop_link, VelkEventLoopEventOut);
    return received;
}

size_t velk_stream_buffer_bytes_available(VelkStreamBuffer* s) {
    velk_check(s);
    return kern_stream_buffer_bytes_available(stream_of(s));
}

size_t velk_stream_buffer_spaces_available(VelkStreamBuffer* s) {
    velk_check(s);
    return kern_stream_buffer_spaces_available(stream_of(s));
}

VelkStatus velk_stream_buffer_reset(VelkStreamBuffer* s) {
    velk_check(s);
    return kern_stream_buffer_reset(stream_of(s)) ? VelkStatusOk : VelkStatusError;
}

VelkEventLoopLink* velk_stream_buffer_event_loop_get_link(VelkEventLoopObject* object) {
    velk_assert(object);
    return &static_cast<VelkStreamBuffer*>(object)->event_loop_link;
}

bool velk_stream_buffer_event_loop_get_level(VelkEventLoopObject* object, VelkEventLoopEvent event) {
    velk_assert(object);
    auto* s = static_cast<VelkStreamBuffer*>(object);
    // One byte is enough for the In level, whereas send notifies only from the trigger level on.
    if(event == VelkEventLoopEventIn) return velk_stream_buffer_bytes_available(s) > 0;
    if(event == VelkEventLoopEventOut) return velk_stream_buffer_spaces_available(s) > 0;
    velk_crash(NULL);
}

const VelkEventLoopContract velk_stream_buffer_event_loop_contract = {
    velk_stream_buffer_event_loop_get_link,
    velk_stream_buffer_event_loop_get_level,
};

} // extern "C"
