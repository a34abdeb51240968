/*
 * Wraps a kernel event group, built in place inside the object's own memory, as flags that threads
 * wait on and that threads or interrupts change. Allocating, freeing and waiting are refused in
 * interrupt context. Setting and clearing switch there to the kernel's queued calls and report an
 * error when the request is not accepted.
 */
#include <core/event_flag.h>

#include <core/check.h>
#include <core/critical.h>
#include <core/event_loop_link.h>
#include <core/memmgr.h>
#include <port/kernel.h>

struct VelkEventFlag {
    alignas(8) unsigned char container[sizeof(KernStaticEventGroup)];
    VelkEventLoopLink event_loop_link;
};

static KernEventGroup group_of(VelkEventFlag* f) { return reinterpret_cast<KernEventGroup>(f->container); }

extern "C" {

VelkEventFlag* velk_event_flag_alloc(void) {
    velk_check(!kern_in_isr());
    auto* f = static_cast<VelkEventFlag*>(velk_malloc(sizeof(VelkEventFlag)));
    KernEventGroup handle = kern_event_group_create_static(reinterpret_cast<KernStaticEventGroup*>(f->container));
    // The handle must equal the buffer's address, because group_of rebuilds it by a cast and
    // nothing stores it.
    velk_check(handle == group_of(f));
    return f;
}

void velk_event_flag_free(VelkEventFlag* f) {
    velk_check(f);
    velk_check(!kern_in_isr());
    // A loop still subscribed would hold an item that points to freed memory, so it must
    // unsubscribe first.
    velk_check(f->event_loop_link.item_in == NULL && f->event_loop_link.item_out == NULL);
    kern_event_group_delete(group_of(f));
    velk_free(f);
}

uint32_t velk_event_flag_set(VelkEventFlag* f, uint32_t flags) {
    velk_check(f);
    velk_check((flags & ~VELK_EVENT_FLAG_MASK) == 0);
    if(kern_in_isr()) {
        // The kernel defers the change to its timer task.
        int woken = 0;
        VELK_CRITICAL_ENTER();
        int queued = kern_event_group_set_bits_from_isr(group_of(f), flags, &woken);
        VELK_CRITICAL_EXIT();
        return queued ? flags : uint32_t(VelkStatusErrorResource);
    }
    return kern_event_group_set_bits(group_of(f), flags);
}

uint32_t velk_event_flag_clear(VelkEventFlag* f, uint32_t flags) {
    velk_check(f);
    velk_check((flags & ~VELK_EVENT_FLAG_MASK) == 0);
    if(kern_in_isr()) {
        VELK_CRITICAL_ENTER();
        // The queued call tells only whether it was accepted, so the value to return is read
        // first.
        uint32_t before = kern_event_group_get_bits(group_of(f));
        int queued = kern_event_group_clear_bits_from_isr(group_of(f), flags);
        VELK_CRITICAL_EXIT();
        return queued ? before : uint32_t(VelkStatusErrorResource);
    }
    return kern_event_group_clear_bits(group_of(f), flags);
}

uint32_t velk_event_flag_get(VelkEventFlag* f) {
    velk_check(f);
    return kern_event_group_get_bits(group_of(f));
}

uint32_t velk_event_flag_wait(VelkEventFlag* f, uint32_t flags, uint32_t options, uint32_t timeout) {
    velk_check(f);
    velk_check(!kern_in_isr());
    velk_check((flags & ~VELK_EVENT_FLAG_MASK) == 0);
    bool wait_all = (options & VelkFlagWaitAll) != 0;
    bool clear = (options & VelkFlagNoClear) == 0;
    uint32_t seen = kern_event_group_wait_bits(group_of(f), flags, clear, wait_all, timeout);
    // The wait can also end with the condition unmet, so its result is tested again: for flags 0x3
    // with 0x1 seen, waiting for all fails and waiting for any succeeds.
    bool satisfied = wait_all ? (seen & flags) == flags : (seen & flags) != 0;
    if(satisfied) return seen;
    // With a zero timeout the call is a poll, and an unmet condition gives the resource error.
    return uint32_t(timeout ? VelkStatusErrorTimeout : VelkStatusErrorResource);
}

} // extern "C"
