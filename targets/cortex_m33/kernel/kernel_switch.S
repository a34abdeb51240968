// Context switch of the Cortex-M33 port. The processor has stacked r0-r3, r12, lr, pc, xpsr (and,
// lazily, s0-s15 and FPSCR) on the task's process stack; this code saves the rest (s16-s31 when
// the frame holds FP state, r4-r11 and EXC_RETURN), lets kern_port_select pick the next task with
// the kernel's interrupts masked, and restores that task the same way.
    .syntax unified
    .thumb
    .text

    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    mrs r0, psp
    ldr r3, =kern_port_current
    ldr r2, [r3]
    tst lr, #0x10            // EXC_RETURN.FType clear: the frame holds FP state
    it eq
    vstmdbeq r0!, {s16-s31}
    stmdb r0!, {r4-r11, lr}
    str r0, [r2]             // the control block's first word is its saved stack pointer
    mov r0, #(5 << 4)
    msr basepri, r0
    dsb
    isb
    bl kern_port_select
    mov r0, #0
    msr basepri, r0
    ldr r3, =kern_port_current
    ldr r2, [r3]
    ldr r0, [r2]
    ldmia r0!, {r4-r11, lr}
    tst lr, #0x10
    it eq
    vldmiaeq r0!, {s16-s31}
    msr psp, r0
    isb
    bx lr
    .size PendSV_Handler, . - PendSV_Handler

// The first task: SVC 0 from kern_port_start_first_task. The main stack is given back to the
// handlers from its top, the kernel's mask is lifted, and the task's frame is entered.
    .global SVC_Handler
    .type SVC_Handler, %function
    .thumb_func
SVC_Handler:
    ldr r0, =__main_stack_top
    msr msp, r0
    ldr r3, =kern_port_current
    ldr r2, [r3]
    ldr r0, [r2]
    ldmia r0!, {r4-r11, lr}
    msr psp, r0
    mov r0, #0
    msr basepri, r0
    isb
    bx lr
    .size SVC_Handler, . - SVC_Handler
