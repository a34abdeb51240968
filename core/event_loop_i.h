// Internal layout of the event loop, shared by its modules (loop, timers, tick).
#pragma once

#include <core/event_loop.h>
#include <core/thread.h>

struct VelkEventLoopItem {
    VelkEventLoop* owner; // NULL once the item is to be freed after its running callback
    VelkEventLoopEvent event;
    VelkEventLoopObject* object;
    const VelkEventLoopContract* contract;
    VelkEventLoopEventCallback callback;
    void* callback_context;
    // Waiting-list node: the item is waiting exactly while it is linked.
    VelkEventLoopItem* waiting_prev;
    VelkEventLoopItem* waiting_next;
    bool waiting;
};

typedef enum {
    VelkEventLoopTimerRequestNone = 0,
    VelkEventLoopTimerRequestStart = 1,
    VelkEventLoopTimerRequestStop = 2,
    VelkEventLoopTimerRequestFree = 3,
} VelkEventLoopTimerRequest;

struct VelkEventLoopTimer {
    VelkEventLoop* owner;
    VelkEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    VelkEventLoopTimer* list_prev; // timer_list: active timers by remaining time
    VelkEventLoopTimer* list_next;
    VelkEventLoopTimer* queue_prev; // timer_queue: timers with a pending request
    VelkEventLoopTimer* queue_next;
    bool queued;
    VelkEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

typedef struct {
    VelkEventLoopObject* object;
    VelkEventLoopItem* item;
} VelkEventLoopTreeEntry;

typedef struct VelkEventLoopPendingNode {
    VelkEventLoopPendingCallback callback;
    void* context;
    struct VelkEventLoopPendingNode* next;
} VelkEventLoopPendingNode;

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    VelkEventLoopTickCallback callback;
    void* callback_context;
} VelkEventLoopTick;

typedef struct {
    volatile uint32_t events;
    VelkEventLoopCustomCallback callback;
    void* context;
} VelkEventLoopCustom;

struct VelkEventLoop {
    VelkThreadId thread_id;
    volatile VelkEventLoopState state;
    VelkEventLoopItem* volatile current_item;
    // Subscribed objects, ordered by address.
    VelkEventLoopTreeEntry* tree;
    size_t tree_count;
    size_t tree_capacity;
    VelkEventLoopItem* waiting_head;
    VelkEventLoopItem* waiting_tail;
    VelkEventLoopTimer* timer_list_head;
    VelkEventLoopTimer* timer_list_tail;
    VelkEventLoopTimer* timer_queue_head;
    VelkEventLoopTimer* timer_queue_tail;
    VelkEventLoopPendingNode* pending_head;
    VelkEventLoopPendingNode* pending_tail;
    VelkEventLoopTick tick;
    VelkEventLoopCustom custom;
};

#define VELK_EVENT_LOOP_NOTIFY_WORD 2u

void velk_event_loop_notify(VelkEventLoop* loop, uint32_t flags);

// Timers (event_loop_timer).
uint32_t velk_event_loop_get_timer_wait_time(const VelkEventLoop* loop);
void velk_event_loop_process_timer_queue(VelkEventLoop* loop);
bool velk_event_loop_process_expired_timers(VelkEventLoop* loop);

// Tick (event_loop_tick).
void velk_event_loop_tick_init(VelkEventLoop* loop);
uint32_t velk_event_loop_get_tick_wait_time(const VelkEventLoop* loop);
void velk_event_loop_process_tick(VelkEventLoop* loop);
