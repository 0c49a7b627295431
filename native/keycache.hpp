// Kept key imports. Reading RSA key text costs PyCryptodome a primality test
// of p and q every time (milliseconds), so the codec keeps the results of its
// most recent imports and reuses them for the same key text.
//
// A kept key stands in for a call of RSA.importKey only when nothing could
// tell the difference: the key text is exactly of type bytes with the same
// content, and both the module global RSA and its importKey, as looked up at
// this call, are the very objects the module imported at initialisation. A
// stand-in or a patched importKey is therefore called on every call, and a
// failed import is never kept. Nor is a key whose modulus its text does not
// hold: what a patched helper inside the dependency returns for a text is
// used for that call only.
//
// Texts are told apart by a keyed BLAKE2b digest (the interpreter's hashlib):
// an entry is a fixed 32 octets and a key object, whatever the length of the
// text, no copy of a private key text stays behind, and comparing takes the
// same time however far two texts agree.
//
// A call holds its key object alone, from the lookup to the end of the call:
// concurrent calls with one text use distinct objects (the cache then keeps
// more than one for that text). So no other thread can be inside a key's own
// lock when a call forks, and a child made by fork gives back nothing it
// inherited.
//
// The cache also knows the dependency's key class for the fault check of the
// private-key operation.
//
// All of it runs with the GIL held. Entries are plain pointers, as in
// state.hpp: nothing here may be released by a destructor after finalisation.
#ifndef CORVENIC_KEYCACHE_HPP
#define CORVENIC_KEYCACHE_HPP

#include "ref.hpp"

namespace corvenic {

// How many imported key objects are kept, most recently used first. A process
// that meets more keys than this drops the least recently used one. See the
// README for why this number.
constexpr int kKeptKeys = 8;

// The octets of a key text's digest.
constexpr int kDigestSize = 32;

// Takes what the module-level program imported as RSA: the module itself, its
// importKey and its key class RsaKey. Anything missing means no keeping (and no
// fault check), never a failed import. Reads CORVENIC_KEY_CACHE=0 (or false,
// no, off) to leave keeping off for the life of the process.
int keycache_init(PyObject *rsa);

// Forgets the dependency and every kept key: the module was dropped.
void keycache_reset();

// The key object of one call, its own until the call ends; then a key that
// may be kept goes back to the cache.
class KeyLease {
public:
    KeyLease() noexcept = default;
    KeyLease(const KeyLease &) = delete;
    KeyLease &operator=(const KeyLease &) = delete;
    ~KeyLease();

    PyObject *get() const noexcept { return key_.get(); }
    explicit operator bool() const noexcept { return bool(key_); }

    // A private-key result with this key did not verify: neither it nor any
    // key kept for its text is used again.
    void faulty();

private:
    friend int import_key(PyObject *, PyObject *, PyObject *, KeyLease &);
    Ref key_;
    bool keep_ = false;        // goes back to the cache at the end of the call
    unsigned long epoch_ = 0;  // the cache's epoch at the lookup
    unsigned char digest_[kDigestSize] = {};
};

// Fills `lease` with the key object for `key_text`: a kept one when it
// applies, else the result of calling `import_key` (RSA.importKey as looked
// up at this call, through the RSA global `rsa`). -1 with an exception set
// when the import fails.
int import_key(PyObject *rsa, PyObject *import_key, PyObject *key_text, KeyLease &lease);

// 1 when `key` is an instance of the dependency's own key class (the one
// captured at initialisation, or the one its module names now, after a
// reload), whose private-key results the codec checks; 0 if not, -1 on error.
int is_dependency_key(PyObject *key);

// Static methods of the module's function type, so that the corvenic package
// can drop what is kept, and tests can see how much is kept, with no name of
// their own in the module namespace. _drop_kept_keys() returns None;
// _kept_keys() returns (number kept, capacity, keeping on).
PyObject *drop_kept_keys(PyObject *, PyObject *);
PyObject *kept_keys(PyObject *, PyObject *);

}  // namespace corvenic

#endif
