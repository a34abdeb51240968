/*
 * Wraps a kernel semaphore, binary or counting, for use from threads and interrupts and for
 * watching by an event loop. A successful release notifies In, since there is a count to take; a
 * successful acquire notifies Out, since there is room to release again. Failed calls notify
 * nothing. The handle is the address of the embedded storage, and the object must be off the event
 * loop before it is freed.
 */
#include <core/semaphore.h>

#include <core/check.h>
#include <core/memmgr.h>
#include <port/kernel.h>

struct VelkSemaphore {
    alignas(8) unsigned char container[sizeof(KernStaticSemaphore)];
    VelkEventLoopLink event_loop_link;
};

static KernSemaphore semaphore_of(VelkSemaphore* s) { return reinterpret_cast<KernSemaphore>(s->container); }

extern "C" {

VelkSemaphore* velk_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    velk_check(!kern_in_isr());
    velk_check(max_count > 0 && initial_count <= max_count);
    // The link is left unset, yet free expects NULL pointers in it, so zeroed memory from
    // velk_malloc is required.
    auto* s = static_cast<VelkSemaphore*>(velk_malloc(sizeof(VelkSemaphore)));
    auto* storage = reinterpret_cast<KernStaticSemaphore*>(s->container);
    KernSemaphore handle;
    if(max_count == 1) {
        handle = kern_semaphore_create_binary_static(storage);
        // The binary create call takes no initial count, so a count of 1 is added by giving once.
        if(initial_count) kern_semaphore_give(handle);
    } else {
        handle = kern_semaphore_create_counting_static(storage, max_count, initial_count);
    }
    velk_check(handle == semaphore_of(s));
    return s;
}

void velk_semaphore_free(VelkSemaphore* s) {
    velk_check(s);
    velk_check(!kern_in_isr());
    velk_check(s->event_loop_link.item_in == NULL && s->event_loop_link.item_out == NULL);
    kern_semaphore_delete(semaphore_of(s));
    velk_free(s);
}

VelkStatus velk_semaphore_acquire(VelkSemaphore* s, uint32_t timeout) {
    velk_check(s);
    if(kern_in_isr()) {
        // An interrupt cannot block, so only an immediate attempt is accepted.
        if(timeout != 0) return VelkStatusErrorParameter;
        int woken = 0;
        if(!kern_semaphore_take_from_isr(semaphore_of(s), &woken)) return VelkStatusErrorResource;
    } else if(!kern_semaphore_take(semaphore_of(s), timeout)) {
        return timeout ? VelkStatusErrorTimeout : VelkStatusErrorResource;
    }
    velk_event_loop_link_notify(&s->event_loop_link, VelkEventLoopEventOut);
    return VelkStatusOk;
}

VelkStatus velk_semaphore_release(VelkSemaphore* s) {
    velk_check(s);
    int given;
    if(kern_in_isr()) {
        int woken = 0;
        given = kern_semaphore_give_from_isr(semaphore_of(s), &woken);
    } else {
        given = kern_semaphore_give(semaphore_of(s));
    }
    // A semaphore already at its maximum refuses the release, and the caller gets ErrorResource
    // whatever the context.
    if(!given) return VelkStatusErrorResource;
    velk_event_loop_link_notify(&s->event_loop_link, VelkEventLoopEventIn);
    return VelkStatusOk;
}

uint32_t velk_semaphore_get_count(VelkSemaphore* s) {
    velk_check(s);
    return kern_semaphore_count(semaphore_of(s));
}

uint32_t velk_semaphore_get_space(VelkSemaphore* s) {
    velk_check(s);
    // For a maximum of 5 and a count of 2 the space is 3, the number of releases that would still
    // succeed.
    return kern_semaphore_max(semaphore_of(s)) - kern_semaphore_count(semaphore_of(s));
}

VelkEventLoopLink* velk_semaphore_event_loop_get_link(VelkEventLoopObject* object) {
    velk_assert(object);
    return &static_cast<VelkSemaphore*>(object)->event_loop_link;
}

bool velk_semaphore_event_loop_get_level(VelkEventLoopObject* object, VelkEventLoopEvent event) {
    velk_assert(object);
    auto* s = static_cast<VelkSemaphore*>(object);
    if(event == VelkEventLoopEventIn) return velk_semaphore_get_count(s) > 0;
    if(event == VelkEventLoopEventOut) return velk_semaphore_get_space(s) > 0;
    // Only In and Out have a level here; another event value is a programming error.
    velk_crash(NULL);
}

const VelkEventLoopContract velk_semaphore_event_loop_contract = {
    velk_semaphore_event_loop_get_link,
    velk_semaphore_event_loop_get_level,
};

} // extern "C"
