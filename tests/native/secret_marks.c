/* Loaded through ctypes by a Python process that runs under valgrind memcheck:
 * marks octets undefined (secret) or defined, reads their state back, and
 * writes notes into valgrind's log. branch_on and index_by use a marked octet
 * the two ways that memcheck reports, so that the harness can show it sees
 * them; they are built without optimisation, so each stays a real branch and a
 * real table load. */
#include <stddef.h>

#include <valgrind/memcheck.h>

int on_valgrind(void) { return (int)RUNNING_ON_VALGRIND; }

void mark_undefined(const void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

void mark_defined(const void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

/* One octet per octet of [p, p + n): its undefined bits. 1 on success, 0 when
 * not under valgrind, 3 when some of it cannot be addressed. */
int undefined_bits(const void *p, unsigned char *bits, size_t n) {
    return (int)VALGRIND_GET_VBITS(p, bits, n);
}

void note(const char *text) { VALGRIND_PRINTF("%s\n", text); }

volatile int branch_taken;

void branch_on(const unsigned char *p) {
    if (*p & 1) {
        branch_taken = 1;
    } else {
        branch_taken = 2;
    }
}

unsigned char table[256] = {1};

int index_by(const unsigned char *p) { return table[*p]; }
