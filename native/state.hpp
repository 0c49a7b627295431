// Process-wide state of corvenic.security: the held module, its namespace and
// every name and constant the module uses, all made once by the exec slot.
// Plain pointers on purpose: the state lives as long as the process, and no
// destructor may touch Python objects after the interpreter has finalised.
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
    X(__copyright__)

struct Names {
#define CORVENIC_DECLARE_NAME(id) PyObject *id;
    CORVENIC_NAMES(CORVENIC_DECLARE_NAME)
#undef CORVENIC_DECLARE_NAME
    PyObject *new_;  // "new" is a C++ keyword
};

struct State {
    int64_t first_interpreter;
    bool interpreter_recorded;

    PyObject *module;    // the held module; non-NULL once initialised
    PyObject *globals;   // its dict (borrowed from the module)
    PyObject *builtins;  // the builtins module

    // Captured from builtins at initialisation; later changes there don't count.
    PyObject *object;
    PyObject *staticmethod;
    PyObject *ValueError;

    Names names;

    PyObject *int_3, *int_8, *int_4096;
    PyObject *bytes_ff, *bytes_00_01, *bytes_00;
    PyObject *str_empty, *str_PEM, *str_OpenSSH, *str_invalid, *str_date;
    PyObject *str_author, *str_contact, *str_copyright;
    PyObject *str_module_name;  // kModuleName
    PyObject *str_filename;     // kFileName
    PyObject *invalid_args;     // ("Invalid cipher_text",)
    PyObject *bases;            // (object,)
    PyObject *kw_format;        // ("format",): keyword names for exportKey
};

extern State state;

// Lets go of the held module after a failed initialisation.
void clear_state();

// A module global as the method bodies see it: the module namespace, then the
// builtins module, else NameError. Looked up at every call.
inline Ref global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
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
