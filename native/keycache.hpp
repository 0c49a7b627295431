// Kept key imports. Reading RSA key text costs PyCryptodome a primality test
// of p and q every time (milliseconds), so the codec keeps the results of its
// most recent imports and reuses them for the same key text.
//
// A kept key stands in for a call of RSA.importKey only when nothing could
// tell the difference: the key text is exactly of type bytes with the same
// content, and both the module global RSA and its importKey, as looked up at
// this call, are the very objects the module imported at initialisation. A
// stand-in or a patched importKey is therefore called on every call, and a
// failed import is never kept.
//
// The cache also knows the dependency's own key class, captured at
// initialisation, for the fault check of the private-key operation.
//
// All of it runs with the GIL held. Entries are plain pointers, as in
// state.hpp: nothing here may be released by a destructor after finalisation.
#ifndef CORVENIC_KEYCACHE_HPP
#define CORVENIC_KEYCACHE_HPP

#include "ref.hpp"

namespace corvenic {

// How many imported keys are kept, most recently used first. A process that
// meets more keys than this drops the least recently used one. See the README
// for why this number.
constexpr int kKeptKeys = 8;

// Takes what the module-level program imported as RSA: the module itself, its
// importKey and its key class RsaKey. Anything missing means no keeping (and no
// fault check), never a failed import. Reads CORVENIC_KEY_CACHE=0 (or false,
// no, off) to leave keeping off for the life of the process.
int keycache_init(PyObject *rsa);

// Forgets the dependency and every kept key: the module was dropped.
void keycache_reset();

// The key object for `key_text`: a kept one when it applies, else the result
// of calling `import_key` (RSA.importKey as looked up at this call, through
// the RSA global `rsa`), which is then kept. NULL with an exception set when
// the import fails.
Ref import_key(PyObject *rsa, PyObject *import_key, PyObject *key_text);

// True when `key` is an instance of the dependency's own key class, whose
// private-key results the codec checks.
bool is_dependency_key(PyObject *key);

// Static methods of the module's function type, so that the corvenic package
// can drop what is kept, and tests can see how much is kept, with no name of
// their own in the module namespace. _drop_kept_keys() returns None;
// _kept_keys() returns (number kept, capacity, keeping on).
PyObject *drop_kept_keys(PyObject *, PyObject *);
PyObject *kept_keys(PyObject *, PyObject *);

}  // namespace corvenic

#endif
