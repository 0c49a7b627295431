#include "keycache.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <strings.h>

#include "compat.hpp"
#include "keytext.hpp"
#include "secret.hpp"
#include "state.hpp"

namespace corvenic {

namespace {

// A copy of a kept key text, wiped and freed by its owner.
class TextCopy {
public:
    TextCopy() noexcept = default;
    TextCopy(const TextCopy &) = delete;
    TextCopy &operator=(const TextCopy &) = delete;
    TextCopy(TextCopy &&other) noexcept : p_(other.p_), len_(other.len_) {
        other.p_ = nullptr;
        other.len_ = 0;
    }
    TextCopy &operator=(TextCopy &&other) noexcept {
        std::swap(p_, other.p_);
        std::swap(len_, other.len_);
        return *this;
    }
    ~TextCopy() {
        if (p_ == nullptr) return;
        wipe(p_, len_);
        PyMem_RawFree(p_);
    }

    // A copy of `len` octets; empty when there is no memory for it.
    static TextCopy of(const unsigned char *text, Py_ssize_t len) {
        TextCopy copy;
        // One more octet, so that an empty text has a block of its own too.
        copy.p_ = static_cast<unsigned char *>(PyMem_RawMalloc((size_t)len + 1));
        if (copy.p_ == nullptr) return copy;
        std::memcpy(copy.p_, text, (size_t)len);
        copy.len_ = len;
        return copy;
    }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    // In a time that does not depend on where the octets differ.
    bool same(const unsigned char *text, Py_ssize_t len) const {
        return p_ != nullptr && len_ == len && same_octets(p_, text, len);
    }

private:
    unsigned char *p_ = nullptr;
    Py_ssize_t len_ = 0;
};

// One kept key: a copy of its text and what importKey returned for it.
struct KeptKey {
    TextCopy text;
    Ref key;
    bool vouched = false;  // found to be the key of its text
};

// The modules that the dependency's importKey imports from each time it runs
// (sys.modules entries: an import statement there looks them up, or imports
// them again when they are gone).
constexpr const char *kImportedAtEachImport[] = {"Crypto.IO", "Crypto.PublicKey._openssh"};
constexpr int kImported = sizeof kImportedAtEachImport / sizeof kImportedAtEachImport[0];

struct KeyCache {
    // What the module-level program imported as RSA, its dict when it is a
    // module, its importKey and key class RsaKey; importKey NULL: no keeping.
    Held rsa;
    Held rsa_dict;
#if CORVENIC_HAS_DICT_VERSION
    // What reloaded_key_class() last found in rsa_dict (borrowed: the dict
    // holds it while its version stands), and that version; 0: nothing yet.
    uint64_t reload_seen_version = 0;
    PyObject *reload_seen = nullptr;
#endif
    Held import_key;
    Held key_class;
    // A copy of RSA's namespace at initialisation: while any name there is
    // bound to another object (a patched helper, a changed setting), nothing
    // is kept or served.
    Held rsa_namespace;
    // For each function in that namespace, (function, code, defaults, a copy
    // of its keyword defaults), None for what it lacks: a function changed in
    // place turns keeping off too.
    Held function_parts;
    // The __import__ that RSA's code calls, in the builtins it names.
    Held builtins_dict;
    Held import_name;  // "__import__"
    Held import_func;
    // The names of kImportedAtEachImport, and what sys.modules held for each
    // after the first keeping import that found it there (NULL before).
    Held imported_names[kImported];
    Held imported_modules[kImported];
    // atexit.register, taken at initialisation, for the exit hook.
    Held register_at_exit;
    // A weak reference to the exit hook that atexit holds: alive exactly as
    // long as atexit has it, however its list is run or cleared.
    Held exit_hook;
    enum class Phase { off, on, exiting };
    Phase phase = Phase::off;
    // Set in a child by fork (pthread_atfork). A child shares no key object
    // (nor its blinding state) with its parent: it lets go of all it
    // inherited and imports afresh.
    volatile sig_atomic_t forked = 0;
    // Done once per process, whatever initialisations follow: the environment
    // is read, and the fork callback registered, at the first.
    bool process_setup_done = false;
    bool disabled_by_environment = false;
    // Moves on whenever everything kept is let go; a key leased before that
    // does not come back.
    unsigned long epoch = 0;
    int count = 0;
    KeptKey entries[kKeptKeys];  // most recently used first
};

// The cache's own storage, never destroyed (its references are let go by
// reset and at exit, while the interpreter runs).
Forever<KeyCache> the_cache;

KeyCache &cache() { return the_cache.value; }

bool environment_disables() {
    const char *v = std::getenv("CORVENIC_KEY_CACHE");
    if (v == nullptr) return false;
    for (const char *off : {"0", "false", "no", "off"}) {
        if (strcasecmp(v, off) == 0) return true;
    }
    return false;
}

// Clears an Exception met at initialisation (keeping is then off); anything
// else (KeyboardInterrupt) is the caller's: true, and it stays set.
bool error_is_the_callers() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Moves entry i out of the table, the ones after it one up. The caller lets
// go of it once the table is consistent: releasing a key may run Python code
// that calls the codec again.
KeptKey take(int i) {
    KeyCache &c = cache();
    KeptKey out = std::move(c.entries[i]);
    for (; i + 1 < c.count; ++i) c.entries[i] = std::move(c.entries[i + 1]);
    --c.count;
    return out;
}

// Empties the cache; the keys go after the table is empty.
void drop_all() {
    KeyCache &c = cache();
    KeptKey gone[kKeptKeys];
    int n = 0;
    while (c.count > 0) gone[n++] = take(c.count - 1);
    ++c.epoch;
}

const unsigned char *octets_of(PyObject *text) {
    return reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text));
}

