// Stream buffers: a byte ring of `size` bytes (in a buffer of size + 1) with one sender and one
// receiver side; a blocked receiver wakes once the trigger level is reached.
#include "kernel/kernel_i.h"

namespace kern {

namespace {

// The write position is not stored: it is head + count, modulo size + 1. Keeping count apart from
// head tells an empty ring from a full one. head stays in 0..size and count in 0..size.
struct StreamBufferImpl {
    size_t size = 0, trigger = 1;
    uint8_t* buffer = nullptr; // size + 1 bytes
    size_t head = 0, count = 0;
    WaitList senders, receivers;
};

size_t sb_space(StreamBufferImpl* s) { return s->size - s->count; }

// Copies what fits and returns that number, possibly 0. With size 4, head 3 and count 1, three
// bytes land in slots 4, 0 and 1, and count becomes 4.
size_t sb_write(StreamBufferImpl* s, const uint8_t* d, size_t n) {
    n = std::min(n, sb_space(s));
    for(size_t i = 0; i < n; i++) s->buffer[(s->head + s->count + i) % (s->size + 1)] = d[i];
    s->count += n;
    return n;
}

size_t sb_read(StreamBufferImpl* s, uint8_t* d, size_t n) {
    n = std::min(n, s->count);
    for(size_t i = 0; i < n; i++) d[i] = s->buffer[(s->head + i) % (s->size + 1)];
    // Continues the example above: reading all 4 bytes moves head from 3 to 7 % 5 = 2.
    s->head = (s->head + n) % (s->size + 1);
    s->count -= n;
    return n;
}

// After bytes came in: wakes the waiting receiver once the trigger level is reached (returned).
Tcb* sb_after_send(StreamBufferImpl* s) {
    if(s->count >= s->trigger && !s->receivers.tasks.empty()) {
        Tcb* t = s->receivers.tasks.front();
        unblock(t, Wake::Signal);
        return t;
    }
    return nullptr;
}

// After bytes went out: wakes the waiting sender (returned).
Tcb* sb_after_receive(StreamBufferImpl* s) {
    if(!s->senders.tasks.empty()) {
        Tcb* t = s->senders.tasks.front();
        unblock(t, Wake::Signal);
        return t;
    }
    return nullptr;
}

} // namespace

} // namespace kern

using namespace kern;

extern "C" {

KernStreamBuffer kern_stream_buffer_create_static(KernStaticStreamBuffer* storage, size_t size,
                                                  size_t trigger, uint8_t* buffer) {
    KASSERT(storage && size > 0 && buffer);
    auto* s = new StreamBufferImpl();
    s->size = size;
    // A trigger above size could never be reached, and a trigger of 0 would let a receiver skip
    // its wait on an empty buffer.
    s->trigger = std::max<size_t>(1, std::min(trigger, size));
    s->buffer = buffer;
    // The handle is the caller's storage, which holds a pointer to this heap object.
    impl_slot<StreamBufferImpl>(storage) = s;
    return storage;
}

size_t kern_stream_buffer_send(KernStreamBuffer sb, const void* data, size_t length, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    uint64_t deadline = deadline_after(timeout);
    // A message longer than the whole buffer waits only until the buffer is empty; otherwise it
    // could never proceed. Sending 10 bytes with size 4 waits for 4 free bytes, writes 4 and
    // returns 4.
    size_t need = std::min(length, s->size);
    // Space is checked again after each wake, since one receive may free too little. The deadline
    // is fixed before the loop, so repeated waits don't extend it. After a time-out, whatever fits
    // is still written.
    while(sb_space(s) < need && !cannot_block(timeout, deadline)) {
        if(block_current(lk, &s->senders, deadline, "stream buffer", sb) == Wake::Timeout) break;
    }
    size_t n = sb_write(s, static_cast<const uint8_t*>(data), length);
    if(n) sb_after_send(s);
    reschedule(lk);
    return n;
}

size_t kern_stream_buffer_receive(KernStreamBuffer sb, void* data, size_t length, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    uint64_t deadline = deadline_after(timeout);
    // The trigger matters only when the buffer starts empty. With trigger 4, a call that finds 2
    // bytes returns them at once, while one that finds none waits for 4 or the time-out, then
    // takes what is there.
    if(s->count == 0) {
        // Woken once the trigger level is reached, or at the time-out.
        while(s->count < s->trigger && !cannot_block(timeout, deadline)) {
            if(block_current(lk, &s->receivers, deadline, "stream buffer", sb) == Wake::Timeout) break;
        }
    }
    size_t n = sb_read(s, static_cast<uint8_t*>(data), length);
    if(n) sb_after_receive(s);
    reschedule(lk);
    return n;
}

size_t kern_stream_buffer_send_from_isr(KernStreamBuffer sb, const void* data, size_t length, int* woken) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    size_t n = sb_write(s, static_cast<const uint8_t*>(data), length);
    // Never waits or reschedules here: the woken task, or null, is passed on through
    // isr_note_woken.
    if(n) isr_note_woken(sb_after_send(s), woken);
    return n;
}

size_t kern_stream_buffer_receive_from_isr(KernStreamBuffer sb, void* data, size_t length, int* woken) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    size_t n = sb_read(s, static_cast<uint8_t*>(data), length);
    if(n) isr_note_woken(sb_after_receive(s), woken);
    return n;
}

size_t kern_stream_buffer_bytes_available(KernStreamBuffer sb) {
    Lock lk(g_lock);
    return impl<StreamBufferImpl>(sb)->count;
}

size_t kern_stream_buffer_spaces_available(KernStreamBuffer sb) {
    Lock lk(g_lock);
    return sb_space(impl<StreamBufferImpl>(sb));
}

int kern_stream_buffer_reset(KernStreamBuffer sb) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    // Refuses with 0 while a task waits on either side, leaving the contents untouched.
    if(!s->senders.tasks.empty() || !s->receivers.tasks.empty()) return 0;
    s->head = s->count = 0;
    return 1;
}

void kern_stream_buffer_delete(KernStreamBuffer sb) {
    Lock lk(g_lock);
    StreamBufferImpl* s = impl<StreamBufferImpl>(sb);
    KASSERT(s->senders.tasks.empty() && s->receivers.tasks.empty());
    // Frees only the control object; the byte buffer and storage stay with the caller.
    delete s;
    impl_slot<StreamBufferImpl>(sb) = nullptr;
}

} // extern "C"
