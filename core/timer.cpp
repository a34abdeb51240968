/*
 * Pairs a kernel timer with a callback and its context in one heap block. The block's own address
 * is stored as the kernel timer's id, which is how the single shared callback finds the function
 * to run when a timer expires. The kernel handle is not stored either: it is worked out from the
 * block's address, so a block must stay where it was allocated.
 */
#include <core/timer.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/memmgr.h>
#include <port/kernel.h>

struct VelkTimer {
    alignas(8) unsigned char container[sizeof(KernStaticTimer)];
    VelkTimerCallback cb_func;
    void* cb_context;
};

static KernTimer timer_of(VelkTimer* t) { return reinterpret_cast<KernTimer>(t->container); }

static void velk_timer_callback(KernTimer handle) {
    auto* timer = static_cast<VelkTimer*>(kern_timer_get_id(handle));
    timer->cb_func(timer->cb_context);
}

extern "C" {

VelkTimer* velk_timer_alloc(VelkTimerCallback func, VelkTimerType type, void* context) {
    velk_check(!velk_kernel_is_irq_or_masked());
    velk_check(func);
    auto* t = static_cast<VelkTimer*>(velk_malloc(sizeof(VelkTimer)));
    t->cb_func = func;
    t->cb_context = context;
    // The period is only a placeholder: every start sets the real one.
    KernTimer handle = kern_timer_create_static(reinterpret_cast<KernStaticTimer*>(t->container), NULL, 1,
                                                type == VelkTimerTypePeriodic, t, velk_timer_callback);
    // Later calls rebuild the handle with timer_of, which is valid only if the kernel uses the
    // container's address as the handle.
    velk_check(handle == timer_of(t));
    return t;
}

VelkStatus velk_timer_start(VelkTimer* t, uint32_t ticks) {
    velk_check(t);
    velk_check(ticks != VelkWaitForever);
    // Changing the period also starts a dormant timer, so one command covers both first start and
    // restart. The wait of 0 means the caller does not block.
    return kern_timer_change_period(timer_of(t), ticks, 0) ? VelkStatusOk : VelkStatusErrorResource;
}

VelkStatus velk_timer_stop(VelkTimer* t) {
    velk_check(t);
    // A refused stop fails the check, whereas a refused start is reported to the caller.
    velk_check(kern_timer_stop(timer_of(t), 0));
    return VelkStatusOk;
}

bool velk_timer_is_running(VelkTimer* t) {
    velk_check(t);
    return kern_timer_is_active(timer_of(t)) != 0;
}

} // extern "C"
