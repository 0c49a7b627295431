// corvenic.security: module definition, the create and exec slots, and the
// module-level program (imports, metadata, the Security class, __test__).
//
// The module is initialised once per process and then held: a later import
// gets the same module object back, and a reload changes nothing.
#include "function.hpp"
#include "keycache.hpp"
#include "version.hpp"

#include <cstdio>
#include <initializer_list>

namespace corvenic {

namespace {
Forever<State> the_state;
}  // namespace

// Binding a reference here keeps the union itself private to this file; other code sees a plain
// State and cannot replace the storage.
State &state = the_state.value;

// Runs when initialise() has failed. With state.module empty again, the next import gets past the
// early returns in create_slot and exec_slot and starts over with a new module. The recorded
// interpreter id is left alone, so a retry from another interpreter is still refused.
void reset_state() {
    // Only the module is let go. Names, constants and captured builtins stay:
    // a method object of the dropped module may still be called, and they are
    // made afresh by the next initialisation anyway.
    keycache_reset();  // the kept keys belong to the module
    // A borrowed pointer into the module's dict, so it is cleared before the module reference that
    // keeps the dict alive is dropped.
    state.globals = nullptr;
    // The assignment swaps first and releases the old module afterwards, so code run by its
    // deallocation already finds state.module empty.
    state.module = Ref();
}

namespace {

// ---------------------------------------------------------------- constants

// Makes *slot unless an earlier attempt did: an attempt that failed halfway
// leaves what it made for the next one, which neither remakes nor leaks it.
template <typename Make>
bool made(Held &slot, Make make) {
    // If make() fails it returns NULL, the slot stays empty and the exception stays set, so the
    // caller has only to return -1.
    if (slot.get() == nullptr) slot = Ref::steal(make());
    return slot.get() != nullptr;
}

PyObject *intern(const char *text) { return PyUnicode_InternFromString(text); }

int make_names() {
    Names &nm = state.names;
#define CORVENIC_MAKE_NAME(id) \
    if (!made(nm.id, [] { return intern(#id); })) return -1;
    CORVENIC_NAMES(CORVENIC_MAKE_NAME)
#undef CORVENIC_MAKE_NAME
    if (!made(nm.new_, [] { return intern("new"); })) return -1;
    // "new" and "register" are C++ keywords, so their fields carry an underscore. They cannot go
    // through the macro, whose #id would put that underscore into the Python string.
    if (!made(nm.register_, [] { return intern("register"); })) return -1;
    return 0;
}

int make_constants() {
    State &s = state;
    // Names come first because kw_format, at the end of the chain below, packs names.format.
    if (make_names() < 0) return -1;
    // Each helper returns a second lambda that does the creating, so nothing is allocated when
    // made() finds the slot already filled.
    auto str = [](const char *text) { return [text] { return PyUnicode_FromString(text); }; };
    auto interned = [](const char *text) { return [text] { return intern(text); }; };
    // The length is passed explicitly because the data holds zero octets: for "\x00\x01" a strlen
    // would give 0 instead of 2.
    auto bytes = [](const char *data, Py_ssize_t n) {
        return [data, n] { return PyBytes_FromStringAndSize(data, n); };
    };
    auto integer = [](long v) { return [v] { return PyLong_FromLong(v); }; };
    bool ok = made(s.int_3, integer(3)) && made(s.int_8, integer(8)) &&
              made(s.int_4096, integer(4096)) && made(s.bytes_ff, bytes("\xff", 1)) &&
              made(s.bytes_00_01, bytes("\x00\x01", 2)) &&
              made(s.bytes_00, bytes("\x00", 1)) && made(s.str_empty, interned("")) &&
              made(s.str_PEM, interned("PEM")) && made(s.str_OpenSSH, interned("OpenSSH")) &&
              made(s.str_invalid, str("Invalid cipher_text")) &&
              made(s.str_date, str("2021/6/25")) &&
              made(s.str_author, str("The corvenic developers")) &&
              made(s.str_contact, str("corvenic@example.org")) &&
              made(s.str_copyright, str("Copyright (c) 2021-2026 The corvenic developers")) &&
              made(s.str_module_name, interned(kModuleName)) &&
              made(s.str_filename, interned(kFileName)) &&
              made(s.kw_format, [&s] { return PyTuple_Pack(1, s.names.format.get()); });
    // The && chain stops at the first failure, so no later API call runs with that exception
    // pending.
    return ok ? 0 : -1;
}

// A builtin captured once; later changes to the builtins module don't count.
int capture_builtin(PyObject *name, Held &out) {
    // Needs state.builtins and the interned names, so initialise() sets up both before it captures
    // anything.
    Ref value = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (value) {
        out = value;
        return 0;
    }
    // A missing builtin is reported as NameError, as a Python global lookup would do it; other
    // exceptions pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return -1;
}

// Unlike the constants, these are fetched again on each attempt and replace what an earlier one
// left. The tuples are packed last because bases holds the object captured just above.
int capture_builtins_and_tuples() {
    State &s = state;
    if (capture_builtin(s.names.object, s.object) < 0 ||
        capture_builtin(s.names.staticmethod, s.staticmethod) < 0 ||
        capture_builtin(s.names.ValueError, s.ValueError) < 0) {
        return -1;
    }
    Ref invalid_args = Ref::steal(PyTuple_Pack(1, s.str_invalid.get()));
    if (!invalid_args) return -1;
    s.invalid_args = invalid_args;
    Ref bases = Ref::steal(PyTuple_Pack(1, s.object.get()));
    if (!bases) return -1;
    s.bases = bases;
    return 0;
}

// ------------------------------------------------------ module-level program

int bind(PyObject *name, PyObject *value) {
    assert(state.globals != nullptr);
    return PyDict_SetItem(state.globals, name, value);
}

// import <name>; binds the top-level package or module under its own name.
int import_module(PyObject *name) {
    // With no fromlist, the import returns the top-level package even for a dotted name: "a.b"
    // would give a, bound under the key "a.b". So pass undotted names only, as the callers do with
    // base64 and Crypto.
    Ref mod = Ref::steal(
        PyImport_ImportModuleLevelObject(name, state.globals, nullptr, nullptr, 0));
    if (!mod) return -1;
    return bind(name, mod.get());
}

// from <package> import <names...>, each name bound before the next is read.
int import_from(const char *package, std::initializer_list<PyObject *> names) {
    Ref pkg = Ref::steal(PyUnicode_FromString(package));
    if (!pkg) return -1;
    Ref fromlist = Ref::steal(PyTuple_New((Py_ssize_t)names.size()));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference while the list only lends its names, hence the
    // Py_NewRef.
    for (PyObject *n : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(n));
    // The non-empty fromlist makes this return Crypto.Cipher itself rather than Crypto, and has
    // submodules named in it, such as PKCS1_OAEP, imported before they are read as attributes.
    Ref mod = Ref::steal(PyImport_ImportModuleLevelObject(pkg.get(), state.globals, nullptr,
                                                          fromlist.get(), 0));
    if (!mod) return -1;
    for (PyObject *n : names) {
        Ref value = Ref::steal(PyObject_GetAttr(mod.get(), n));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %S", n);
            }
            return -1;
        }
        if (bind(n, value.get()) < 0) return -1;
    }
    return 0;
}

// Carries out a class statement by hand: ask the metaclass for a namespace, fill it, then call the
// metaclass with name, bases and namespace. An empty Ref means failure with an exception set.
Ref make_class() {
    State &s = state;
    const Names &nm = s.names;
    PyObject *meta = (PyObject *)Py_TYPE(s.object);

    Ref ns;
    // A metaclass without __prepare__ gets a plain dict. After any other error ns stays empty and
    // the exception is kept for the caller.
    Ref prepare = Ref::steal(PyObject_GetAttr(meta, nm.__prepare__));
    if (prepare) {
        ns = call2(prepare.get(), nm.Security, s.bases);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        ns = Ref::steal(PyDict_New());
    }
    if (!ns) return Ref();
    // The generic PyObject_SetItem is used because __prepare__ may return a mapping that is not a
    // dict.
    if (PyObject_SetItem(ns.get(), nm.__module__, s.str_module_name) < 0 ||
        PyObject_SetItem(ns.get(), nm.__qualname__, nm.Security) < 0) {
        return Ref();
    }

    for (const MethodDef &def : method_defs) {
        Ref name = Ref::steal(intern(def.name));
        if (!name) return Ref();
        Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", nm.Security.get(), name.get()));
        if (!qualname) return Ref();
        // def is a reference, so &def points at the row in method_defs, which has static storage,
        // and not at a loop copy that would soon be gone.
        Ref fn = function_new(&def, name.get(), qualname.get());
        if (!fn) return Ref();
        // Without this wrapper, a call through an instance would pass the instance as an extra
        // first argument, and the bodies take exactly two values.
        Ref wrapped = call1(s.staticmethod, fn.get());
        if (!wrapped) return Ref();
        if (PyObject_SetItem(ns.get(), name.get(), wrapped.get()) < 0) return Ref();
    }
    // Slot 0 is spare: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite the entry before
    // the first argument for a while. The three real arguments start at argv + 1.
    PyObject *argv[4] = {nullptr, nm.Security, s.bases, ns.get()};
    return Ref::steal(vcall(meta, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Runs the module's top level; on failure *line is the statement that failed.
int run_module_program(int *line) {
    const State &s = state;
    const Names &nm = s.names;
    *line = lines::import_base64;
    if (import_module(nm.base64) < 0) return -1;
    *line = lines::import_crypto;
    if (import_module(nm.Crypto) < 0) return -1;
    *line = lines::import_cipher;
    if (import_from("Crypto.Cipher", {nm.PKCS1_OAEP}) < 0) return -1;
    *line = lines::import_number;
    if (import_from("Crypto.Util.number", {nm.ceil_div, nm.bytes_to_long, nm.long_to_bytes}) <
        0) {
        return -1;
    }
    *line = lines::import_public_key;
    if (import_from("Crypto.PublicKey", {nm.RSA}) < 0) return -1;
    // Reads back the RSA just bound. A NULL counts as failure only if an exception is set. The
    // line is still import_public_key, so a key cache failure is reported there.
    Ref rsa = Ref::borrow(PyDict_GetItemWithError(s.globals, nm.RSA));
    if (!rsa && PyErr_Occurred()) return -1;
    if (keycache_initialise(rsa.get()) < 0) return -1;

    *line = lines::author;
    if (bind(nm.__author__, s.str_author) < 0) return -1;
    *line = lines::date;
    if (bind(nm.__date__, s.str_date) < 0) return -1;
    *line = lines::contact;
    if (bind(nm.__contact__, s.str_contact) < 0) return -1;
    *line = lines::copyright;
    if (bind(nm.__copyright__, s.str_copyright) < 0) return -1;

    *line = lines::class_security;
    Ref cls = make_class();
    if (!cls || bind(nm.Security, cls.get()) < 0) return -1;

    *line = lines::test;
    Ref test = Ref::steal(PyDict_New());
    return test ? bind(nm.__test__, test.get()) : -1;
}

// Enters the module in sys.modules as "corvenic.security" unless that key is
// taken, whatever it holds.
int register_self(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    // Three outcomes: -1 is an error, 1 leaves the existing entry and succeeds, 0 adds the module.
    // On an ordinary import under this name, the import system has made the entry before exec
    // runs.
    int has = PyDict_Contains(modules, state.str_module_name);
    if (has != 0) return has < 0 ? -1 : 0;
    return PyDict_SetItem(modules, state.str_module_name, module);
}

// Exec steps 3 to 7; *line says where a failure happened.
int initialise(PyObject *module, int *line) {
    State &s = state;
    *line = lines::import_base64;
    // Set before any import below: if one of them leads back here, create_slot returns this same
    // module and exec_slot accepts it without starting a second initialisation.
    s.module = Ref::borrow(module);
    s.globals = PyModule_GetDict(module);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    s.builtins = builtins;
    if (make_constants() < 0) return -1;
    if (PyDict_SetItem(s.globals, s.names.__builtins__, s.builtins) < 0) return -1;
    if (register_self(module) < 0) return -1;
    if (capture_builtins_and_tuples() < 0) return -1;
    // Must precede the module program, whose make_class() creates function objects.
    if (function_type_ready() < 0) return -1;
    return run_module_program(line);
}

// -------------------------------------------------------------------- slots

PyObject *create_slot(PyObject *spec, PyModuleDef *) {
    int64_t interp = current_interpreter_id();
    if (!state.interpreter_recorded) {
        state.interpreter_recorded = true;
        state.first_interpreter = interp;
        keep_interpreter_identity();
    } else if (interp != state.first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    // Exec still runs on the module returned here, and returns 0 at once because it is the one
    // held.
    if (state.module != nullptr) return Py_NewRef(state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());

    static const struct {
        const char *from, *to;
        // False only for __path__: its presence marks a package, so a None from the spec must not
        // be stored.
        bool store_none;
    } copies[] = {{"loader", "__loader__", true},
                  {"origin", "__file__", true},
                  {"parent", "__package__", true},
                  {"submodule_search_locations", "__path__", false}};
    for (const auto &c : copies) {
        Ref value = Ref::steal(PyObject_GetAttrString(spec, c.from));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        if (value.get() == Py_None && !c.store_none) continue;
        if (PyDict_SetItemString(dict, c.to, value.get()) < 0) return nullptr;
    }
    // Hands the reference to the import system; on the early returns above, the Ref frees the
    // half-filled module instead.
    return module.release();
}

int check_version() {
    char runtime[32];
    if (versions_match(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION, runtime,
                       sizeof runtime)) {
        return 0;
    }
    char built[16];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime "
                  "version %s",
                  built, kModuleName, runtime);
    // A NULL category means RuntimeWarning. This returns -1 only if the warning filters turn it
    // into an exception, so a mismatch alone does not stop the import.
    return PyErr_WarnEx(nullptr, message, 1);
}

int exec_slot(PyObject *module) {
    if (state.module != nullptr) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'security' has already been imported. Re-initialisation "
                        "is not supported.");
        return -1;
    }
    if (check_version() < 0) return -1;

    int line = lines::import_base64;
    if (initialise(module, &line) == 0) return 0;

    // Makes sure a failure never returns -1 without an exception, which CPython would report as a
    // SystemError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, kInitEntry);
    PyObject *globals = state.globals;
    // Has to come before reset_state(), which clears the globals the traceback entry needs.
    if (globals != nullptr) add_traceback(kInitEntry, line, globals, nullptr);
    reset_state();
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_slot)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_slot)},
#if CORVENIC_HAS_MULTIPLE_INTERPRETERS_SLOT
    // All state is process-wide: one interpreter only (the create slot
    // refuses any other that CPython lets through).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "security",  // m_name
    nullptr,     // m_doc
    0,           // m_size: all state is process-wide
    nullptr,     // m_methods
    slots,       // m_slots
    nullptr,     // m_traverse
    nullptr,     // m_clear
    nullptr,     // m_free
};

}  // namespace

}  // namespace corvenic

// Returns the definition, not a module: under multi-phase initialisation the import system then
// runs create_slot and exec_slot itself.
CORVENIC_MODINIT_FUNC PyInit_security(void) { return PyModuleDef_Init(&corvenic::module_def); }
