// Whether a call starts too near the end of its thread's stack, for the
// versions whose recursion check only counts levels.
//
// A stand-in global that is this very method, or a C wrapper of it
// (functools.partial), makes the calls loop with no Python frame between
// them. The interpreter counts each call as one level, but before 3.14 it
// bounds only the count (1000 levels shared with Python frames; from 3.12 a
// C count of its own, up to 10000), whatever C stack a level of the loop
// takes (200 to 400 octets, about 1 KiB under a sanitizer) and however small
// the thread's stack is. So a call also looks at the stack itself: one that
// starts in the last part of its thread's stack raises RecursionError, as
// the interpreter's own limit does. One level counted and one comparison
// cost less than counting each call as several levels.
#ifndef CORVENIC_STACK_HPP
#define CORVENIC_STACK_HPP

#include "compat.hpp"  // first: Python.h before any standard header

#include <atomic>
#include <cstdint>

namespace corvenic {

#if !CORVENIC_RECURSION_CHECK_MEASURES_STACK

// A thread's stack as a call sees it: a call whose frame lies less than
// `reserve` octets above `floor` stops (below the floor the difference
// wraps, and never stops). Zero `reserve`: not read yet.
struct StackFloor {
    std::uintptr_t floor;
    std::uintptr_t reserve;
};

// The floor of the thread that made the last call, for the whole process,
// so that the next call from that thread reads no thread-local storage (in a
// loaded module, a call into the dynamic linker each time). Its owner is a
// thread pointer, which no two live threads share; a thread lets go of it
// when it ends, and a child made by fork when it starts, so that a later
// thread at the same address reads a floor of its own. Written with the GIL
// held, which orders it for every reader; `thread` is also cleared, without
// the GIL, by its own thread's end.
struct LastCaller {
    std::atomic<std::uintptr_t> thread{0};  // 0: nobody's
    StackFloor floor{0, 0};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free,
              "a thread's end clears the owner from any thread");
extern LastCaller last_caller;

// The running thread's pointer: the address of its control block, whose
// first word holds that address on x86-64 (the TLS ABI). 0 where it is not
// read here: every call then reads the thread-local floor.
inline std::uintptr_t thread_pointer() {
    std::uintptr_t tp = 0;
#if defined(__x86_64__)
    __asm__("mov %%fs:0, %0" : "=r"(tp));
#elif defined(__aarch64__)
    __asm__("mrs %0, tpidr_el0" : "=r"(tp));
#endif
    return tp;
}

// The floor of the running thread, `thread`, read from its thread-local
// storage (and from the thread's attributes at its first call); it becomes
// the last caller's. `here`: the calling frame.
[[gnu::cold]] StackFloor this_threads_floor(std::uintptr_t thread, std::uintptr_t here);

inline bool stack_nearly_full() {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t thread = thread_pointer();
    StackFloor s = thread != 0 && last_caller.thread.load(std::memory_order_relaxed) == thread
                       ? last_caller.floor
                       : this_threads_floor(thread, here);
    return here - s.floor < s.reserve;
}

#endif

}  // namespace corvenic

#endif
