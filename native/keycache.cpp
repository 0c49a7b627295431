#include "keycache.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "state.hpp"

namespace corvenic {

namespace {

struct Entry {
    unsigned char digest[kDigestSize];  // of the key text
    PyObject *key;                      // what importKey returned for it
};

struct Cache {
    // What the module imported as RSA, its dict when it is a module, and its
    // parts; all NULL: no keeping.
    PyObject *rsa;
    PyObject *rsa_dict;
    PyObject *import_key;
    PyObject *key_class;
    bool enabled;          // CORVENIC_KEY_CACHE, read once per process
    bool env_read;
    bool exit_hook;        // our atexit callback is registered
    bool finalising;       // the interpreter's own exit has begun: keep nothing more
    bool at_fork_registered;
    // hashlib.blake2b, its key, and ("key", "digest_size") with the size; made
    // at the first call that could keep a key. digest_missing: the
    // interpreter has no blake2b, so nothing is kept.
    PyObject *blake2b;
    PyObject *digest_key;
    PyObject *digest_kwnames;
    PyObject *digest_size;
    PyObject *digest_name;
    bool digest_missing;
    // Moves on whenever everything kept is let go; a key leased before that
    // does not come back.
    unsigned long epoch;
    int count;
    Entry entries[kKeptKeys];  // most recently used first
};

Cache cache;

// Set in a child process by fork. A kept key is not used there: another thread
// of the parent may have held the key's own lock (PyCryptodome guards its
// blinding state with one) at the moment of the fork, and the child would wait
// for it forever. The child drops what it inherited and imports afresh.
volatile sig_atomic_t forked;

void after_fork_in_child() { forked = 1; }

bool env_disables() {
    const char *v = std::getenv("CORVENIC_KEY_CACHE");
    if (v == nullptr) return false;
    for (const char *off : {"0", "false", "no", "off"}) {
        if (strcasecmp(v, off) == 0) return true;
    }
    return false;
}

// Compares two digests in a time that does not depend on where they differ.
bool same_digest(const unsigned char *a, const unsigned char *b) {
    unsigned char diff = 0;
    for (int i = 0; i < kDigestSize; ++i) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// Takes entry i out of the table; the caller gets its key reference.
PyObject *take(int i) {
    PyObject *key = cache.entries[i].key;
    for (; i + 1 < cache.count; ++i) cache.entries[i] = cache.entries[i + 1];
    --cache.count;
    return key;
}

// Empties the cache. The references go only after the table is consistent:
// releasing a key may run Python code that calls the codec again.
void drop_all() {
    Entry old[kKeptKeys];
    int n = cache.count;
    std::memcpy(old, cache.entries, sizeof old);
    cache.count = 0;
    ++cache.epoch;
    for (int i = 0; i < n; ++i) Py_DECREF(old[i].key);
}

void settle_after_fork() {
    if (forked) {
        forked = 0;
        drop_all();
    }
}

bool keeping_on() {
    return cache.enabled && cache.import_key != nullptr && !cache.finalising &&
           !cache.digest_missing;
}

PyObject *at_exit(PyObject *, PyObject *) {
    // Called by the interpreter's own exit, no Python frame is running: keep
    // nothing from now on. Called from Python code (a test harness running
    // atexit._run_exitfuncs()), the registration is used up but the process
    // goes on, and so does keeping, registered anew at the next keeping call.
    if (PyEval_GetFrame() == nullptr) cache.finalising = true;
    cache.exit_hook = false;
    drop_all();
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_drop_kept_keys_at_exit", at_exit, METH_NOARGS, nullptr};

// Kept keys are released while the interpreter still runs, not leaked at exit.
// False (no error) when the callback cannot be registered: then nothing is kept.
bool exit_hook_registered() {
    if (cache.exit_hook) return true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref fn = Ref::steal(atexit ? PyCFunction_New(&at_exit_def, nullptr) : nullptr);
    Ref res = Ref::steal(
        fn ? PyObject_CallMethod(atexit.get(), "register", "O", fn.get()) : nullptr);
    if (!res) {
        PyErr_Clear();
        return false;
    }
    cache.exit_hook = true;
    return true;
}

// Makes the digest's parts once: blake2b, a random key for it, the keyword
// names. 1: ready; 0: this interpreter has no blake2b (nothing is kept); -1:
// another error, set.
int digest_ready() {
    if (cache.blake2b != nullptr) return 1;
    if (cache.digest_missing) return 0;
    Ref hashlib = Ref::steal(PyImport_ImportModule("hashlib"));
    Ref blake2b = Ref::steal(hashlib ? PyObject_GetAttrString(hashlib.get(), "blake2b")
                                     : nullptr);
    if (!blake2b) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) &&
            !PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        cache.digest_missing = true;
        return 0;
    }
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return -1;
    Ref key = Ref::steal(PyObject_CallMethod(os.get(), "urandom", "i", kDigestSize));
    if (!key) return -1;
    Ref kwnames = Ref::steal(Py_BuildValue("(ss)", "key", "digest_size"));
    Ref size = Ref::steal(PyLong_FromLong(kDigestSize));
    Ref name = Ref::steal(PyUnicode_InternFromString("digest"));
    if (!kwnames || !size || !name) return -1;
    cache.digest_key = key.release();
    cache.digest_kwnames = kwnames.release();
    cache.digest_size = size.release();
    cache.digest_name = name.release();
    cache.blake2b = blake2b.release();
    return 1;
}

// blake2b(text, key=<the process's key>, digest_size=32).digest() into `out`.
int text_digest(PyObject *text, unsigned char *out) {
    PyObject *argv[4] = {nullptr, text, cache.digest_key, cache.digest_size};
    Ref h = Ref::steal(
        vcall(cache.blake2b, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, cache.digest_kwnames));
    if (!h) return -1;
    Ref d = call_method0(h.get(), cache.digest_name);
    if (!d) return -1;
    if (!PyBytes_Check(d.get()) || PyBytes_GET_SIZE(d.get()) != kDigestSize) {
        PyErr_SetString(PyExc_SystemError, "blake2b gave a digest of another size");
        return -1;
    }
    std::memcpy(out, PyBytes_AS_STRING(d.get()), kDigestSize);
    return 0;
}

// ------------------------------------------- does the text hold the modulus?

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes Base64 from p on, across line breaks, up to the first other octet
// (padding, a space, the dashes of a PEM end line). The caller frees *out
// with PyMem_Free. False when out of memory.
bool decode_base64(const unsigned char *p, const unsigned char *end, unsigned char **out,
                   Py_ssize_t *out_len) {
    *out = static_cast<unsigned char *>(PyMem_Malloc((size_t)(end - p) * 3 / 4 + 3));
    if (*out == nullptr) return false;
    Py_ssize_t n = 0;
    unsigned int acc = 0;
    int bits = 0;
    for (; p < end; ++p) {
        if (*p == '\n' || *p == '\r') continue;
        int v = base64_value(*p);
        if (v < 0) break;
        acc = (acc << 6) | (unsigned int)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            (*out)[n++] = (unsigned char)(acc >> bits);
        }
        acc &= (1u << bits) - 1;
    }
    *out_len = n;
    return true;
}

bool contains(const unsigned char *hay, Py_ssize_t hay_len, const unsigned char *needle,
              Py_ssize_t needle_len) {
    return needle_len > 0 && hay_len >= needle_len &&
           memmem(hay, (size_t)hay_len, needle, (size_t)needle_len) != nullptr;
}

// True when `text` holds the octets of `modulus` where importKey reads them:
// in the text itself (DER), in the Base64 body of a PEM text, or in the
// Base64 field after the first space of an OpenSSH line.
bool holds(const unsigned char *text, Py_ssize_t len, const unsigned char *modulus,
           Py_ssize_t modulus_len) {
    if (contains(text, len, modulus, modulus_len)) return true;
    const unsigned char *end = text + len;
    const unsigned char *starts[2] = {nullptr, nullptr};
    if (len >= 5 && std::memcmp(text, "-----", 5) == 0) {
        const void *eol = std::memchr(text, '\n', (size_t)len);
        if (eol != nullptr) starts[0] = static_cast<const unsigned char *>(eol) + 1;
    }
    const void *space = std::memchr(text, ' ', (size_t)len);
    if (space != nullptr) starts[1] = static_cast<const unsigned char *>(space) + 1;
    for (const unsigned char *start : starts) {
        if (start == nullptr) continue;
        unsigned char *decoded;
        Py_ssize_t decoded_len;
        if (!decode_base64(start, end, &decoded, &decoded_len)) return false;
        bool found = contains(decoded, decoded_len, modulus, modulus_len);
        PyMem_Free(decoded);
        if (found) return true;
    }
    return false;
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1 when the modulus n of `key` is written in `text`, 0 when it is not (or
// the key has no int n), -1 with an error set.
int names_its_modulus(PyObject *text, PyObject *key) {
    Ref n = Ref::steal(PyObject_GetAttr(key, state.names.n));
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyLong_Check(n.get())) return 0;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    int positive = PyObject_RichCompareBool(n.get(), zero.get(), Py_GT);
    if (positive <= 0) return positive;
    Ref hex = Ref::steal(PyNumber_ToBase(n.get(), 16));  // "0x..."
    if (!hex) return -1;
    Py_ssize_t digits_len;
    const char *digits = PyUnicode_AsUTF8AndSize(hex.get(), &digits_len);
    if (digits == nullptr) return -1;
    digits += 2;
    digits_len -= 2;
    Py_ssize_t modulus_len = (digits_len + 1) / 2;
    unsigned char *modulus = static_cast<unsigned char *>(PyMem_Malloc((size_t)modulus_len));
    if (modulus == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // An odd number of digits: the first octet has one.
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < modulus_len; ++i) {
        int hi = (i == 0 && digits_len % 2 == 1) ? 0 : hex_value(digits[j++]);
        int lo = hex_value(digits[j++]);
        modulus[i] = (unsigned char)(hi << 4 | lo);
    }
    bool found = holds(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text)),
                       PyBytes_GET_SIZE(text), modulus, modulus_len);
    PyMem_Free(modulus);
    return found ? 1 : 0;
}

