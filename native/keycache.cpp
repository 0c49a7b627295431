#include "keycache.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <strings.h>

#include "keytext.hpp"
#include "secret.hpp"
#include "state.hpp"

namespace corvenic {

namespace {

KeyCache &cache() { return state.keys; }

bool environment_disables() {
    const char *v = std::getenv("CORVENIC_KEY_CACHE");
    if (v == nullptr) return false;
    for (const char *off : {"0", "false", "no", "off"}) {
        if (strcasecmp(v, off) == 0) return true;
    }
    return false;
}

// An error met by the cache's own machinery. An Exception means "cannot
// keep": it is cleared and the call goes on as if keeping did not exist.
// Anything else (KeyboardInterrupt, SystemExit from a signal handler) is the
// caller's: true, and it stays set.
bool propagates() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Lets go of entry i's text; the caller gets its key reference (and
// whether it was vouched for).
PyObject *take(int i, bool *vouched = nullptr) {
    KeyCache &c = cache();
    KeptKey &entry = c.entries[i];
    wipe(entry.text, entry.length);
    PyMem_RawFree(entry.text);
    if (vouched != nullptr) *vouched = entry.vouched;
    PyObject *key = entry.key.release();
    for (; i + 1 < c.count; ++i) {
        KeptKey &to = c.entries[i], &from = c.entries[i + 1];
        to.text = from.text;
        to.length = from.length;
        to.vouched = from.vouched;
        to.key = Ref::steal(from.key.release());
    }
    KeptKey &last = c.entries[--c.count];
    last.text = nullptr;
    last.length = 0;
    last.vouched = false;
    return key;
}

// Empties the cache. The references go only after the table is consistent:
// releasing a key may run Python code that calls the codec again.
void drop_all() {
    KeyCache &c = cache();
    PyObject *gone[kKeptKeys];
    int n = 0;
    while (c.count > 0) gone[n++] = take(c.count - 1);
    ++c.epoch;
    for (int i = 0; i < n; ++i) Py_DECREF(gone[i]);
}

// The index of the entry for this text, or -1.
int find(const unsigned char *text, Py_ssize_t len) {
    const KeyCache &c = cache();
    for (int i = 0; i < c.count; ++i) {
        if (c.entries[i].length == len && same_octets(c.entries[i].text, text, len)) return i;
    }
    return -1;
}

void after_fork_in_child() { cache().forked = 1; }

void settle_after_fork() {
    if (cache().forked) {
        cache().forked = 0;
        drop_all();
    }
}

PyObject *at_exit(PyObject *, PyObject *) {
    // Called by the interpreter's own exit, no Python frame is running: keep
    // nothing from now on. Called from Python code (a test harness running
    // atexit._run_exitfuncs()), the registration is used up but the process
    // goes on, and so does keeping, registered anew at the next keeping call.
    KeyCache &c = cache();
    if (PyEval_GetFrame() == nullptr) c.phase = KeyCache::Phase::exiting;
    c.exit_hook = false;
    drop_all();
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_drop_kept_keys_at_exit", at_exit, METH_NOARGS, nullptr};

// Kept keys are released while the interpreter still runs, not leaked at
// exit, so nothing is kept unless the exit callback is registered. 1: it is;
// 0: it cannot be (nothing is kept); -1: an error that propagates.
int exit_hook_registered() {
    KeyCache &c = cache();
    if (c.exit_hook) return 1;
    if (c.register_at_exit.get() == nullptr) return 0;
    Ref fn = Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    Ref res = fn ? call1(c.register_at_exit, fn.get()) : Ref();
    if (!res) return propagates() ? -1 : 0;
    c.exit_hook = true;
    return 1;
}

// 1 when every name of the dependency's RSA module is bound as it was at
// initialisation (or it is not a module), 0 if not, -1 an error that
// propagates.
int namespace_as_imported() {
    const KeyCache &c = cache();
    PyObject *then = c.rsa_namespace, *now = c.rsa_dict;
    if (then == nullptr) return 1;
    if (PyDict_Size(then) != PyDict_Size(now)) return 0;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(then, &pos, &name, &value)) {
        PyObject *bound = PyDict_GetItemWithError(now, name);
        if (bound != value) return bound == nullptr && PyErr_Occurred() && propagates() ? -1 : 0;
    }
    return 1;
}

// The one decision: may this call take a kept key, and keep what it
// imports? 1 yes, 0 no, -1 an error that propagates.
int may_keep(PyObject *rsa, PyObject *import_fn, PyObject *key_text) {
    const KeyCache &c = cache();
    if (c.phase != KeyCache::Phase::on || rsa != c.rsa || import_fn != c.import_key ||
        !PyBytes_CheckExact(key_text) || PyBytes_GET_SIZE(key_text) > kKeptTextLimit) {
        return 0;
    }
    int unpatched = namespace_as_imported();
    if (unpatched <= 0) return unpatched;
    return exit_hook_registered();
}

// The key class that the dependency's RSA module names now, when a reload
// has made a new one (else NULL). -1 with an error set.
int reloaded_key_class(PyObject **out) {
    const KeyCache &c = cache();
    *out = nullptr;
    if (c.rsa_dict.get() == nullptr) return 0;
    PyObject *current = PyDict_GetItemWithError(c.rsa_dict, state.names.RsaKey);
    if (current == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (current != c.key_class.get() && PyType_Check(current)) *out = current;
    return 0;
}

// 1 when `key` is exactly of the dependency's key class (captured, or the
// one a reloaded module names): a subclass may hold other numbers than its
// attributes name. 0 if not, -1 with an error set.
int exactly_dependency_key(PyObject *key) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(key));
    if (type == cache().key_class.get()) return 1;
    PyObject *reloaded;
    if (reloaded_key_class(&reloaded) < 0) return -1;
    return reloaded != nullptr && type == reloaded;
}

// Whether `key`, just imported from `text`, may stand for it: the
// dependency's own key class, with the modulus, exponent and kind that the
// text's key structure holds. 1 yes, 0 no, -1 an error that propagates.
int stands_for(PyObject *text, PyObject *key) {
    int exact = exactly_dependency_key(key);
    if (exact <= 0) return exact < 0 && propagates() ? -1 : 0;
    PublicNumbers numbers;
    int found = public_numbers(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text)),
                               PyBytes_GET_SIZE(text), numbers);
    if (found <= 0) return found < 0 && propagates() ? -1 : 0;
    const Names &nm = state.names;
    for (auto part : {std::make_pair(nm.n.get(), numbers.n.get()),
                      std::make_pair(nm.e.get(), numbers.e.get())}) {
        Ref value = Ref::steal(PyObject_GetAttr(key, part.first));
        if (!value) return propagates() ? -1 : 0;
        if (!PyLong_CheckExact(value.get())) return 0;
        int same = PyObject_RichCompareBool(value.get(), part.second, Py_EQ);
        if (same <= 0) return same < 0 && propagates() ? -1 : 0;
    }
    Ref has_private = call_method0(key, nm.has_private);
    if (!has_private) return propagates() ? -1 : 0;
    PyObject *expected = numbers.is_private ? Py_True : Py_False;
    return has_private.get() == expected ? 1 : 0;
}

