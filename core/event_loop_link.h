// What an object needs to be watched by an event loop: a link with one slot per direction,
// and a contract that gives the link and the object's current level.
#pragma once

#include <core/base.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VelkEventLoopEventIn = 0x00000001u,  // something to take
    VelkEventLoopEventOut = 0x00000002u, // room to put
    VelkEventLoopEventMask = 0x00000003u,
    VelkEventLoopEventFlagEdge = 0x00000004u, // called once per signal, no level check
    VelkEventLoopEventFlagOnce = 0x00000008u, // unsubscribed before its first call
    VelkEventLoopEventFlagMask = 0xFFFFFFFCu,
    VelkEventLoopEventReserved = 0xFFFFFFFFu,
} VelkEventLoopEvent;

typedef void VelkEventLoopObject;
typedef struct VelkEventLoopItem VelkEventLoopItem;

typedef struct {
    VelkEventLoopItem* item_in;
    VelkEventLoopItem* item_out;
} VelkEventLoopLink;

typedef VelkEventLoopLink* (*VelkEventLoopContractGetLink)(VelkEventLoopObject* object);
typedef bool (*VelkEventLoopContractGetLevel)(VelkEventLoopObject* object, VelkEventLoopEvent event);

typedef struct {
    VelkEventLoopContractGetLink get_link;
    VelkEventLoopContractGetLevel get_level;
} VelkEventLoopContract;

// Called by a watched object after an operation succeeded (any thread or interrupt).
void velk_event_loop_link_notify(VelkEventLoopLink* link, VelkEventLoopEvent event);

#ifdef __cplusplus
}
#endif