// The index of the first entry for `digest`, or -1.
int find(const unsigned char *digest) {
    for (int i = 0; i < cache.count; ++i) {
        if (same_digest(cache.entries[i].digest, digest)) return i;
    }
    return -1;
}

// Puts `key` (a reference the cache takes over) at the front.
void give_back(const unsigned char *digest, PyObject *key) {
    for (int i = 0; i < cache.count; ++i) {
        if (cache.entries[i].key == key) {  // never two entries for one object
            Py_DECREF(key);
            return;
        }
    }
    PyObject *evicted = nullptr;
    if (cache.count == kKeptKeys) {
        evicted = cache.entries[kKeptKeys - 1].key;
    } else {
        ++cache.count;
    }
    for (int i = cache.count - 1; i > 0; --i) cache.entries[i] = cache.entries[i - 1];
    std::memcpy(cache.entries[0].digest, digest, kDigestSize);
    cache.entries[0].key = key;
    Py_XDECREF(evicted);
}

}  // namespace

int keycache_init(PyObject *rsa_arg) {
    keycache_reset();
    // The attribute lookups below may run Python code that unbinds RSA
    // everywhere else; it stays alive here.
    Ref rsa = Ref::borrow(rsa_arg);
    if (!rsa) return PyErr_Occurred() ? -1 : 0;
    if (!cache.env_read) {
        cache.env_read = true;
        cache.enabled = !env_disables();
    }
    if (!cache.at_fork_registered) {
        if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
            PyErr_NoMemory();
            return -1;
        }
        cache.at_fork_registered = true;
    }
    auto part = [&rsa](PyObject *name) {
        Ref v = Ref::steal(PyObject_GetAttr(rsa.get(), name));
        if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return v;
    };
    Ref import_fn = part(state.names.importKey);
    if (!import_fn && PyErr_Occurred()) return -1;
    Ref key_class = part(state.names.RsaKey);
    if (!key_class && PyErr_Occurred()) return -1;
    if (key_class && !PyType_Check(key_class.get())) key_class.reset();
    Ref rsa_dict = Ref::borrow(PyModule_Check(rsa.get()) ? PyModule_GetDict(rsa.get()) : nullptr);
    cache.rsa = rsa.release();
    cache.rsa_dict = rsa_dict.release();
    cache.import_key = import_fn.release();
    cache.key_class = key_class.release();
    return 0;
}

