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

State state;

namespace {

const char *const pri_encrypt_locals[] = {"plaintext", "prk",        "signer", "mod_bits",
                                          "k_byte_len", "ps",        "db",     "db_int",
                                          "m_int",      "signature"};
const char *const pub_decrypt_locals[] = {"cipher_text",   "pbk",           "verifier",
                                          "mod_bits",      "k_byte_len",    "signature_int",
                                          "plain_text_int", "plain_text",   "pos"};
const char *const gen_private_locals[] = {"length", "export_format", "private",
                                          "private_pem"};
const char *const gen_public_locals[] = {"private", "export_format", "public",
                                         "public_openssh"};

template <typename T, std::size_t N>
constexpr int count(const T (&)[N]) {
    return (int)N;
}

}  // namespace

// In the order in which they are defined on the class.
const MethodDef method_defs[4] = {
    {"rsa_pri_encrypt", rsa_pri_encrypt, lines::pri_def, lines::pri_return,
     rsa_pri_encrypt_doc, pri_encrypt_locals, count(pri_encrypt_locals)},
    {"rsa_pub_decrypt", rsa_pub_decrypt, lines::pub_def, lines::pub_return, nullptr,
     pub_decrypt_locals, count(pub_decrypt_locals)},
    {"generate_rsa_private", generate_rsa_private, lines::gen_private_def,
     lines::gen_private_return, nullptr, gen_private_locals, count(gen_private_locals)},
    {"generate_rsa_public", generate_rsa_public, lines::gen_public_def,
     lines::gen_public_return, nullptr, gen_public_locals, count(gen_public_locals)},
};

void clear_state() {
    // Only the module is let go. Names, constants and captured builtins stay:
    // a method object of the dropped module may still be called, and they are
    // made afresh by the next initialisation anyway.
    keycache_reset();  // the kept keys belong to the module
    Py_CLEAR(state.module);
    state.globals = nullptr;
}

