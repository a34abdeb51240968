// Queues, binary and counting semaphores, and normal and recursive mutexes with priority
// inheritance: a mutex is handed straight to its first waiter on release.
#include "kernel/kernel_i.h"

#include <cstdio>
#include <cstring>

namespace kern {

namespace {

// Passes items, counts and ownership between tasks and interrupt handlers, and parks tasks that
// cannot go on. Queues and semaphores share one scheme: a task tries, blocks on a wait list when
// it fails, and tries again once woken, since a wake-up only hints that something changed. Mutexes
// differ: the giver makes the first waiter the holder before waking it. A typical call changes the
// object under g_lock, lets unblock make a waiter ready, and ends with reschedule, or with
// isr_note_woken in an interrupt handler.
struct QueueImpl {
    uint32_t length = 0, item_size = 0;
    uint8_t* buffer = nullptr;
    uint32_t head = 0, count = 0;
    WaitList senders, receivers;
};

struct SemaphoreImpl {
    uint32_t max = 1, count = 0;
    WaitList takers;
};

// Holder of mutexes taken before the scheduler starts (the reset context).
KernStaticTask g_boot_storage;
Tcb* g_boot_tcb = nullptr;
// Gives code that runs before the first task an owner of its own, made on first use. A mutex taken
// then must also be given back before the scheduler starts, because afterwards g_current is set
// and no longer matches the holder.
Tcb* mutex_owner_self() {
    if(g_current) return g_current;
    if(!g_boot_tcb) {
        g_boot_tcb = new Tcb();
        std::snprintf(g_boot_tcb->name, sizeof(g_boot_tcb->name), "main");
        g_boot_tcb->storage = &g_boot_storage;
        impl_slot<Tcb>(&g_boot_storage) = g_boot_tcb;
    }
    return g_boot_tcb;
}

// Copies the item in behind the newest one and makes the first receiver ready; switching to it is
// left to the caller. With length 4, head 3 and count 2, slots 3 and 0 are full and the item goes
// to (3 + 2) % 4 = 1. An item size of 0 skips the copy, so only the count changes.
bool queue_put(QueueImpl* q, const void* item) {
    if(q->count >= q->length) return false;
    if(q->item_size)
        std::memcpy(q->buffer + size_t((q->head + q->count) % q->length) * q->item_size, item, q->item_size);
    q->count++;
    // The item stays in the queue, so another task may fetch it before the woken receiver runs;
    // that one must check again.
    if(!q->receivers.tasks.empty()) unblock(q->receivers.tasks.front(), Wake::Signal);
    return true;
}

bool queue_get(QueueImpl* q, void* item) {
    if(q->count == 0) return false;
    if(q->item_size) std::memcpy(item, q->buffer + size_t(q->head) * q->item_size, q->item_size);
    q->head = (q->head + 1) % q->length;
    q->count--;
    if(!q->senders.tasks.empty()) unblock(q->senders.tasks.front(), Wake::Signal);
    return true;
}

// A task-side queue transfer: `move` puts or takes one item when it can; otherwise the caller waits
// on `waiters` until woken or timed out, and tries once more.
template <typename Move>
int queue_transfer(KernQueue queue, WaitList QueueImpl::*waiters, uint32_t timeout, Move move) {
    Lock lk(g_lock);
    note_stack();
    QueueImpl* q = impl<QueueImpl>(queue);
    // Worked out once, before the loop, so that repeated wake-ups without success do not extend
    // the wait.
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(move(q)) {
            reschedule(lk);
            return 1;
        }
        if(cannot_block(timeout, deadline)) return 0;
        if(block_current(lk, &(q->*waiters), deadline, "queue", queue) == Wake::Timeout) {
            // An item or a free slot may have turned up between the time-out firing and this task
            // getting the CPU.
            if(move(q)) {
                reschedule(lk);
                return 1;
            }
            return 0;
        }
    }
}

// The interrupt-side transfer: no waiting; `woken` when the task it unblocked outranks the
// interrupted one.
template <typename Move>
int queue_transfer_from_isr(KernQueue queue, WaitList QueueImpl::*other_side, int* woken, Move move) {
    Lock lk(g_lock);
    QueueImpl* q = impl<QueueImpl>(queue);
    WaitList& others = q->*other_side;
    // Read before the move, because unblock takes the woken task off this list. A failed move
    // wakes nobody, so top is used only after success.
    Tcb* top = others.tasks.empty() ? nullptr : others.tasks.front();
    if(!move(q)) return 0;
    isr_note_woken(top, woken);
    return 1;
}

// Raises the count even when a task is waiting; that task lowers it again in kern_semaphore_take.
// At the maximum the give is refused and nobody is woken.
int semaphore_give_locked(SemaphoreImpl* s, Tcb** woken_task) {
    if(s->count >= s->max) return 0;
    s->count++;
    if(!s->takers.tasks.empty()) {
        Tcb* t = s->takers.tasks.front();
        if(woken_task) *woken_task = t;
        unblock(t, Wake::Signal);
    }
    return 1;
}

} // namespace

} // namespace kern