void keycache_reset() {
    // Nothing can be kept once these are gone, even by code that releasing a
    // key runs.
    Ref rsa = Ref::steal(cache.rsa), rsa_dict = Ref::steal(cache.rsa_dict),
        import_fn = Ref::steal(cache.import_key), key_class = Ref::steal(cache.key_class);
    cache.rsa = cache.rsa_dict = cache.import_key = cache.key_class = nullptr;
    drop_all();
}

KeyLease::~KeyLease() {
    if (!keep_ || !key_) return;
    settle_after_fork();
    // Keeping was turned off, the cache emptied (a fork, clear_key_cache(),
    // the module dropped) or the exit begun while the call ran: not kept.
    if (!keeping_on() || epoch_ != cache.epoch) return;
    give_back(digest_, key_.release());
}

void KeyLease::faulty() {
    if (!keep_) return;
    keep_ = false;
    PyObject *gone[kKeptKeys];
    int n = 0;
    for (int i = cache.count - 1; i >= 0; --i) {
        if (same_digest(cache.entries[i].digest, digest_)) gone[n++] = take(i);
    }
    for (int i = 0; i < n; ++i) Py_DECREF(gone[i]);
}

int import_key(PyObject *rsa, PyObject *import_fn, PyObject *key_text, KeyLease &lease) {
    settle_after_fork();
    // Taken before any Python code runs here: exit functions that a harness
    // runs while the text is hashed take the exit hook away, and a key kept
    // after that would outlive the real exit.
    lease.epoch_ = cache.epoch;
    bool applies = keeping_on() && rsa == cache.rsa && import_fn == cache.import_key &&
                   PyBytes_CheckExact(key_text);
    if (applies) {
        int ready = digest_ready();
        if (ready < 0) return -1;
        applies = ready == 1 && exit_hook_registered();
    }
    if (applies) {
        // Hashing a long text lets other threads run.
        if (text_digest(key_text, lease.digest_) < 0) return -1;
        settle_after_fork();
        int found = find(lease.digest_);
        if (found >= 0) {
            lease.key_ = Ref::steal(take(found));
            lease.keep_ = true;
            return 0;
        }
    }
    lease.key_ = call1(import_fn, key_text);
    if (!lease.key_) return -1;
    if (applies) {
        int named = names_its_modulus(key_text, lease.key_.get());
        if (named < 0) return -1;
        lease.keep_ = named == 1;
    }
    return 0;
}

int is_dependency_key(PyObject *key) {
    if (cache.key_class != nullptr &&
        PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject *>(cache.key_class))) {
        return 1;
    }
    // After importlib.reload(Crypto.PublicKey.RSA) the module names a new class.
    if (cache.rsa_dict == nullptr) return 0;
    PyObject *current = PyDict_GetItemWithError(cache.rsa_dict, state.names.RsaKey);
    if (current == nullptr) return PyErr_Occurred() ? -1 : 0;
    return current != cache.key_class && PyType_Check(current) &&
           PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject *>(current));
}

PyObject *drop_kept_keys(PyObject *, PyObject *) {
    drop_all();
    Py_RETURN_NONE;
}

PyObject *kept_keys(PyObject *, PyObject *) {
    settle_after_fork();
    return Py_BuildValue("(iiO)", cache.count, kKeptKeys, keeping_on() ? Py_True : Py_False);
}

}  // namespace corvenic
