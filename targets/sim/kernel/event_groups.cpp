// Event groups of 24 bits: waits for any or all of a set of bits, optionally clearing them on
// exit. From an interrupt, setting and clearing are deferred to the timer task.
#include "kernel/kernel_i.h"

namespace kern {

namespace {

struct EventGroupImpl {
    uint32_t bits = 0;
    WaitList waiters;
};

// With bits 0b0101 and want 0b0011, waiting for any is satisfied by bit 0, but waiting for all is
// not, as bit 1 is missing.
bool eg_satisfied(uint32_t bits, uint32_t want, bool all) {
    return all ? (bits & want) == want : (bits & want) != 0;
}

// Gives the setter the signature that a pended call needs; the group travels as the void pointer.
void eg_set_pended(void* g, uint32_t bits) {
    kern_event_group_set_bits(static_cast<KernEventGroup>(g), bits);
}
void eg_clear_pended(void* g, uint32_t bits) {
    kern_event_group_clear_bits(static_cast<KernEventGroup>(g), bits);
}

} // namespace

} // namespace kern

using namespace kern;

extern "C" {

KernEventGroup kern_event_group_create_static(KernStaticEventGroup* storage) {
    KASSERT(storage != nullptr);
    // The caller's storage holds just a pointer to this heap object and itself serves as the
    // handle, so it must outlive the group.
    impl_slot<EventGroupImpl>(storage) = new EventGroupImpl();
    return storage;
}

uint32_t kern_event_group_set_bits(KernEventGroup group, uint32_t bits) {
    Lock lk(g_lock);
    note_stack();
    KASSERT((bits & ~KERN_EVENT_GROUP_BITS) == 0);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    g->bits |= bits;
    uint32_t after = g->bits;
    // Every satisfied waiter sees the value of this moment; the bits that waiters asked to
    // clear on exit are cleared once all of them were woken.
    uint32_t clear = 0;
    std::vector<Tcb*> wake;
    for(Tcb* t : g->waiters.tasks)
        if(eg_satisfied(g->bits, t->eg_bits, t->eg_all)) wake.push_back(t);
    // Woken in a second pass, so that the waiter list is not walked while unblock runs. With bits
    // 0b011, one waiter clearing 0b001 and another clearing 0b010 both see 0b011; then both bits
    // are cleared.
    for(Tcb* t : wake) {
        t->eg_result = g->bits;
        if(t->eg_clear) clear |= t->eg_bits;
        unblock(t, Wake::Signal);
    }
    g->bits &= ~clear;
    reschedule(lk);
    // The value before the clearing for waiters, so it can show bits that the group no longer has.
    return after;
}

uint32_t kern_event_group_clear_bits(KernEventGroup group, uint32_t bits) {
    Lock lk(g_lock);
    KASSERT((bits & ~KERN_EVENT_GROUP_BITS) == 0);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    uint32_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

uint32_t kern_event_group_wait_bits(KernEventGroup group, uint32_t bits, int clear_on_exit,
                                    int wait_all, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    KASSERT(!g_isr_nesting && bits != 0 && (bits & ~KERN_EVENT_GROUP_BITS) == 0);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(eg_satisfied(g->bits, bits, wait_all)) {
            uint32_t seen = g->bits;
            if(clear_on_exit) g->bits &= ~bits;
            return seen;
        }
        // The bits returned here do not satisfy the wait, so a caller has to test the result to
        // tell success from a time-out.
        if(cannot_block(timeout, deadline)) return g->bits;
        Tcb* self = g_current;
        self->eg_bits = bits;
        self->eg_all = wait_all != 0;
        self->eg_clear = clear_on_exit != 0;
        // After a signal the saved result counts, not the group's bits: the setter may have
        // cleared them before this task runs again. It also did the clearing on exit, so none is
        // done here.
        if(block_current(lk, &g->waiters, deadline, "event group", group) == Wake::Signal)
            return self->eg_result;
        return g->bits;
    }
}

uint32_t kern_event_group_get_bits(KernEventGroup group) {
    Lock lk(g_lock);
    return impl<EventGroupImpl>(group)->bits;
}

// The bits change when the pended call runs, not by the time this returns.
int kern_event_group_set_bits_from_isr(KernEventGroup group, uint32_t bits, int* woken) {
    return kern_timer_pend_function_call_from_isr(eg_set_pended, group, bits, woken);
}

int kern_event_group_clear_bits_from_isr(KernEventGroup group, uint32_t bits) {
    return kern_timer_pend_function_call_from_isr(eg_clear_pended, group, bits, nullptr);
}

void kern_event_group_delete(KernEventGroup group) {
    Lock lk(g_lock);
    EventGroupImpl* g = impl<EventGroupImpl>(group);
    // Deleting does not wake anyone: no task may still be waiting.
    KASSERT(g->waiters.tasks.empty());
    delete g;
    impl_slot<EventGroupImpl>(group) = nullptr;
}

} // extern "C"
