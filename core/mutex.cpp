/*
 * Puts a kernel mutex, normal or recursive, into a heap object and turns the kernel's results into
 * VelkStatus values. The kernel handle is the address of the embedded storage, so it is derived on
 * each call and not stored. Alloc and free must run outside interrupts, while acquire and release
 * return an error there.
 */
#include <core/mutex.h>

#include <core/check.h>
#include <core/event_loop_link.h>
#include <core/memmgr.h>
#include <port/kernel.h>

struct VelkMutex {
    alignas(8) unsigned char container[sizeof(KernStaticMutex)];
    VelkEventLoopLink event_loop_link;
};

static KernMutex mutex_of(VelkMutex* m) { return reinterpret_cast<KernMutex>(m->container); }

extern "C" {

VelkMutex* velk_mutex_alloc(VelkMutexType type) {
    velk_check(!kern_in_isr());
    if(type != VelkMutexTypeNormal && type != VelkMutexTypeRecursive) velk_crash(NULL);
    auto* m = static_cast<VelkMutex*>(velk_malloc(sizeof(VelkMutex)));
    KernMutex handle = kern_mutex_create_static(reinterpret_cast<KernStaticMutex*>(m->container),
                                                type == VelkMutexTypeRecursive);
    velk_check(handle == mutex_of(m));
    return m;
}

void velk_mutex_free(VelkMutex* m) {
    velk_check(m);
    velk_check(!kern_in_isr());
    // Needs both pointers to be NULL from the start. Alloc does not set them, so it depends on
    // zeroed memory from velk_malloc.
    velk_check(m->event_loop_link.item_in == NULL && m->event_loop_link.item_out == NULL);
    kern_mutex_delete(mutex_of(m));
    velk_free(m);
}

VelkStatus velk_mutex_acquire(VelkMutex* m, uint32_t timeout) {
    velk_check(m);
    if(kern_in_isr()) return VelkStatusErrorISR;
    if(kern_mutex_take(mutex_of(m), timeout)) return VelkStatusOk;
    // A failed try with timeout 0 reports ErrorResource; a wait that ran out reports ErrorTimeout.
    return timeout ? VelkStatusErrorTimeout : VelkStatusErrorResource;
}

VelkStatus velk_mutex_release(VelkMutex* m) {
    velk_check(m);
    if(kern_in_isr()) return VelkStatusErrorISR;
    // The give comes before the scheduler test, so the kernel call is made in either case and only
    // the reported status differs.
    int given = kern_mutex_give(mutex_of(m));
    // Before the scheduler starts there is no holder to compare with: every release succeeds.
    if(kern_scheduler_state() == KernSchedulerNotStarted) return VelkStatusOk;
    return given ? VelkStatusOk : VelkStatusErrorResource;
}

VelkThreadId velk_mutex_get_owner(VelkMutex* m) {
    velk_check(m);
    return kern_mutex_holder(mutex_of(m));
}

} // extern "C"