// The index of the entry for this text, or -1.
int find(PyObject *text) {
    const KeyCache &c = cache();
    const unsigned char *octets = octets_of(text);
    Py_ssize_t len = PyBytes_GET_SIZE(text);
    for (int i = 0; i < c.count; ++i) {
        if (c.entries[i].text.same(octets, len)) return i;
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
    // atexit._run_exitfuncs()), the process goes on, and so does keeping.
    KeyCache &c = cache();
    if (PyEval_GetFrame() == nullptr) c.phase = KeyCache::Phase::exiting;
    drop_all();
    Py_RETURN_NONE;
}

// The exit hook is gone from atexit's list (run by a harness, or cleared):
// what was kept while it was there would outlive the real exit.
PyObject *exit_hook_gone(PyObject *, PyObject *) {
    drop_all();
    Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_drop_kept_keys_at_exit", at_exit, METH_NOARGS, nullptr};
PyMethodDef exit_hook_gone_def = {"_exit_hook_gone", exit_hook_gone, METH_O, nullptr};

// Kept keys are released while the interpreter still runs, not leaked at
// exit, so nothing is kept unless atexit holds the exit hook. True: it does;
// false: it cannot (nothing is kept). No Python code runs here; an error
// (no memory) is the cache's own and is cleared.
bool exit_hook_registered() {
    KeyCache &c = cache();
    if (c.exit_hook && weakref_alive(c.exit_hook)) return true;
    if (c.register_at_exit.get() == nullptr) return false;
    Ref fn = Ref::steal(PyCFunction_New(&at_exit_def, nullptr));
    Ref gone = fn ? Ref::steal(PyCFunction_New(&exit_hook_gone_def, nullptr)) : Ref();
    Ref ref = gone ? Ref::steal(PyWeakref_NewRef(fn.get(), gone.get())) : Ref();
    Ref res = ref ? call1(c.register_at_exit, fn.get()) : Ref();
    if (!res) {
        PyErr_Clear();
        return false;
    }
    c.exit_hook = ref;
    return true;
}

// Whether `dict[name]` is `expected`: 1 yes, 0 no, -1 an error that the
// dict's keys raised, which propagates.
int bound_to(PyObject *dict, PyObject *name, PyObject *expected) {
    PyObject *bound = dict_item(dict, name);
    if (bound == nullptr && PyErr_Occurred()) return -1;
    return bound == expected;
}

// Whether function parts (function, code, defaults, keyword defaults) still
// hold: 1, 0, or -1 as bound_to.
int function_unchanged(PyObject *parts) {
    PyObject *fn = PyTuple_GET_ITEM(parts, 0);
    auto or_none = [](PyObject *o) { return o == nullptr ? Py_None : o; };
    if (PyFunction_GET_CODE(fn) != PyTuple_GET_ITEM(parts, 1) ||
        or_none(PyFunction_GET_DEFAULTS(fn)) != PyTuple_GET_ITEM(parts, 2)) {
        return 0;
    }
    PyObject *kw_then = PyTuple_GET_ITEM(parts, 3), *kw_now = PyFunction_GET_KW_DEFAULTS(fn);
    if (kw_then == Py_None || kw_now == nullptr || !PyDict_CheckExact(kw_now)) {
        if (or_none(kw_now) != kw_then) return 0;
    } else {
        if (PyDict_Size(kw_now) != PyDict_Size(kw_then)) return 0;
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(kw_then, &pos, &name, &value)) {
            int same = bound_to(kw_now, name, value);
            if (same <= 0) return same;
        }
    }
    return 1;
}

// The parts of `fn` that function_unchanged compares; NULL with an error set.
Ref function_parts_of(PyObject *fn) {
    auto or_none = [](PyObject *o) { return o == nullptr ? Py_None : o; };
    PyObject *kw = PyFunction_GET_KW_DEFAULTS(fn);
    Ref kw_copy = Ref::borrow(Py_None);
    if (kw != nullptr && PyDict_CheckExact(kw)) {
        kw_copy = Ref::steal(PyDict_Copy(kw));
        if (!kw_copy) return Ref();
    } else if (kw != nullptr) {
        kw_copy = Ref::borrow(kw);
    }
    return Ref::steal(PyTuple_Pack(4, fn, PyFunction_GET_CODE(fn),
                                   or_none(PyFunction_GET_DEFAULTS(fn)), kw_copy.get()));
}

// 1 when every name of the dependency's RSA module is bound as it was at
// initialisation and every function there is unchanged (or it is not a
// module), 0 if not, -1 as bound_to.
int namespace_as_imported() {
    const KeyCache &c = cache();
    PyObject *then = c.rsa_namespace, *now = c.rsa_dict;
    if (then == nullptr) return 1;
    if (PyDict_Size(then) != PyDict_Size(now)) return 0;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(then, &pos, &name, &value)) {
        int same = bound_to(now, name, value);
        if (same <= 0) return same;
    }
    PyObject *parts = c.function_parts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(parts); ++i) {
        int same = function_unchanged(PyTuple_GET_ITEM(parts, i));
        if (same <= 0) return same;
    }
    return 1;
}