using namespace kern;

extern "C" {

// ---- Queues ----------------------------------------------------------------------------------

KernQueue kern_queue_create_static(KernStaticQueue* storage, uint32_t length, uint32_t item_size,
                                   uint8_t* buffer) {
    // The buffer must hold length * item_size bytes, for example 96 for 8 items of 12, and must
    // outlive the queue, which keeps only the pointer. A zero length would break the modulo in
    // queue_put and queue_get.
    KASSERT(storage && length > 0);
    auto* q = new QueueImpl();
    q->length = length;
    q->item_size = item_size;
    q->buffer = buffer;
    impl_slot<QueueImpl>(storage) = q;
    return storage;
}

int kern_queue_send(KernQueue queue, const void* item, uint32_t timeout) {
    return queue_transfer(queue, &QueueImpl::senders, timeout, [&](QueueImpl* q) { return queue_put(q, item); });
}

int kern_queue_send_from_isr(KernQueue queue, const void* item, int* woken) {
    return queue_transfer_from_isr(queue, &QueueImpl::receivers, woken, [&](QueueImpl* q) { return queue_put(q, item); });
}

int kern_queue_receive(KernQueue queue, void* item, uint32_t timeout) {
    return queue_transfer(queue, &QueueImpl::receivers, timeout, [&](QueueImpl* q) { return queue_get(q, item); });
}

int kern_queue_receive_from_isr(KernQueue queue, void* item, int* woken) {
    return queue_transfer_from_isr(queue, &QueueImpl::senders, woken, [&](QueueImpl* q) { return queue_get(q, item); });
}

uint32_t kern_queue_count(KernQueue queue) {
    Lock lk(g_lock);
    return impl<QueueImpl>(queue)->count;
}

uint32_t kern_queue_spaces(KernQueue queue) {
    Lock lk(g_lock);
    QueueImpl* q = impl<QueueImpl>(queue);
    return q->length - q->count;
}

uint32_t kern_queue_length(KernQueue queue) { return impl<QueueImpl>(queue)->length; }

void kern_queue_reset(KernQueue queue) {
    Lock lk(g_lock);
    QueueImpl* q = impl<QueueImpl>(queue);
    // Forgets the items without touching their bytes in the buffer. The first blocked sender can
    // then retry its put.
    q->head = q->count = 0;
    if(!q->senders.tasks.empty()) unblock(q->senders.tasks.front(), Wake::Signal);
    reschedule(lk);
}

// ---- Semaphores ------------------------------------------------------------------------------

KernSemaphore kern_semaphore_create_binary_static(KernStaticSemaphore* storage) {
    return kern_semaphore_create_counting_static(storage, 1, 0);
}

KernSemaphore kern_semaphore_create_counting_static(KernStaticSemaphore* storage, uint32_t max,
                                                    uint32_t initial) {
    KASSERT(storage && max > 0 && initial <= max);
    auto* s = new SemaphoreImpl();
    s->max = max;
    s->count = initial;
    impl_slot<SemaphoreImpl>(storage) = s;
    return storage;
}

int kern_semaphore_take(KernSemaphore sem, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    SemaphoreImpl* s = impl<SemaphoreImpl>(sem);
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        // Unlike a queue transfer, a take unblocks nobody, so no reschedule follows.
        if(s->count > 0) {
            s->count--;
            return 1;
        }
        if(cannot_block(timeout, deadline)) return 0;
        if(block_current(lk, &s->takers, deadline, "semaphore", sem) == Wake::Timeout) {
            if(s->count > 0) {
                s->count--;
                return 1;
            }
            return 0;
        }
    }
}

int kern_semaphore_give(KernSemaphore sem) {
    Lock lk(g_lock);
    note_stack();
    int ok = semaphore_give_locked(impl<SemaphoreImpl>(sem), nullptr);
    reschedule(lk);
    return ok;
}