// Moves entry `from` to index `to` (to <= from), the ones between one down.
void move_up(int from, int to) {
    KeyCache &c = cache();
    for (int i = from; i > to; --i) {
        KeptKey &a = c.entries[i], &b = c.entries[i - 1];
        std::swap(a.text, b.text);
        std::swap(a.length, b.length);
        std::swap(a.vouched, b.vouched);
        Ref k = Ref::steal(a.key.release());
        a.key = Ref::steal(b.key.release());
        b.key = k;
    }
}

// Puts `key` (a reference the cache takes over) at the front for `text`. A
// text already kept (a concurrent call imported it too) keeps its entry, and
// this copy is let go.
void give_back(PyObject *text, PyObject *key, bool vouched) {
    KeyCache &c = cache();
    const unsigned char *octets = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
    Py_ssize_t len = PyBytes_GET_SIZE(text);
    int found = find(octets, len);
    if (found >= 0) {
        move_up(found, 0);
        Py_DECREF(key);
        return;
    }
    // One more octet, so that an empty text has a block of its own too.
    unsigned char *copy = static_cast<unsigned char *>(PyMem_RawMalloc((size_t)len + 1));
    if (copy == nullptr) {
        Py_DECREF(key);
        return;
    }
    std::memcpy(copy, octets, (size_t)len);
    PyObject *evicted = c.count == kKeptKeys ? take(kKeptKeys - 1) : nullptr;
    KeptKey &slot = c.entries[c.count++];
    slot.text = copy;
    slot.length = len;
    slot.vouched = vouched;
    slot.key = Ref::steal(key);
    move_up(c.count - 1, 0);
    Py_XDECREF(evicted);
}

}  // namespace

