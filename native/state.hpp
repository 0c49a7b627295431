// Process-wide state of corvenic.security, in one owner: the held module, its
// namespace, every name and constant the module uses and the function type
// (the kept keys have storage of their own, in keycache.cpp). Every object it
// owns is held by a Ref (the module's dict is borrowed from the module, the
// function type is static); the owner itself
// is never destroyed (Forever), so nothing is released after the interpreter
// has finalised. It changes only by these transitions:
//   initialise   the exec slot (module.cpp), and keycache_initialise for
//                the kept keys;
//   reset        a failed initialisation lets go of the module and of what
//                is kept (reset_state, keycache_reset);
//   after fork   a child lets go of the kept keys it inherited (keycache.cpp);
//   at exit      the interpreter's exit lets go of the kept keys and ends
//                keeping (keycache.cpp).
#ifndef CORVENIC_STATE_HPP
#define CORVENIC_STATE_HPP

#include "calls.hpp"
#include "compat.hpp"
#include "ref.hpp"

namespace corvenic {

// How the module names itself: in imports and in sys.modules, as the file name
// of its traceback entries, and in the entry of a failed initialisation.
// (A macro only so that literals can be joined to it.)
#define CORVENIC_MODULE_NAME "corvenic.security"
constexpr char kModuleName[] = CORVENIC_MODULE_NAME;
constexpr char kFileName[] = "corvenic/security";
constexpr char kInitEntry[] = "init " CORVENIC_MODULE_NAME;

// Interned names: module globals, attributes and dunders. (The method and
// parameter names come from the method table, with each method object.)
#define CORVENIC_NAMES(X)                                                          \
    X(base64) X(Crypto) X(PKCS1_OAEP) X(ceil_div) X(bytes_to_long) X(long_to_bytes)  \
    X(RSA) X(Security) X(importKey) X(Util) X(number) X(size) X(_key) X(n)           \
    X(_decrypt) X(_encrypt) X(b64encode) X(b64decode) X(decode) X(generate)        \
    X(exportKey) X(publickey) X(RsaKey) X(format) X(object) X(staticmethod)        \
    X(ValueError) X(__prepare__) X(__builtins__) X(__module__)     \
    X(__qualname__) X(__test__) X(__author__) X(__date__) X(__contact__)            \
    X(__copyright__) X(e) X(has_private)

struct Names {
#define CORVENIC_DECLARE_NAME(id) Held id;
    CORVENIC_NAMES(CORVENIC_DECLARE_NAME)
#undef CORVENIC_DECLARE_NAME
    Held new_;       // "new" is a C++ keyword
    Held register_;  // and so is "register"
};

struct State {
    int64_t first_interpreter = 0;
    bool interpreter_recorded = false;

    Held module;                  // the held module; set once initialised
    PyObject *globals = nullptr;  // its dict, borrowed from the module
    Held builtins;                // the builtins module

    // Captured from builtins at initialisation; later changes there don't count.
    Held object;
    Held staticmethod;
    Held ValueError;

    Names names;

    Held int_3, int_8, int_4096;
    Held bytes_ff, bytes_00_01, bytes_00;
    Held str_empty, str_PEM, str_OpenSSH, str_invalid, str_date;
    Held str_author, str_contact, str_copyright;
    Held str_module_name;  // kModuleName
    Held str_filename;     // kFileName
    Held invalid_args;     // ("Invalid cipher_text",)
    Held bases;            // (object,)
    Held kw_format;        // ("format",): keyword names for exportKey

    PyTypeObject function_type{};  // the methods' own type (function.cpp)
};

extern State &state;

// Lets go of the held module and what is kept, after a failed initialisation.
void reset_state();

// A module global as the method bodies see it: the module namespace, then the
// builtins module, else NameError. Looked up at every call.
inline Ref global(PyObject *globals, PyObject *name) {
    PyObject *v = dict_item(globals, name);
    if (v != nullptr) return Ref::borrow(v);
    if (PyErr_Occurred()) return Ref();
    Ref b = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (!b && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return b;
}

// An attribute of a module global: RSA.importKey and the like.
inline Ref global_attr(PyObject *globals, PyObject *name, PyObject *attr) {
    Ref g = global(globals, name);
    if (!g) return g;
    return Ref::steal(PyObject_GetAttr(g.get(), attr));
}

// obj.exportKey(format=fmt)
inline Ref call_export_key(PyObject *obj, PyObject *fmt) {
    return call_method_keyword(obj, state.names.exportKey, fmt, state.kw_format);
}

// The failed assertion of a method's argument check.
inline PyObject *assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    return nullptr;
}

}  // namespace corvenic

#endif