int kern_semaphore_take_from_isr(KernSemaphore sem, int* woken) {
    (void)woken;
    Lock lk(g_lock);
    SemaphoreImpl* s = impl<SemaphoreImpl>(sem);
    if(s->count == 0) return 0;
    s->count--;
    return 1;
}

int kern_semaphore_give_from_isr(KernSemaphore sem, int* woken) {
    Lock lk(g_lock);
    Tcb* t = nullptr;
    int ok = semaphore_give_locked(impl<SemaphoreImpl>(sem), &t);
    isr_note_woken(t, woken);
    return ok;
}

uint32_t kern_semaphore_count(KernSemaphore sem) {
    Lock lk(g_lock);
    return impl<SemaphoreImpl>(sem)->count;
}

uint32_t kern_semaphore_max(KernSemaphore sem) { return impl<SemaphoreImpl>(sem)->max; }

void kern_semaphore_delete(KernSemaphore sem) {
    Lock lk(g_lock);
    SemaphoreImpl* s = impl<SemaphoreImpl>(sem);
    // A task still waiting would keep a pointer into the freed object through waiting_on.
    KASSERT(s->takers.tasks.empty());
    delete s;
    impl_slot<SemaphoreImpl>(sem) = nullptr;
}

// ---- Mutexes ---------------------------------------------------------------------------------

KernMutex kern_mutex_create_static(KernStaticMutex* storage, int recursive) {
    KASSERT(storage != nullptr);
    auto* m = new MutexImpl();
    m->recursive = recursive != 0;
    impl_slot<MutexImpl>(storage) = m;
    return storage;
}

int kern_mutex_take(KernMutex mutex, uint32_t timeout) {
    Lock lk(g_lock);
    note_stack();
    MutexImpl* m = impl<MutexImpl>(mutex);
    Tcb* self = mutex_owner_self();
    KASSERT(!g_isr_nesting);
    uint64_t deadline = deadline_after(timeout);
    for(;;) {
        if(!m->holder) {
            m->holder = self;
            m->depth = 1;
            self->held.push_back(m);
            return 1;
        }
        // Nested takes are counted: after three of them the depth is 3, and only the third give
        // releases the mutex.
        if(m->holder == self && m->recursive) {
            m->depth++;
            return 1;
        }
        if(cannot_block(timeout, deadline)) return 0;
        // Passing the holder lets it inherit: while a task of priority 18 waits for a holder of
        // priority 5, the holder runs at 18.
        block_current(lk, &m->takers, deadline, "mutex", mutex, m->holder);
        if(m->holder == self) return 1; // handed over by the releasing holder
        if(m->holder) update_inherited(m->holder);
        // The holder may give the mutex back after this task's time-out fired but before the task
        // runs. With no waiter left on the list, holder then stays null, and another round takes
        // the mutex after all.
        if(!m->holder) continue;
        return 0;
    }
}

int kern_mutex_give(KernMutex mutex) {
    Lock lk(g_lock);
    note_stack();
    MutexImpl* m = impl<MutexImpl>(mutex);
    Tcb* self = mutex_owner_self();
    if(m->holder != self) return 0;
    if(--m->depth > 0) return 1;
    m->holder = nullptr;
    // Must come before update_inherited, or the waiters of this mutex would still count towards
    // the giver's priority.
    self->held.erase(std::find(self->held.begin(), self->held.end(), m));
    update_inherited(self);
    if(!m->takers.tasks.empty()) {
        // Hand the mutex straight to the first waiter, so that it cannot be overtaken.
        Tcb* next = m->takers.tasks.front();
        m->holder = next;
        m->depth = 1;
        next->held.push_back(m);
        // unblock takes next off takers, so the priority computed afterwards counts only the tasks
        // queued behind it.
        unblock(next, Wake::Signal);
        update_inherited(next);
    }
    // The giver may just have lost an inherited priority, so the new holder can outrank it now.
    reschedule(lk);
    return 1;
}

KernTask kern_mutex_holder(KernMutex mutex) {
    MutexImpl* m = impl<MutexImpl>(mutex);
    return handle_of(m->holder);
}

void kern_mutex_delete(KernMutex mutex) {
    Lock lk(g_lock);
    MutexImpl* m = impl<MutexImpl>(mutex);
    KASSERT(m->takers.tasks.empty());
    // Otherwise the holder's list would keep a pointer to the deleted mutex.
    if(m->holder) m->holder->held.erase(std::find(m->holder->held.begin(), m->holder->held.end(), m));
    delete m;
    impl_slot<MutexImpl>(mutex) = nullptr;
}

} // extern "C"