namespace {

constexpr const char kModuleName[] = "corvenic.security";

// ---------------------------------------------------------------- constants

int make_names() {
    Names &nm = state.names;
    if (nm.new_ != nullptr) return 0;  // made by an earlier attempt
#define CORVENIC_MAKE_NAME(id) \
    if ((nm.id = PyUnicode_InternFromString(#id)) == nullptr) return -1;
    CORVENIC_NAMES(CORVENIC_MAKE_NAME)
#undef CORVENIC_MAKE_NAME
    if ((nm.new_ = PyUnicode_InternFromString("new")) == nullptr) return -1;
    return 0;
}

int make_constants() {
    State &s = state;
    if (make_names() < 0) return -1;
    if (s.kw_format != nullptr) return 0;  // made by an earlier attempt
    if (!(s.int_3 = PyLong_FromLong(3)) ||
        !(s.int_8 = PyLong_FromLong(8)) || !(s.int_4096 = PyLong_FromLong(4096)) ||
        !(s.bytes_ff = PyBytes_FromStringAndSize("\xff", 1)) ||
        !(s.bytes_00_01 = PyBytes_FromStringAndSize("\x00\x01", 2)) ||
        !(s.bytes_00 = PyBytes_FromStringAndSize("\x00", 1)) ||
        !(s.str_empty = PyUnicode_InternFromString("")) ||
        !(s.str_PEM = PyUnicode_InternFromString("PEM")) ||
        !(s.str_OpenSSH = PyUnicode_InternFromString("OpenSSH")) ||
        !(s.str_invalid = PyUnicode_FromString("Invalid cipher_text")) ||
        !(s.str_date = PyUnicode_FromString("2021/6/25")) ||
        !(s.str_author = PyUnicode_FromString("The corvenic developers")) ||
        !(s.str_contact = PyUnicode_FromString("corvenic@example.org")) ||
        !(s.str_copyright =
              PyUnicode_FromString("Copyright (c) 2021-2026 The corvenic developers")) ||
        !(s.str_module_name = PyUnicode_InternFromString(kModuleName)) ||
        !(s.str_filename = PyUnicode_InternFromString("corvenic/security")) ||
        !(s.kw_format = PyTuple_Pack(1, s.names.format))) {
        return -1;
    }
    return 0;
}

// A builtin captured once; later changes to the builtins module don't count.
int capture_builtin(PyObject *name, PyObject **out) {
    PyObject *value = PyObject_GetAttr(state.builtins, name);
    if (value != nullptr) {
        Py_XSETREF(*out, value);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return -1;
}

int capture_builtins_and_tuples() {
    State &s = state;
    if (capture_builtin(s.names.object, &s.object) < 0 ||
        capture_builtin(s.names.staticmethod, &s.staticmethod) < 0 ||
        capture_builtin(s.names.ValueError, &s.ValueError) < 0) {
        return -1;
    }
    PyObject *invalid_args = PyTuple_Pack(1, s.str_invalid);
    if (invalid_args == nullptr) return -1;
    Py_XSETREF(s.invalid_args, invalid_args);
    PyObject *bases = PyTuple_Pack(1, s.object);
    if (bases == nullptr) return -1;
    Py_XSETREF(s.bases, bases);
    return 0;
}

// ------------------------------------------------------ module-level program

int bind(PyObject *name, PyObject *value) {
    return PyDict_SetItem(state.globals, name, value);
}

// import <name>; binds the top-level package or module under its own name.
int import_module(PyObject *name) {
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
    for (PyObject *n : names) PyTuple_SET_ITEM(fromlist.get(), i++, Ref::borrow(n).release());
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

PyObject *make_class() {
    State &s = state;
    const Names &nm = s.names;
    PyObject *meta = (PyObject *)Py_TYPE(s.object);

    Ref ns;
    Ref prepare = Ref::steal(PyObject_GetAttr(meta, nm.__prepare__));
    if (prepare) {
        ns = call2(prepare.get(), nm.Security, s.bases);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        ns = Ref::steal(PyDict_New());
    }
    if (!ns) return nullptr;
    if (PyObject_SetItem(ns.get(), nm.__module__, s.str_module_name) < 0 ||
        PyObject_SetItem(ns.get(), nm.__qualname__, nm.Security) < 0) {
        return nullptr;
    }

    PyObject *const method_names[4] = {nm.rsa_pri_encrypt, nm.rsa_pub_decrypt,
                                       nm.generate_rsa_private, nm.generate_rsa_public};
    PyObject *const defaults[4][2] = {{s.str_empty, Py_None},
                                      {s.str_empty, Py_None},
                                      {s.int_4096, s.str_PEM},
                                      {Py_None, s.str_OpenSSH}};
    for (int i = 0; i < 4; ++i) {
        Ref qualname = Ref::steal(PyUnicode_FromFormat("Security.%U", method_names[i]));
        if (!qualname) return nullptr;
        Ref defaults_tuple = Ref::steal(PyTuple_Pack(2, defaults[i][0], defaults[i][1]));
        if (!defaults_tuple) return nullptr;
        Ref fn = Ref::steal(function_new(&method_defs[i], method_names[i], qualname.get(),
                                         defaults_tuple.get()));
        if (!fn) return nullptr;
        Ref wrapped = call1(s.staticmethod, fn.get());
        if (!wrapped) return nullptr;
        if (PyObject_SetItem(ns.get(), method_names[i], wrapped.get()) < 0) return nullptr;
    }
    PyObject *argv[4] = {nullptr, nm.Security, s.bases, ns.get()};
    return vcall(meta, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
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
    if (keycache_init(PyDict_GetItemWithError(s.globals, nm.RSA)) < 0) return -1;

    *line = lines::author;
    if (bind(nm.__author__, s.str_author) < 0) return -1;
    *line = lines::date;
    if (bind(nm.__date__, s.str_date) < 0) return -1;
    *line = lines::contact;
    if (bind(nm.__contact__, s.str_contact) < 0) return -1;
    *line = lines::copyright;
    if (bind(nm.__copyright__, s.str_copyright) < 0) return -1;

    *line = lines::class_security;
    Ref cls = Ref::steal(make_class());
    if (!cls || bind(nm.Security, cls.get()) < 0) return -1;

    *line = lines::test;
    Ref test = Ref::steal(PyDict_New());
    return test ? bind(nm.__test__, test.get()) : -1;
}

// Enters the module in sys.modules as "corvenic.security" unless that key is
// taken, whatever it holds.
int register_self(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    int has = PyDict_Contains(modules, state.str_module_name);
    if (has != 0) return has < 0 ? -1 : 0;
    return PyDict_SetItem(modules, state.str_module_name, module);
}

// Exec steps 3 to 7; *line says where a failure happened.
int initialise(PyObject *module, int *line) {
    State &s = state;
    *line = lines::import_base64;
    s.module = Ref::borrow(module).release();
    s.globals = PyModule_GetDict(module);
    PyObject *builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) return -1;
    Py_XSETREF(s.builtins, builtins);
    if (make_constants() < 0) return -1;
    if (PyDict_SetItem(s.globals, s.names.__builtins__, s.builtins) < 0) return -1;
    if (register_self(module) < 0) return -1;
    if (capture_builtins_and_tuples() < 0) return -1;
    if (function_type_ready() < 0) return -1;
    return run_module_program(line);
}

// -------------------------------------------------------------------- slots

PyObject *create_slot(PyObject *spec, PyModuleDef *) {
    int64_t interp = current_interpreter_id();
    if (!state.interpreter_recorded) {
        state.interpreter_recorded = true;
        state.first_interpreter = interp;
    } else if (interp != state.first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) return Ref::borrow(state.module).release();

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());

    static const struct {
        const char *from, *to;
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

    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init corvenic.security");
    PyObject *globals = state.globals;
    if (globals != nullptr) {
        add_traceback("init corvenic.security", line, globals, nullptr);
    }
    clear_state();
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_slot)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_slot)},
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

CORVENIC_MODINIT_FUNC PyInit_security(void) { return PyModuleDef_Init(&corvenic::module_def); }
