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
    PyObject *text;  // the exact bytes object the key was read from
    Py_hash_t hash;  // its hash
    PyObject *key;   // what importKey returned for it
};

struct Cache {
    // What the module imported as RSA, and its parts; all NULL: no keeping.
    PyObject *rsa;
    PyObject *import_key;
    PyObject *key_class;
    bool enabled;         // CORVENIC_KEY_CACHE, read once per process
    bool env_read;
    bool exit_registered;
    bool finalising;      // atexit has run: keep nothing more
    bool at_fork_registered;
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

// Texts are told apart by their keyed hash first: comparing the octets of a
// caller's text with a kept private key text could otherwise tell, by its time,
// how far the two agree.
bool same_text(const Entry &e, PyObject *text, Py_hash_t hash) {
    if (e.text == text) return true;
    Py_ssize_t n = PyBytes_GET_SIZE(text);
    return e.hash == hash && n == PyBytes_GET_SIZE(e.text) &&
           std::memcmp(PyBytes_AS_STRING(e.text), PyBytes_AS_STRING(text), (size_t)n) == 0;
}

// The index of the entry for `text`, or -1.
int find(PyObject *text, Py_hash_t hash) {
    for (int i = 0; i < cache.count; ++i) {
        if (same_text(cache.entries[i], text, hash)) return i;
    }
    return -1;
}

// Moves entry i to the front; the others keep their order.
void to_front(int i) {
    Entry e = cache.entries[i];
    for (; i > 0; --i) cache.entries[i] = cache.entries[i - 1];
    cache.entries[0] = e;
}

// Empties the cache. The references go only after the table is consistent:
// releasing a key may run Python code that calls the codec again.
void drop_all() {
    Entry old[kKeptKeys];
    int n = cache.count;
    std::memcpy(old, cache.entries, sizeof old);
    cache.count = 0;
    for (int i = 0; i < n; ++i) {
        Py_DECREF(old[i].text);
        Py_DECREF(old[i].key);
    }
}

void settle_after_fork() {
    if (forked) {
        forked = 0;
        drop_all();
    }
}

void keep(PyObject *text, Py_hash_t hash, PyObject *key) {
    int found = find(text, hash);  // another thread imported it meanwhile
    if (found >= 0) {
        to_front(found);
        return;
    }
    Entry evicted{nullptr, 0, nullptr};
    if (cache.count == kKeptKeys) {
        evicted = cache.entries[kKeptKeys - 1];
    } else {
        ++cache.count;
    }
    for (int i = cache.count - 1; i > 0; --i) cache.entries[i] = cache.entries[i - 1];
    Py_INCREF(text);
    Py_INCREF(key);
    cache.entries[0] = Entry{text, hash, key};
    Py_XDECREF(evicted.text);
    Py_XDECREF(evicted.key);
}

PyObject *at_exit(PyObject *, PyObject *) {
    cache.finalising = true;
    drop_all();
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_drop_kept_keys_at_exit", at_exit, METH_NOARGS, nullptr};

// Kept keys are released while the interpreter still runs, not leaked at exit.
int register_at_exit() {
    if (cache.exit_registered) return 0;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return -1;
    Ref fn = Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    if (!fn) return -1;
    Ref res = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    if (!res) return -1;
    cache.exit_registered = true;
    return 0;
}

// An attribute of the imported RSA, or NULL with no error when it is missing.
PyObject *part(PyObject *rsa, PyObject *name) {
    PyObject *v = PyObject_GetAttr(rsa, name);
    if (v == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return v;
}

}  // namespace

int keycache_init(PyObject *rsa) {
    keycache_reset();
    if (rsa == nullptr) return PyErr_Occurred() ? -1 : 0;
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
    if (register_at_exit() < 0) return -1;
    PyObject *import_fn = part(rsa, state.names.importKey);
    if (import_fn == nullptr && PyErr_Occurred()) return -1;
    PyObject *key_class = part(rsa, state.names.RsaKey);
    if (key_class == nullptr && PyErr_Occurred()) {
        Py_XDECREF(import_fn);
        return -1;
    }
    if (key_class != nullptr && !PyType_Check(key_class)) Py_CLEAR(key_class);
    cache.rsa = Py_NewRef(rsa);
    cache.import_key = import_fn;
    cache.key_class = key_class;
    return 0;
}

void keycache_reset() {
    // Nothing can be kept once these are gone, even by code that releasing a
    // key runs.
    PyObject *rsa = cache.rsa, *import_fn = cache.import_key, *key_class = cache.key_class;
    cache.rsa = cache.import_key = cache.key_class = nullptr;
    drop_all();
    Py_XDECREF(rsa);
    Py_XDECREF(import_fn);
    Py_XDECREF(key_class);
}

Ref import_key(PyObject *rsa, PyObject *import_fn, PyObject *key_text) {
    bool applies = cache.enabled && !cache.finalising && cache.import_key != nullptr &&
                   rsa == cache.rsa && import_fn == cache.import_key &&
                   PyBytes_CheckExact(key_text);
    settle_after_fork();
    // Exact bytes hash their content and cannot fail.
    Py_hash_t hash = applies ? PyObject_Hash(key_text) : 0;
    if (applies) {
        int found = find(key_text, hash);
        if (found >= 0) {
            to_front(found);
            return Ref::borrow(cache.entries[0].key);
        }
    }
    Ref key = call1(import_fn, key_text);
    // The import ran Python code: keeping may have been turned off or the
    // module dropped meanwhile, so ask again.
    if (key && applies && !cache.finalising && rsa == cache.rsa) {
        keep(key_text, hash, key.get());
    }
    return key;
}

bool is_dependency_key(PyObject *key) {
    return cache.key_class != nullptr &&
           PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject *>(cache.key_class));
}

PyObject *drop_kept_keys(PyObject *, PyObject *) {
    drop_all();
    Py_RETURN_NONE;
}

PyObject *kept_keys(PyObject *, PyObject *) {
    settle_after_fork();
    return Py_BuildValue("(iiO)", cache.count, kKeptKeys,
                         cache.enabled && cache.import_key != nullptr ? Py_True : Py_False);
}

}  // namespace corvenic