// 1 when what importKey imports each time it runs is what it imported when
// the keys were kept: the same __import__, and each module's sys.modules
// entry the one found after the keeping imports (a module not yet found
// there was imported for no key kept); 0 if not, -1 as bound_to.
int imports_as_kept() {
    const KeyCache &c = cache();
    if (c.builtins_dict) {
        int same = bound_to(c.builtins_dict, c.import_name, c.import_func);
        if (same <= 0) return same;
    }
    PyObject *modules = PyImport_GetModuleDict();
    for (int i = 0; i < kImported; ++i) {
        if (!c.imported_modules[i]) continue;
        int same = bound_to(modules, c.imported_names[i], c.imported_modules[i]);
        if (same <= 0) return same;
    }
    return 1;
}

// After a keeping import: notes each module's sys.modules entry that was not
// found there before (None is no module: an import from it fails).
int note_imports() {
    KeyCache &c = cache();
    PyObject *modules = PyImport_GetModuleDict();
    for (int i = 0; i < kImported; ++i) {
        if (c.imported_modules[i]) continue;
        PyObject *m = PyDict_GetItemWithError(modules, c.imported_names[i]);
        if (m == nullptr && PyErr_Occurred()) return -1;
        if (m != nullptr && m != Py_None) c.imported_modules[i] = Ref::borrow(m);
    }
    return 0;
}