int keycache_initialise(PyObject *rsa_arg) {
    keycache_reset();
    KeyCache &c = cache();
    // The attribute lookups below may run Python code that unbinds RSA
    // everywhere else; it stays alive here.
    Ref rsa = Ref::borrow(rsa_arg);
    if (!rsa) return PyErr_Occurred() ? -1 : 0;
    if (!c.process_setup_done) {
        if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
            PyErr_NoMemory();
            return -1;
        }
        c.disabled_by_environment = environment_disables();
        c.process_setup_done = true;
    }
    auto part = [](PyObject *obj, PyObject *name) {
        Ref v = Ref::steal(PyObject_GetAttr(obj, name));
        if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return v;
    };
    Ref import_fn = part(rsa.get(), state.names.importKey);
    if (!import_fn && PyErr_Occurred()) return -1;
    Ref key_class = part(rsa.get(), state.names.RsaKey);
    if (!key_class && PyErr_Occurred()) return -1;
    if (key_class && !PyType_Check(key_class.get())) key_class = Ref();
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref register_fn = atexit ? part(atexit.get(), state.names.register_) : Ref();
    if (!register_fn && PyErr_Occurred() && propagates()) return -1;
    Ref rsa_dict = Ref::borrow(PyModule_Check(rsa.get()) ? PyModule_GetDict(rsa.get()) : nullptr);
    Ref namespace_copy = rsa_dict ? Ref::steal(PyDict_Copy(rsa_dict.get())) : Ref();
    if (rsa_dict && !namespace_copy) return -1;
    c.rsa = rsa;
    c.rsa_dict = rsa_dict;
    c.rsa_namespace = namespace_copy;
    c.import_key = import_fn;
    c.key_class = key_class;
    c.register_at_exit = register_fn;
    bool parts = c.import_key.get() != nullptr && c.register_at_exit.get() != nullptr;
    c.phase = parts && !c.disabled_by_environment ? KeyCache::Phase::on : KeyCache::Phase::off;
    return 0;
}

void keycache_reset() {
    // Nothing can be kept once these are gone, even by code that releasing a
    // key runs.
    KeyCache &c = cache();
    Ref parts[] = {Ref::steal(c.rsa.release()), Ref::steal(c.rsa_dict.release()),
                   Ref::steal(c.import_key.release()), Ref::steal(c.key_class.release()),
                   Ref::steal(c.register_at_exit.release()),
                   Ref::steal(c.rsa_namespace.release())};
    if (c.phase == KeyCache::Phase::on) c.phase = KeyCache::Phase::off;
    drop_all();
}

KeyLease::~KeyLease() {
    if (!keep_ || !key_) return;
    settle_after_fork();
    // Keeping was turned off, the cache emptied (a fork, clear_key_cache(),
    // the module dropped) or the exit begun while the call ran: not kept.
    if (cache().phase != KeyCache::Phase::on || epoch_ != cache().epoch) return;
    give_back(text_.get(), key_.release(), vouched_);
}

void KeyLease::faulty() {
    if (!keep_) return;
    keep_ = false;
    int found = find(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text_.get())),
                     PyBytes_GET_SIZE(text_.get()));
    if (found >= 0) Py_DECREF(take(found));
}

int import_key(PyObject *rsa, PyObject *import_fn, PyObject *key_text, KeyLease &lease) {
    settle_after_fork();
    // Taken before any Python code runs here: exit functions that a harness
    // runs meanwhile take the exit hook away, and a key kept after that
    // would outlive the real exit.
    lease.epoch_ = cache().epoch;
    int keeping = may_keep(rsa, import_fn, key_text);
    if (keeping < 0) return -1;
    if (keeping) {
        lease.text_ = Ref::borrow(key_text);
        int found = find(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(key_text)),
                         PyBytes_GET_SIZE(key_text));
        if (found >= 0) {
            lease.key_ = Ref::steal(take(found, &lease.vouched_));
            // First reuse: is it the key of this text? Else it goes, and
            // the text is imported as if nothing had been kept.
            int stands = lease.vouched_ ? 1 : stands_for(key_text, lease.key_.get());
            if (stands < 0) return -1;
            if (stands == 1) {
                lease.vouched_ = lease.keep_ = true;
                return 0;
            }
            lease.key_ = Ref();
        }
    }
    lease.key_ = call1(import_fn, key_text);
    if (!lease.key_) return -1;
    lease.keep_ = keeping == 1;
    return 0;
}

int is_dependency_key(PyObject *key) {
    const KeyCache &c = cache();
    if (c.key_class.get() != nullptr &&
        PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject *>(c.key_class.get()))) {
        return 1;
    }
    // After importlib.reload(Crypto.PublicKey.RSA) the module names a new class.
    PyObject *reloaded;
    if (reloaded_key_class(&reloaded) < 0) return -1;
    return reloaded != nullptr &&
           PyObject_TypeCheck(key, reinterpret_cast<PyTypeObject *>(reloaded));
}

PyObject *drop_kept_keys(PyObject *, PyObject *) {
    drop_all();
    Py_RETURN_NONE;
}

PyObject *kept_keys(PyObject *, PyObject *) {
    settle_after_fork();
    const KeyCache &c = cache();
    return Py_BuildValue("(iiOn)", c.count, kKeptKeys,
                         c.phase == KeyCache::Phase::on ? Py_True : Py_False, kKeptTextLimit);
}

}  // namespace corvenic
