// Handling octets that may be secret (a private key text): comparisons and
// tests that take the same path and touch the same memory whatever the
// octets are, and wiping. Only a verdict that is public by nature (two texts
// are the same; a line of armour has a colon) is branched on, after
// declassify(), which tells valgrind's memcheck so when the module is built
// where its header exists: a test then marks key octets undefined and fails
// on any branch the module takes on them.
#ifndef CORVENIC_SECRET_HPP
#define CORVENIC_SECRET_HPP

#include "ref.hpp"  // first: Python.h before any standard header

#include <cstddef>
#include <cstdint>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define CORVENIC_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#endif
#endif
#ifndef CORVENIC_DECLASSIFY
#define CORVENIC_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif

namespace corvenic {

// A value computed from secret octets that may be branched on.
template <typename T>
inline T declassify(T value) {
    CORVENIC_DECLASSIFY(&value, sizeof value);
    return value;
}

// 1 when x is 0, else 0, for x < 2**31, without a branch.
inline uint32_t ct_is_zero(uint32_t x) { return ((x | (0u - x)) >> 31) ^ 1u; }

// 1 when a == b, else 0.
inline uint32_t ct_equal_octet(uint32_t a, uint32_t b) { return ct_is_zero(a ^ b); }

// Whether a[0:n] == b[0:n], reading every octet of both whatever they hold.
inline bool same_octets(const unsigned char *a, const unsigned char *b, Py_ssize_t n) {
    uint32_t diff = 0;
    for (Py_ssize_t i = 0; i < n; ++i) diff |= (uint32_t)(a[i] ^ b[i]);
    return declassify(ct_is_zero(diff)) != 0;
}

// Overwrites n octets in a way the compiler may not drop.
inline void wipe(unsigned char *p, Py_ssize_t n) {
    volatile unsigned char *v = p;
    for (Py_ssize_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace corvenic

#endif
