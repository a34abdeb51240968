// Fibers: a hand-written stack switch on x86-64, the C library's user contexts elsewhere (or with
// -DFIBER_USE_UCONTEXT, which tests that path on x86-64 too).
#include "kernel/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_ASAN 1
#endif
#endif
#ifdef FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__) || defined(FIBER_USE_UCONTEXT)
#include <ucontext.h>
#endif

namespace {

struct Stack {
    void* map;  // the whole mapping, guard page included
    size_t map_size;
};
std::vector<Stack> g_free_stacks;

size_t page_size() {
    static size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// The first code a new fiber runs, on its own stack.
[[noreturn]] void fiber_boot(Fiber* f) {
#ifdef FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
    f->entry(f->arg);
    std::abort(); // a fiber's entry never returns
}

} // namespace

#if defined(__x86_64__) && !defined(FIBER_USE_UCONTEXT)

// morvane_fiber_swap(&from_sp, to_sp): pushes the callee-saved registers and the floating-point
// control words, stores the stack pointer, loads the other one and pops the same frame from it.
// A new fiber's frame returns into the trampoline, which calls r13(r12).
extern "C" void morvane_fiber_swap(void** from_sp, void* to_sp);
extern "C" void morvane_fiber_trampoline();
asm(R"(
    .text
    .p2align 4
    .globl morvane_fiber_swap
    .hidden morvane_fiber_swap
    .type morvane_fiber_swap, @function
morvane_fiber_swap:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size morvane_fiber_swap, .-morvane_fiber_swap

    .p2align 4
    .globl morvane_fiber_trampoline
    .hidden morvane_fiber_trampoline
    .type morvane_fiber_trampoline, @function
morvane_fiber_trampoline:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size morvane_fiber_trampoline, .-morvane_fiber_trampoline
)");

namespace {

void prepare_context(Fiber* f) {
    // The frame morvane_fiber_swap pops, from the lowest address up: the control words, r15, r14,
    // r13, r12, rbx, rbp, the return address. The trampoline then starts with a 16-byte aligned
    // stack pointer, as a call expects.
    auto top = (reinterpret_cast<uintptr_t>(f->stack) + f->stack_size) & ~uintptr_t(15);
    auto* frame = reinterpret_cast<uint64_t*>(top - 64);
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    frame[0] = uint64_t(mxcsr) | (uint64_t(fpucw) << 32);
    frame[1] = 0;
    frame[2] = 0;
    frame[3] = reinterpret_cast<uint64_t>(&fiber_boot);
    frame[4] = reinterpret_cast<uint64_t>(f);
    frame[5] = 0;
    frame[6] = 0; // rbp: the end of the frame chain
    frame[7] = reinterpret_cast<uint64_t>(&morvane_fiber_trampoline);
    f->sp = frame;
}

void swap_context(Fiber* from, Fiber* to) { morvane_fiber_swap(&from->sp, to->sp); }

} // namespace

#else

namespace {

// makecontext passes only int arguments: the fiber to boot travels in this variable.
Fiber* g_booting = nullptr;
void ucontext_boot() { fiber_boot(g_booting); }

ucontext_t* context_of(Fiber* f) {
    if(!f->sp) f->sp = new ucontext_t();
    return static_cast<ucontext_t*>(f->sp);
}

void prepare_context(Fiber* f) {
    ucontext_t* uc = context_of(f);
    getcontext(uc);
    uc->uc_stack.ss_sp = f->stack;
    uc->uc_stack.ss_size = f->stack_size;
    uc->uc_link = nullptr;
    makecontext(uc, ucontext_boot, 0);
}

void swap_context(Fiber* from, Fiber* to) {
    g_booting = to;
    swapcontext(context_of(from), context_of(to));
}

} // namespace

#endif

bool fiber_create(Fiber* f, size_t stack_size, void (*entry)(void*), void* arg) {
    size_t page = page_size();
    size_t usable = (stack_size + page - 1) / page * page;
    Stack s{};
    for(size_t i = 0; i < g_free_stacks.size(); i++) {
        if(g_free_stacks[i].map_size == usable + page) {
            s = g_free_stacks[i];
            g_free_stacks.erase(g_free_stacks.begin() + long(i));
            break;
        }
    }
    if(!s.map) {
        void* map = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if(map == MAP_FAILED) return false;
        mprotect(map, page, PROT_NONE); // the guard page: an overflow faults instead of corrupting
        s = Stack{map, usable + page};
    }
    f->stack = static_cast<char*>(s.map) + page;
    f->stack_size = usable;
#ifdef FIBER_ASAN
    // A reused stack may still carry the poisoned frames of the fiber that had it.
    ASAN_UNPOISON_MEMORY_REGION(f->stack, f->stack_size);
#endif
    f->entry = entry;
    f->arg = arg;
    f->sanitizer_save = nullptr;
    prepare_context(f);
    return true;
}

void fiber_switch(Fiber* from, Fiber* to) {
#ifdef FIBER_ASAN
    __sanitizer_start_switch_fiber(&from->sanitizer_save, to->stack, to->stack_size);
#endif
    swap_context(from, to);
#ifdef FIBER_ASAN
    __sanitizer_finish_switch_fiber(from->sanitizer_save, nullptr, nullptr);
#endif
}

void fiber_destroy(Fiber* f) {
    if(!f->stack) return;
    size_t page = page_size();
    g_free_stacks.push_back(Stack{static_cast<char*>(f->stack) - page, f->stack_size + page});
#if !defined(__x86_64__) || defined(FIBER_USE_UCONTEXT)
    delete static_cast<ucontext_t*>(f->sp);
#endif
    f->sp = nullptr;
    f->stack = nullptr;
}