// The first part of the one decision, which reads nothing but the call's own
// objects and the cache: false when this call may neither take a kept key
// nor keep what it imports (keeping off, stand-ins for RSA or its importKey,
// a text that is not plain bytes or is too long to keep).
bool may_keep_this_text(PyObject *rsa, PyObject *import_fn, PyObject *key_text) {
    const KeyCache &c = cache();
    return c.phase == KeyCache::Phase::on && rsa == c.rsa && import_fn == c.import_key &&
           PyBytes_CheckExact(key_text) && PyBytes_GET_SIZE(key_text) <= kKeptTextLimit;
}

// The rest of it, once may_keep_this_text() said yes: 1 yes, 0 no, -1 an
// error that propagates.
int may_keep() {
    int unpatched = namespace_as_imported();
    if (unpatched <= 0) return unpatched;
    int same_imports = imports_as_kept();
    if (same_imports <= 0) return same_imports;
    return exit_hook_registered() ? 1 : 0;
}

// The key class that the dependency's RSA module names now, when a reload
// has made a new one (else NULL). -1 with an error set.
int reloaded_key_class(PyObject **out) {
    KeyCache &c = cache();
    *out = nullptr;
    if (c.rsa_dict.get() == nullptr) return 0;
#if CORVENIC_HAS_DICT_VERSION
    // The dict is as it was at the last look: so is the answer. (The version
    // is read first: should the lookup change the dict, the answer kept is
    // for a version that has passed, and is not used again.)
    uint64_t version = dict_version(c.rsa_dict);
    if (version == c.reload_seen_version) {
        *out = c.reload_seen;
        return 0;
    }
#endif
    PyObject *current = PyDict_GetItemWithError(c.rsa_dict, state.names.RsaKey);
    if (current == nullptr && PyErr_Occurred()) return -1;
    if (current != nullptr && current != c.key_class.get() && PyType_Check(current)) {
        *out = current;
    }
#if CORVENIC_HAS_DICT_VERSION
    c.reload_seen_version = version;
    c.reload_seen = *out;
#endif
    return 0;
}

// Whether `type` is `cls` or derives from it (false for no class), read as
// PyType_IsSubtype reads a type that has its MRO: `cls` is one of the MRO's
// entries. Here, so that a stand-in key's check calls nothing.
bool derives_from(PyTypeObject *type, PyObject *cls) {
    if (cls == nullptr) return false;
    if (reinterpret_cast<PyObject *>(type) == cls) return true;
    PyObject *mro = type->tp_mro;
    if (mro == nullptr) return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(cls)) != 0;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        if (PyTuple_GET_ITEM(mro, i) == cls) return true;
    }
    return false;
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

