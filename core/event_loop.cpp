/*
 * Runs the callbacks of one owner thread from a single wait on its notification word. Ready
 * objects, pended callbacks and custom events are recorded inside a critical section and then
 * signalled by a flag bit. The run loop wakes on the bits and handles one ready object, timer
 * requests, pended callbacks and custom events in that order, then a due timer or the tick. The
 * table of subscriptions is used by the owner thread alone and has no lock. An item stays
 * allocated until it is unsubscribed, and it outlives its own running callback.
 */
#include <core/event_loop_i.h>

#include <core/check.h>
#include <core/critical.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/memmgr.h>
#include <port/kernel.h>

#include <string.h>

#define TAG "VelkEventLoop"

namespace {

void loop_check_owner(const VelkEventLoop* loop) {
    velk_check(loop);
    // The subscription table is not locked, so calls that touch it must come from the thread that
    // allocated the loop.
    velk_check(loop->thread_id == velk_thread_get_current_id());
}

// ---- Map of subscribed objects (owner thread only) ----------------------------------------------

// Index of the first entry whose object is not below `object`.
size_t tree_lower_bound(const VelkEventLoop* loop, const VelkEventLoopObject* object) {
    size_t low = 0, high = loop->tree_count;
    // Entries before low are below the object, and entries from high on are not. With objects at
    // 0x100, 0x200 and 0x300, a search for 0x250 goes to low 2, then high 2, and returns 2, the
    // place where it would be inserted.
    while(low < high) {
        size_t mid = (low + high) / 2;
        if((uintptr_t)loop->tree[mid].object < (uintptr_t)object)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

VelkEventLoopItem* tree_find(const VelkEventLoop* loop, const VelkEventLoopObject* object) {
    size_t at = tree_lower_bound(loop, object);
    // The bound may be one past the last entry or the next higher object, so both cases are ruled
    // out first.
    return at < loop->tree_count && loop->tree[at].object == object ? loop->tree[at].item : nullptr;
}

void tree_insert(VelkEventLoop* loop, VelkEventLoopObject* object, VelkEventLoopItem* item) {
    if(loop->tree_count == loop->tree_capacity) {
        // Capacity grows 0, 4, 8, 16 and is not reduced on removal. The first growth hands a null
        // table to velk_realloc.
        size_t capacity = loop->tree_capacity ? loop->tree_capacity * 2 : 4;
        loop->tree = static_cast<VelkEventLoopTreeEntry*>(velk_realloc(loop->tree, capacity * sizeof(VelkEventLoopTreeEntry)));
        loop->tree_capacity = capacity;
    }
    size_t at = tree_lower_bound(loop, object);
    // With three entries and a new one for index 1, entries 1 and 2 move up one place; at the end
    // of the table nothing moves. The ranges overlap, which memcpy would not allow.
    memmove(&loop->tree[at + 1], &loop->tree[at], (loop->tree_count - at) * sizeof(VelkEventLoopTreeEntry));
    loop->tree[at].object = object;
    loop->tree[at].item = item;
    loop->tree_count++;
}

void tree_remove(VelkEventLoop* loop, const VelkEventLoopObject* object) {
    size_t at = tree_lower_bound(loop, object);
    velk_check(at < loop->tree_count && loop->tree[at].object == object);
    memmove(&loop->tree[at], &loop->tree[at + 1], (loop->tree_count - at - 1) * sizeof(VelkEventLoopTreeEntry));
    loop->tree_count--;
}

// ---- Waiting list (critical sections) ------------------------------------------------------------

void waiting_append(VelkEventLoop* loop, VelkEventLoopItem* item) {
    // The caller holds the critical section and has seen that the item is not waiting; linking it
    // twice would corrupt the list.
    item->waiting_next = nullptr;
    item->waiting_prev = loop->waiting_tail;
    if(loop->waiting_tail)
        loop->waiting_tail->waiting_next = item;
    else
        loop->waiting_head = item;
    loop->waiting_tail = item;
    item->waiting = true;
}

void waiting_remove(VelkEventLoop* loop, VelkEventLoopItem* item) {
    if(item->waiting_prev)
        item->waiting_prev->waiting_next = item->waiting_next;
    else
        loop->waiting_head = item->waiting_next;
    if(item->waiting_next)
        item->waiting_next->waiting_prev = item->waiting_prev;
    else
        loop->waiting_tail = item->waiting_prev;
    item->waiting_prev = item->waiting_next = nullptr;
    // From here on, the next signal can link the item again.
    item->waiting = false;
}

void velk_event_loop_item_notify(VelkEventLoopItem* item) {
    VELK_CRITICAL_ENTER();
    velk_assert(item->owner);
    VelkEventLoop* loop = item->owner;
    // Several signals before the loop gets to the item collapse into one entry.
    if(!item->waiting) waiting_append(loop, item);
    VELK_CRITICAL_EXIT();
    // The bit is set after the item is linked, so the woken loop is sure to find it.
    velk_event_loop_notify(loop, VelkEventLoopFlagEvent);
}

VelkEventLoopEvent item_direction(const VelkEventLoopItem* item) {
    return VelkEventLoopEvent(item->event & VelkEventLoopEventMask);
}

// ---- One pass ------------------------------------------------------------------------------------

void velk_event_loop_process_waiting_list(VelkEventLoop* loop) {
    // Takes one item per call and asks for another pass if more are waiting, so that stop
    // requests, timers and other work get their turn between object callbacks.
    VELK_CRITICAL_ENTER();
    VelkEventLoopItem* item = loop->waiting_head;
    // The item leaves the list before its callback runs, so a signal that arrives during the
    // callback links it again and is not lost.
    if(item) waiting_remove(loop, item);
    VELK_CRITICAL_EXIT();
    if(!item) return;

    // Marks the item as running, so that unsubscribing it, on the next line or inside the
    // callback, leaves its memory for this function to free.
    loop->current_item = item;
    // Unsubscribing first lets the callback subscribe the same object again. The callback must not
    // unsubscribe it without doing so, as the lookup would then fail its check.
    if(item->event & VelkEventLoopEventFlagOnce) velk_event_loop_unsubscribe(loop, item->object);

    VelkEventLoopProcessStatus status = VelkEventLoopProcessStatusComplete;
    // An edge item is called without asking for the level. A level item is called only if the
    // object is still ready, since its state may have changed after the signal.
    if(item->event & VelkEventLoopEventFlagEdge) {
        item->callback(item->object, item->callback_context);
    } else if(item->contract->get_level(item->object, item_direction(item))) {
        item->callback(item->object, item->callback_context);
        // A callback that unsubscribed may also have freed the object: its level is not read then.
        if(item->owner && item->contract->get_level(item->object, item_direction(item)))
            status = VelkEventLoopProcessStatusIncomplete;
    }
    loop->current_item = nullptr;
    if(item->owner == nullptr) status = VelkEventLoopProcessStatusFreeLater;

    // An object that is still ready goes to the tail. With level items A and B waiting and A
    // holding two messages, taken one per call, the order is A, B, A.
    if(status == VelkEventLoopProcessStatusIncomplete)
        velk_event_loop_item_notify(item);
    else if(status == VelkEventLoopProcessStatusFreeLater)
        velk_free(item);

    if(loop->waiting_head) velk_event_loop_notify(loop, VelkEventLoopFlagEvent);
}

void velk_event_loop_process_pending(VelkEventLoop* loop) {
    VELK_CRITICAL_ENTER();
    VelkEventLoopPendingNode* node = loop->pending_head;
    // The whole list is detached at once, so anything these callbacks pend goes to a new list and
    // runs on a later pass, not in this loop.
    loop->pending_head = loop->pending_tail = nullptr;
    VELK_CRITICAL_EXIT();
    while(node) {
        VelkEventLoopPendingNode* next = node->next;
        node->callback(node->context);
        velk_free(node);
        node = next;
    }
}

void velk_event_loop_process_custom(VelkEventLoop* loop) {
    if(!loop->custom.callback) return;
    VELK_CRITICAL_ENTER();
    uint32_t events = loop->custom.events;
    // Reading and clearing share one section, or bits added in between would be lost. Bits 0x1 and
    // 0x4 set before this point arrive in one call as 0x5.
    loop->custom.events = 0;
    VELK_CRITICAL_EXIT();
    loop->custom.callback(events, loop->custom.context);
}

} // namespace

void velk_event_loop_notify(VelkEventLoop* loop, uint32_t flags) {
    KernTask task = static_cast<KernTask>(loop->thread_id);
    if(kern_in_isr()) {
        int woken = 0;
        kern_task_notify_from_isr(task, VELK_EVENT_LOOP_NOTIFY_WORD, flags, &woken);
    } else {
        kern_task_notify(task, VELK_EVENT_LOOP_NOTIFY_WORD, flags);
    }
}

extern "C" {

VelkEventLoop* velk_event_loop_alloc(void) {
    VelkThread* thread = velk_thread_get_current();
    velk_check(thread);
    // Lists, counters and state are not set here but are later read as empty or zero, so this
    // relies on velk_malloc returning cleared memory.
    auto* loop = static_cast<VelkEventLoop*>(velk_malloc(sizeof(VelkEventLoop)));
    loop->thread_id = velk_thread_get_current_id();
    // Drops bits left in this notification word from earlier use of the thread, so that a stale
    // stop cannot end the new loop's run.
    kern_task_notify_wait(VELK_EVENT_LOOP_NOTIFY_WORD, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, 0);
    // A signal callback that the thread already has is kept.
    if(velk_thread_get_signal_callback(thread) == nullptr)
        velk_thread_set_signal_callback(thread, velk_event_loop_signal_callback, loop);
    return loop;
}

void velk_event_loop_free(VelkEventLoop* loop) {
    loop_check_owner(loop);
    velk_check(loop->state == VelkEventLoopStateStopped);
    VelkThread* thread = velk_thread_get_current();
    if(velk_thread_get_signal_callback(thread) == velk_event_loop_signal_callback)
        velk_thread_set_signal_callback(thread, nullptr, nullptr);

    // Freeing a timer only queues a request. Handling the queue here releases such timers, which
    // could otherwise still be linked and fail the next check.
    velk_event_loop_process_timer_queue(loop);
    velk_check(loop->timer_list_head == nullptr);
    velk_check(loop->waiting_head == nullptr);
    velk_check(loop->tree_count == 0);
    velk_free(loop->tree);
    // Callbacks still pending are discarded without being called.
    for(VelkEventLoopPendingNode* node = loop->pending_head; node;) {
        VelkEventLoopPendingNode* next = node->next;
        velk_free(node);
        node = next;
    }

    uint32_t flags = 0;
    if(kern_task_notify_wait(VELK_EVENT_LOOP_NOTIFY_WORD, 0, 0xFFFFFFFFu, &flags, 0) && flags)
        VELK_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);
    velk_free(loop);
}

void velk_event_loop_run(VelkEventLoop* loop) {
    loop_check_owner(loop);
    velk_event_loop_tick_init(loop);
    loop->state = VelkEventLoopStateRunning;
    // A stop sent before this point is still in the notification word, so the run then returns on
    // its first pass.
    for(;;) {
        uint32_t wait = velk_event_loop_get_timer_wait_time(loop);
        uint32_t tick_wait = velk_event_loop_get_tick_wait_time(loop);
        // Sleeps no longer than the nearer of the next timer and the next tick; a flag bit ends
        // the wait sooner.
        if(tick_wait < wait) wait = tick_wait;

        uint32_t flags = 0;
        if(kern_task_notify_wait(VELK_EVENT_LOOP_NOTIFY_WORD, 0, VelkEventLoopFlagAll, &flags, wait)) {
            flags &= VelkEventLoopFlagAll;
            if(flags & VelkEventLoopFlagStop) {
                loop->state = VelkEventLoopStateStopped;
                // Work that arrived with the stop stays pending for the next run.
                uint32_t rest = flags & ~uint32_t(VelkEventLoopFlagStop);
                if(rest) velk_event_loop_notify(loop, rest);
                return;
            }
            if(flags & VelkEventLoopFlagEvent) velk_event_loop_process_waiting_list(loop);
            if(flags & VelkEventLoopFlagTimer) velk_event_loop_process_timer_queue(loop);
            if(flags & VelkEventLoopFlagPending) velk_event_loop_process_pending(loop);
            if(flags & VelkEventLoopFlagCustom) velk_event_loop_process_custom(loop);
        }
        // At most one timer callback runs per pass, and the tick gets its turn only when none did.
        // A tick that is put off has a wait time of zero, so the next pass follows without
        // sleeping.
        if(!velk_event_loop_process_expired_timers(loop)) velk_event_loop_process_tick(loop);
    }
}

void velk_event_loop_object_subscribe(VelkEventLoop* loop, VelkEventLoopObject* object,
                                      const VelkEventLoopContract* contract, VelkEventLoopEvent event,
                                      VelkEventLoopEventCallback callback, void* context) {
    velk_check(loop && object && callback);
    velk_assert(contract);
    loop_check_owner(loop);
    // The table is keyed by the object alone, so a loop can watch an object in one direction only,
    // not with two subscriptions.
    velk_check(tree_find(loop, object) == nullptr);

    auto* item = static_cast<VelkEventLoopItem*>(velk_malloc(sizeof(VelkEventLoopItem)));
    item->owner = loop;
    item->contract = contract;
    item->object = object;
    item->event = event;
    item->callback = callback;
    item->callback_context = context;
    tree_insert(loop, object, item);

    // Once the slot is filled, another thread or an interrupt can queue the item, so all its
    // fields are set before this. Each slot holds one item, so two loops cannot watch the same
    // direction of an object.
    VELK_CRITICAL_ENTER();
    VelkEventLoopLink* link = contract->get_link(object);
    VelkEventLoopEvent direction = item_direction(item);
    if(direction == VelkEventLoopEventIn) {
        velk_check(link->item_in == nullptr);
        link->item_in = item;
    } else if(direction == VelkEventLoopEventOut) {
        velk_check(link->item_out == nullptr);
        link->item_out = item;
    } else {
        // Reached when the direction bits are 0 or 3: exactly one direction must be given.
        velk_crash(NULL);
    }
    VELK_CRITICAL_EXIT();

    // An object that became ready before the slot was filled sent no signal to this item, so the
    // level is checked once here. An edge item skips this and waits for the next signal.
    if(!(event & VelkEventLoopEventFlagEdge) && contract->get_level(object, direction))
        velk_event_loop_item_notify(item);
}

void velk_event_loop_subscribe_message_queue(VelkEventLoop* loop, VelkMessageQueue* queue, VelkEventLoopEvent event,
                                             VelkEventLoopEventCallback callback, void* context) {
    velk_event_loop_object_subscribe(loop, queue, &velk_message_queue_event_loop_contract, event, callback, context);
}

void velk_event_loop_subscribe_semaphore(VelkEventLoop* loop, VelkSemaphore* semaphore, VelkEventLoopEvent event,
                                         VelkEventLoopEventCallback callback, void* context) {
    velk_event_loop_object_subscribe(loop, semaphore, &velk_semaphore_event_loop_contract, event, callback, context);
}

void velk_event_loop_subscribe_stream_buffer(VelkEventLoop* loop, VelkStreamBuffer* stream_buffer,
                                             VelkEventLoopEvent event, VelkEventLoopEventCallback callback,
                                             void* context) {
    velk_event_loop_object_subscribe(loop, stream_buffer, &velk_stream_buffer_event_loop_contract, event, callback,
                                     context);
}

void velk_event_loop_unsubscribe(VelkEventLoop* loop, VelkEventLoopObject* object) {
    loop_check_owner(loop);
    velk_check(object);
    VelkEventLoopItem* item = tree_find(loop, object);
    velk_check(item && item->owner == loop);
    tree_remove(loop, object);

    bool free_now;
    // The slot is cleared and the item unlinked in one section, so no signal can find the item in
    // between and queue it again before it is freed.
    VELK_CRITICAL_ENTER();
    VelkEventLoopLink* link = item->contract->get_link(object);
    if(item_direction(item) == VelkEventLoopEventIn) {
        velk_check(link->item_in == item);
        link->item_in = nullptr;
    } else {
        velk_check(link->item_out == item);
        link->item_out = nullptr;
    }
    if(item->waiting) waiting_remove(loop, item);
    // While the item's own callback is being run, the pass still reads the item; a null owner
    // tells it to do the freeing.
    free_now = loop->current_item != item;
    if(!free_now) item->owner = nullptr;
    VELK_CRITICAL_EXIT();

    if(free_now) velk_free(item);
}

bool velk_event_loop_is_subscribed(VelkEventLoop* loop, VelkEventLoopObject* object) {
    loop_check_owner(loop);
    return tree_find(loop, object) != nullptr;
}

void velk_event_loop_set_custom_event_callback(VelkEventLoop* loop, VelkEventLoopCustomCallback callback, void* context) {
    loop_check_owner(loop);
    velk_check(callback);
    loop->custom.callback = callback;
    loop->custom.context = context;
    // Events that came while there was no callback stay stored, but their flag may already have
    // been used up, so it is raised again.
    if(loop->custom.events) velk_event_loop_notify(loop, VelkEventLoopFlagCustom);
}

void velk_event_loop_stop(VelkEventLoop* loop) {
    velk_check(loop);
    // Only sets the bit: a callback in progress and the rest of its pass finish before the run
    // returns.
    velk_event_loop_notify(loop, VelkEventLoopFlagStop);
}

void velk_event_loop_set_custom_event(VelkEventLoop* loop, uint32_t events) {
    velk_check(loop);
    VELK_CRITICAL_ENTER();
    loop->custom.events = loop->custom.events | events;
    VELK_CRITICAL_EXIT();
    velk_event_loop_notify(loop, VelkEventLoopFlagCustom);
}

void velk_event_loop_pend_callback(VelkEventLoop* loop, VelkEventLoopPendingCallback callback, void* context) {
    velk_check(loop && callback);
    auto* node = static_cast<VelkEventLoopPendingNode*>(velk_malloc(sizeof(VelkEventLoopPendingNode)));
    node->callback = callback;
    node->context = context;
    VELK_CRITICAL_ENTER();
    // A null tail means that the list is empty or was just detached by the loop, so the node
    // starts a new one.
    if(loop->pending_tail)
        loop->pending_tail->next = node;
    else
        loop->pending_head = node;
    loop->pending_tail = node;
    VELK_CRITICAL_EXIT();
    velk_event_loop_notify(loop, VelkEventLoopFlagPending);
}

VelkEventLoopState velk_event_loop_get_state(VelkEventLoop* loop) {
    velk_check(loop);
    return loop->state;
}

bool velk_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if(signal != 0) return false;
    velk_event_loop_stop(static_cast<VelkEventLoop*>(context));
    return true;
}

void velk_event_loop_link_notify(VelkEventLoopLink* link, VelkEventLoopEvent event) {
    VelkEventLoop* loop = nullptr;
    // The slot is read in the same section that queues the item, because unsubscribing clears the
    // slot under the same protection and may free the item right after.
    VELK_CRITICAL_ENTER();
    VelkEventLoopItem* item;
    // The event must be a bare direction: a value with a flag bit added, such as 0x5, ends in the
    // crash branch.
    if(event == VelkEventLoopEventIn)
        item = link->item_in;
    else if(event == VelkEventLoopEventOut)
        item = link->item_out;
    else
        velk_crash(NULL);
    if(item) {
        velk_assert(item->owner);
        loop = item->owner;
        if(!item->waiting) waiting_append(loop, item);
    }
    VELK_CRITICAL_EXIT();
    // Uses the copied loop pointer, since the owner thread may have freed the item once the
    // section ended.
    if(loop) velk_event_loop_notify(loop, VelkEventLoopFlagEvent);
}

} // extern "C"
