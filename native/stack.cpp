#include "stack.hpp"

#include <pthread.h>

#include <cstddef>

namespace corvenic {

#if !CORVENIC_RECURSION_CHECK_MEASURES_STACK

LastCaller last_caller;

namespace {

// Far more than a level of the loop and the error's own way out take; a
// sanitizer's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uintptr_t kStackReserve = 256 << 10;
#elif defined(__has_feature)
constexpr std::uintptr_t kStackReserve = __has_feature(address_sanitizer) ? 256 << 10 : 64 << 10;
#else
constexpr std::uintptr_t kStackReserve = 64 << 10;
#endif

// What a thread knows of its own stack, read at its first call.
struct ThreadStack {
    StackFloor floor;
    bool end_watched;  // its end lets go of last_caller (thread_ended)
};
// The default TLS model of a loaded module: the static TLS block
// ("initial-exec", one load a call instead of __tls_get_addr) takes from a
// surplus the C library keeps for modules loaded later, and where other
// libraries have used it up the import would fail ("cannot allocate memory
// in static TLS block").
thread_local ThreadStack this_thread;

StackFloor read_stack_floor(std::uintptr_t here) {
    // Unknown (or a stack the thread did not start on: a coroutine's, say):
    // nothing stops, and the interpreter's count still holds.
    StackFloor s{0, 1};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            auto low = reinterpret_cast<std::uintptr_t>(addr);
            if (here > low && here - low < size) {
                // A small stack keeps three quarters for the calls themselves.
                s = {low, size / 4 < kStackReserve ? size / 4 : kStackReserve};
            }
        }
        pthread_attr_destroy(&attr);
    }
    return s;
}

// A thread ends (the key's destructor, run on that thread without the GIL):
// the last caller's floor goes if it is this thread's. A call made after
// this (by another key's destructor) sets the key again, and the C library
// runs the destructors again for what is set then.
void thread_ended(void *thread) {
    auto mine = reinterpret_cast<std::uintptr_t>(thread);
    this_thread.end_watched = false;
    last_caller.thread.compare_exchange_strong(mine, 0);
}

// The child of a fork: of its parent's threads only the one that forked
// lives on, and the others' ends are never seen.
void forked_child() { last_caller.thread.store(0, std::memory_order_relaxed); }

pthread_key_t thread_end_key;

// Once per process, with the GIL held: a thread's end can be seen. Where it
// cannot (no key left), no floor is kept for the process, and every call
// reads its own thread's.
bool thread_ends_seen() {
    static int ready = 0;  // 1 yes, -1 no, 0 not tried
    if (ready == 0) {
        ready = pthread_key_create(&thread_end_key, thread_ended) == 0 &&
                        pthread_atfork(nullptr, nullptr, forked_child) == 0
                    ? 1
                    : -1;
    }
    return ready == 1;
}

}  // namespace

StackFloor this_threads_floor(std::uintptr_t thread, std::uintptr_t here) {
    ThreadStack &t = this_thread;
    if (t.floor.reserve == 0) t.floor = read_stack_floor(here);
    if (thread == 0 || !thread_ends_seen()) return t.floor;
    if (!t.end_watched) {
        // The key's value is what its destructor gets at the thread's end.
        if (pthread_setspecific(thread_end_key, reinterpret_cast<void *>(thread)) != 0) {
            return t.floor;
        }
        t.end_watched = true;
    }
    last_caller.floor = t.floor;
    last_caller.thread.store(thread, std::memory_order_relaxed);
    return t.floor;
}

#endif

}  // namespace corvenic