// Whether `key`, imported from `text`, may stand for it: the
// dependency's own key class, with the modulus, exponent and kind that the
// text's key structure holds. 1 yes, 0 no, -1 with an exception set: the
// key's own Python code (its properties, has_private) raised it, or a
// lookup did; it goes to the caller as the import's own would. Only the
// reader's own failure (no memory) is cleared: the text is not kept.
int stands_for(PyObject *text, PyObject *key) {
    int exact = exactly_dependency_key(key);
    if (exact <= 0) return exact;
    PublicNumbers numbers;
    int found = public_numbers(octets_of(text), PyBytes_GET_SIZE(text), numbers);
    if (found < 0) PyErr_Clear();
    if (found <= 0) return 0;
    const Names &nm = state.names;
    for (auto part : {std::make_pair(nm.n.get(), numbers.n.get()),
                      std::make_pair(nm.e.get(), numbers.e.get())}) {
        Ref value = Ref::steal(PyObject_GetAttr(key, part.first));
        if (!value) return -1;
        if (!PyLong_CheckExact(value.get())) return 0;
        int same = PyObject_RichCompareBool(value.get(), part.second, Py_EQ);
        if (same <= 0) return same;
    }
    Ref has_private = call_method0(key, nm.has_private);
    if (!has_private) return -1;
    PyObject *expected = numbers.is_private ? Py_True : Py_False;
    return has_private.get() == expected ? 1 : 0;
}

// Moves entry `from` to index `to` (to <= from), the ones between one down.
void move_up(int from, int to) {
    KeyCache &c = cache();
    for (int i = from; i > to; --i) std::swap(c.entries[i], c.entries[i - 1]);
}

// Puts `kept` at the front. A text already kept (a concurrent call imported
// it too) keeps its entry, and this copy is let go.
void give_back(KeptKey kept, PyObject *text) {
    KeyCache &c = cache();
    int found = find(text);
    if (found >= 0) {
        move_up(found, 0);
        return;  // `kept` goes here, the table consistent
    }
    if (!kept.text) {
        kept.text = TextCopy::of(octets_of(text), PyBytes_GET_SIZE(text));
        if (!kept.text) return;
    }
    KeptKey evicted = c.count == kKeptKeys ? take(kKeptKeys - 1) : KeptKey();
    c.entries[c.count++] = std::move(kept);
    move_up(c.count - 1, 0);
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

}  // namespace

const PyMethodDef keycache_methods[kKeyCacheMethods] = {
    {"_drop_kept_keys", drop_kept_keys, METH_NOARGS | METH_STATIC, nullptr},
    {"_kept_keys", kept_keys, METH_NOARGS | METH_STATIC, nullptr},
};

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
    for (int i = 0; i < kImported; ++i) {
        if (!c.imported_names[i]) {
            c.imported_names[i] = Ref::steal(PyUnicode_InternFromString(kImportedAtEachImport[i]));
            if (!c.imported_names[i]) return -1;
        }
    }
    if (!c.import_name) {
        c.import_name = Ref::steal(PyUnicode_InternFromString("__import__"));
        if (!c.import_name) return -1;
    }
    // Anything missing means no keeping, never a failed import of the module.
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
    if (!register_fn && PyErr_Occurred() && error_is_the_callers()) return -1;
    Ref rsa_dict = Ref::borrow(PyModule_Check(rsa.get()) ? PyModule_GetDict(rsa.get()) : nullptr);
    Ref namespace_copy = rsa_dict ? Ref::steal(PyDict_Copy(rsa_dict.get())) : Ref();
    if (rsa_dict && !namespace_copy) return -1;
    Ref functions = Ref::steal(PyList_New(0));
    if (!functions) return -1;
    Ref builtins, import_func;
    if (namespace_copy) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(namespace_copy.get(), &pos, &name, &value)) {
            if (!PyFunction_Check(value)) continue;
            Ref parts = function_parts_of(value);
            if (!parts || PyList_Append(functions.get(), parts.get()) < 0) return -1;
        }
        PyObject *b = PyDict_GetItemWithError(namespace_copy.get(), state.names.__builtins__);
        if (b == nullptr && PyErr_Occurred()) return -1;
        if (b != nullptr && PyModule_Check(b)) b = PyModule_GetDict(b);
        if (b != nullptr && PyDict_Check(b)) {
            builtins = Ref::borrow(b);
            import_func = Ref::borrow(PyDict_GetItemWithError(b, c.import_name));
            if (!import_func && PyErr_Occurred()) return -1;
        }
    }
    Ref function_parts = Ref::steal(PyList_AsTuple(functions.get()));
    if (!function_parts) return -1;
    c.rsa = rsa;
    c.rsa_dict = rsa_dict;
    c.rsa_namespace = namespace_copy;
    c.function_parts = function_parts;
    c.builtins_dict = builtins;
    c.import_func = import_func;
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
                   Ref::steal(c.rsa_namespace.release()),
                   Ref::steal(c.function_parts.release()),
                   Ref::steal(c.builtins_dict.release()),
                   Ref::steal(c.import_func.release())};
    Ref modules[kImported];
    for (int i = 0; i < kImported; ++i) modules[i] = Ref::steal(c.imported_modules[i].release());
    if (c.phase == KeyCache::Phase::on) c.phase = KeyCache::Phase::off;
