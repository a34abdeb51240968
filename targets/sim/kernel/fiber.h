// Fibers: execution contexts that one host thread switches between by hand.
//
// The simulated CPU runs one task at a time, so every task runs as a fiber on the same host
// thread: a task switch saves the callee-saved registers on the old stack and loads the new
// stack pointer, with no host scheduler involved.
#pragma once

#include <stddef.h>

struct Fiber {
    void* sp = nullptr;          // saved stack pointer while the fiber is switched out
    void* stack = nullptr;       // lowest usable address of its stack (nullptr: the host thread's own)
    size_t stack_size = 0;
    void* sanitizer_save = nullptr;
    void (*entry)(void*) = nullptr;
    void* arg = nullptr;
};

// Gives `f` a stack of `stack_size` bytes (with a guard page below it) on which entry(arg) starts
// the first time the fiber is switched to. entry must never return. False when no memory is left.
bool fiber_create(Fiber* f, size_t stack_size, void (*entry)(void*), void* arg);
// Saves the running context in `from` and continues `to`; returns when `from` is switched to again.
// `from` may be a Fiber that was never created: it then stands for the host thread's own context.
void fiber_switch(Fiber* from, Fiber* to);
// Releases the stack of a fiber that is not running; it is kept for the next fiber_create.
void fiber_destroy(Fiber* f);
