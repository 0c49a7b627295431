// Kept key imports. Reading RSA key text costs PyCryptodome a primality test
// of p and q every time (milliseconds), so the codec keeps the results of its
// most recent imports and reuses them for the same key text.
//
// Keeping changes nothing but time. A kept key stands in for a call of
// RSA.importKey only when nothing could tell the difference:
// - the key text is exactly of type bytes, of at most kKeptTextLimit octets,
//   and both the module global RSA and its importKey, as looked up at this
//   call, are the very objects the module imported at initialisation;
// - the text is compared with the kept texts themselves, octet for octet, in
//   a time that does not depend on where they differ: nothing a caller can
//   replace (a digest, a module) decides which key a text gets;
// - every name in the dependency's RSA module is bound to the object it was
//   bound to at initialisation, and each function bound there has the code,
//   defaults and keyword defaults it had: a patched helper or
//   setting there turns keeping off for as long as it lasts;
// - what importKey imports each time it runs is what it imported when the
//   keys were kept: the same sys.modules entries, and the same __import__;
// - a kept key is used again only when it is exactly the dependency's own key
//   class and its modulus, exponent and kind (private or public) are the ones
//   at their place in the text's key structure (keytext.hpp), checked at its
//   first reuse, so that a text used once costs nothing more than its import.
//   What a patched helper inside the dependency returns for a text is used
//   for that call only.
// The cache clears no exception but its own (no memory for a copy, or for
// the numbers it reads from a text): whatever Python code raises while it
// checks a key (the key's properties, a signal handler's exception there)
// goes on to the caller, as it would from the import itself.
//
// A call holds its key object alone, from the lookup to the end of the call,
// so no other thread can be inside a key's own lock when a call forks, and a
// child made by fork gives back nothing it inherited. One text has at most
// one entry: a copy imported by a concurrent call is let go when it comes back.
//
// All of it runs with the GIL held.
#ifndef CORVENIC_KEYCACHE_HPP
#define CORVENIC_KEYCACHE_HPP

#include "ref.hpp"

#include <csignal>

namespace corvenic {

// How many imported key objects are kept, most recently used first. A process
// that meets more keys than this drops the least recently used one. See the
// manual (docs/guarantees.rst, Kept keys) for why this number.
constexpr int kKeptKeys = 8;

// The longest key text that is kept. A 16384-bit private key in PEM is about
// 12.6 KiB; longer texts (an OpenSSH line with a long comment) are imported
// on every call.
constexpr Py_ssize_t kKeptTextLimit = 32 * 1024;

// Transitions of the cache's state.
// initialise: takes what the module-level program imported as RSA (the
// module itself, its importKey and its key class RsaKey); anything missing
// means no keeping (and no fault check), never a failed import. Reads
// CORVENIC_KEY_CACHE=0 (or false, no, off) once per process to leave keeping
// off for good.
int keycache_initialise(PyObject *rsa);
// reset: forgets the dependency and every kept key (the module was dropped).
void keycache_reset();
// After fork and at exit are the callbacks registered by initialise.

// The key object of one call, its own until the call ends; then a key that
// may be kept goes back to the cache.
class KeyLease {
public:
    KeyLease() noexcept = default;
    KeyLease(const KeyLease &) = delete;
    KeyLease &operator=(const KeyLease &) = delete;
    // Inline: a call that keeps nothing gives nothing back, and pays no call.
    ~KeyLease() {
        if (keep_) return_to_cache();
    }

    PyObject *get() const noexcept { return key_.get(); }
    explicit operator bool() const noexcept { return bool(key_); }

    // The private-key operation with this key, or its check, failed: neither
    // it nor any key kept for its text is used again.
    void faulty();

private:
    friend int lease_key(PyObject *, PyObject *, PyObject *, KeyLease &);
    friend int lease_keeping(PyObject *, PyObject *, KeyLease &);
    void return_to_cache();
    Ref key_;
    Ref text_;                 // the key text of the call
    bool keep_ = false;        // goes back to the cache at the end of the call
    bool vouched_ = false;     // found to be the key of its text
    unsigned long epoch_ = 0;  // the cache's epoch at the lookup
};

// Fills `lease` with the key object for `key_text`: a kept one when it
// applies, else the result of calling `import_key` (RSA.importKey as looked
// up at this call, through the RSA global `rsa`). -1 with an exception set
// when the import fails.
int lease_key(PyObject *rsa, PyObject *import_key, PyObject *key_text, KeyLease &lease);

// 1 when `key` is an instance of the dependency's own key class (the one
// captured at initialisation, or the one its module names now, after a
// reload), whose private-key results the codec checks; 0 if not, -1 on error.
int is_dependency_key(PyObject *key);

// Static methods that the module's function type carries (function.cpp
// appends them to its own), so that the corvenic package can drop what is
// kept, and tests can see how much is kept, with no name of their own in the
// module namespace. _drop_kept_keys() returns None; _kept_keys() returns
// (number kept, capacity, keeping on, the longest text kept).
constexpr int kKeyCacheMethods = 2;
extern const PyMethodDef keycache_methods[kKeyCacheMethods];

}  // namespace corvenic

#endif