#if CORVENIC_HAS_DICT_VERSION
    c.reload_seen_version = 0;
    c.reload_seen = nullptr;
#endif
    drop_all();
}

void KeyLease::return_to_cache() {
    if (!key_) return;
    settle_after_fork();
    // Keeping was turned off, the cache emptied (a fork, clear_key_cache(),
    // the module dropped, the exit hook gone) or the exit begun while the
    // call ran: not kept.
    if (cache().phase != KeyCache::Phase::on || epoch_ != cache().epoch) return;
    KeptKey kept;
    kept.key = std::move(key_);
    kept.vouched = vouched_;
    give_back(std::move(kept), text_.get());
}

void KeyLease::faulty() {
    if (!keep_) return;
    keep_ = false;
    int found = find(text_.get());
    if (found >= 0) take(found);
}

// lease_key() where this call may keep: a kept key, or the import kept.
[[gnu::noinline]] int lease_keeping(PyObject *import_fn, PyObject *key_text, KeyLease &lease) {
    // Taken before any Python code runs here: whatever lets go of everything
    // kept meanwhile (exit functions that a harness runs) moves the epoch on,
    // and what this call imported is then not kept.
    lease.epoch_ = cache().epoch;
    int keeping = may_keep();
    if (keeping < 0) return -1;
    if (keeping) {
        int found = find(key_text);
        if (found >= 0) {
            KeptKey kept = take(found);
            lease.key_ = std::move(kept.key);
            // First reuse: is it the key of this text? Checked now, not at
            // the import, so that a text used once costs only its import.
            // An exception met here is the caller's, as the import's would
            // be; a key that is not the text's goes, and the text is
            // imported as if nothing had been kept.
            int stands = kept.vouched ? 1 : stands_for(key_text, lease.key_.get());
            if (stands < 0) {
                lease.key_ = Ref();
                return -1;
            }
            if (stands == 1) {
                lease.text_ = Ref::borrow(key_text);
                lease.keep_ = lease.vouched_ = true;
                return 0;
            }
            lease.key_ = Ref();
        }
    }
    lease.key_ = call1(import_fn, key_text);
    if (!lease.key_) return -1;
    if (!keeping) return 0;
    if (note_imports() < 0) {
        lease.key_ = Ref();
        return -1;
    }
    lease.text_ = Ref::borrow(key_text);
    lease.keep_ = true;
    return 0;
}

int lease_key(PyObject *rsa, PyObject *import_fn, PyObject *key_text, KeyLease &lease) {
    settle_after_fork();
    if (may_keep_this_text(rsa, import_fn, key_text)) {
        return lease_keeping(import_fn, key_text, lease);
    }
    lease.key_ = call1(import_fn, key_text);
    return lease.key_ ? 0 : -1;
}

int is_dependency_key(PyObject *key) {
    if (derives_from(Py_TYPE(key), cache().key_class.get())) return 1;
    // After importlib.reload(Crypto.PublicKey.RSA) the module names a new class.
    PyObject *reloaded;
    if (reloaded_key_class(&reloaded) < 0) return -1;
    return derives_from(Py_TYPE(key), reloaded);
}

}  // namespace corvenic
