// Every difference between the supported CPython versions (3.6 to 3.15) lives
// here, behind a named macro or a small inline function, so that no other file
// tests PY_VERSION_HEX.
#ifndef CORVENIC_COMPAT_HPP
#define CORVENIC_COMPAT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cassert>

#include "ref.hpp"

// The vectorcall protocol for callers and callees: private names on 3.8,
// public from 3.9; 3.6 and 3.7 only offer the fast-call entry points.
#define CORVENIC_HAS_VECTORCALL (PY_VERSION_HEX >= 0x03080000)
// PyObject_VectorcallMethod (no bound method per call) arrived in 3.9.
#define CORVENIC_HAS_VECTORCALL_METHOD (PY_VERSION_HEX >= 0x03090000)
// code.replace() exists from 3.8; 3.6 and 3.7 need the 15-argument PyCode_New.
#define CORVENIC_HAS_CODE_REPLACE (PY_VERSION_HEX >= 0x03080000)
// 3.10's line table (pairs of bytecode and line deltas) gives no line at all to
// bytecode it does not cover; the lnotab before it and the tables after it
// put uncovered bytecode on the first line.
#define CORVENIC_CODE_LINETABLE_PAIRS (PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000)
// Code objects carry co_qualname from 3.11.
#define CORVENIC_HAS_CODE_QUALNAME (PY_VERSION_HEX >= 0x030B0000)
// PyErr_Fetch/PyErr_Restore are deprecated from 3.12 in favour of one object.
#define CORVENIC_HAS_RAISED_EXCEPTION (PY_VERSION_HEX >= 0x030C0000)
// Py_OptimizeFlag is deprecated from 3.12 (it still mirrors -O there).
#define CORVENIC_OPTIMIZE_FLAG_DEPRECATED (PY_VERSION_HEX >= 0x030C0000)
// METH_FASTCALL as (self, args, nargs) is public from 3.7 (used by bench/).
#define CORVENIC_HAS_METH_FASTCALL (PY_VERSION_HEX >= 0x03070000)
// From 3.11 PyCode_NewEmpty gives code that raises AssertionError when run.
#define CORVENIC_HAS_EMPTY_CODE_RAISES (PY_VERSION_HEX >= 0x030B0000)
// Py_NewRef and Py_XNewRef arrived in 3.10.
#define CORVENIC_HAS_NEWREF (PY_VERSION_HEX >= 0x030A0000)
// PyGetSetDef and PyMemberDef take char * names on 3.6.
#define CORVENIC_CHAR_NAMES (PY_VERSION_HEX < 0x03070000)
// From 3.15 the interpreter specialises bytes * int once code has run: the
// count goes through PyLong_AsSsize_t, so an out-of-range count raises its
// OverflowError text, not the generic path's "cannot fit 'int' into an
// index-sized integer".
#define CORVENIC_SPECIALISED_BYTES_REPEAT (PY_VERSION_HEX >= 0x030F0000)
// The Py_mod_multiple_interpreters slot arrived in 3.12: with it, isolated
// interpreters are refused by CPython itself, before the create slot runs.
#define CORVENIC_HAS_MULTIPLE_INTERPRETERS_SLOT (PY_VERSION_HEX >= 0x030C0000)
// PyWeakref_GetRef arrived in 3.13, which deprecates PyWeakref_GetObject.
#define CORVENIC_HAS_WEAKREF_GETREF (PY_VERSION_HEX >= 0x030D0000)
// A dict's version tag (PEP 509): a number from one counter for every dict,
// taken afresh whenever a dict changes, so one value is one dict's contents
// at one time. Public to 3.11; deprecated from 3.12 and gone from 3.14.
#define CORVENIC_HAS_DICT_VERSION (PY_VERSION_HEX < 0x030C0000)

// Before vectorcall (3.6, 3.7) a call reaches a type's tp_call only through
// PyObject_Call or _PyObject_FastCallDict, which count it as a level of the
// interpreter's recursion around tp_call.
#define CORVENIC_TP_CALL_CALLERS_COUNT (!CORVENIC_HAS_VECTORCALL)
// From 3.14 Py_EnterRecursiveCall measures the thread's C stack against its
// real bounds; before, it only counts levels against a fixed limit.
#define CORVENIC_RECURSION_CHECK_MEASURES_STACK (PY_VERSION_HEX >= 0x030E0000)
// From 3.11 to 3.13 the count of C levels left is a field of the thread state
// (recursion_remaining on 3.11, c_recursion_remaining on 3.12 and 3.13), which
// Py_EnterRecursiveCall decrements and Py_LeaveRecursiveCall increments, both
// out of line.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define CORVENIC_C_LEVELS_LEFT(tstate) ((tstate)->recursion_remaining)
#elif PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define CORVENIC_C_LEVELS_LEFT(tstate) ((tstate)->c_recursion_remaining)
#endif

// The module is built with hidden visibility; PyMODINIT_FUNC only exports the
// entry point by itself from 3.9 on, so say it here for every version.
#define CORVENIC_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject *

#if !CORVENIC_HAS_VECTORCALL
#define PY_VECTORCALL_ARGUMENTS_OFFSET ((size_t)0)
#define PyVectorcall_NARGS(n) ((Py_ssize_t)(n))
#elif PY_VERSION_HEX < 0x03090000
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

#if CORVENIC_CHAR_NAMES
#define CORVENIC_NAME(s) const_cast<char *>(s)
#else
#define CORVENIC_NAME(s) (s)
#endif

#if !CORVENIC_HAS_NEWREF
static inline PyObject *Py_NewRef(PyObject *o) {
    Py_INCREF(o);
    return o;
}
static inline PyObject *Py_XNewRef(PyObject *o) {
    Py_XINCREF(o);
    return o;
}
#endif

namespace corvenic {

// Call `callable` with `nargs` positional arguments and optional keyword names;
// args[-1] may be overwritten when nargsf carries PY_VECTORCALL_ARGUMENTS_OFFSET.
inline PyObject *vcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif CORVENIC_HAS_VECTORCALL
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, const_cast<PyObject **>(args),
                                      PyVectorcall_NARGS(nargsf), kwnames);
#endif
}

// obj.name(*args[1:]) where args[0] is obj.
inline PyObject *vcall_method(PyObject *name, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
#if CORVENIC_HAS_VECTORCALL_METHOD
    return PyObject_VectorcallMethod(name, args, nargsf, kwnames);
#else
    PyObject *bound = PyObject_GetAttr(args[0], name);
    if (bound == nullptr) return nullptr;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *res = vcall(bound, args + 1, (size_t)(nargs - 1), kwnames);
    Py_DECREF(bound);
    return res;
#endif
}

// 1 while the object that weak reference `ref` refers to is alive, 0 once
// it is gone.
inline int weakref_alive(PyObject *ref) {
#if CORVENIC_HAS_WEAKREF_GETREF
    PyObject *obj = nullptr;
    int alive = PyWeakref_GetRef(ref, &obj);
    Py_XDECREF(obj);
    return alive > 0;
#else
    return PyWeakref_GetObject(ref) != Py_None;
#endif
}

// a * b as the host's code evaluates it once warmed up.
inline PyObject *multiply(PyObject *a, PyObject *b) {
#if CORVENIC_SPECIALISED_BYTES_REPEAT
    if (PyBytes_CheckExact(a) && PyLong_CheckExact(b)) {
        Py_ssize_t count = PyLong_AsSsize_t(b);
        if (count == -1 && PyErr_Occurred()) return nullptr;
        return PySequence_Repeat(a, count);
    }
#endif
    return PyNumber_Multiply(a, b);
}

// One level of the interpreter's recursion for a call of the module's own
// function: enter_level() as Py_EnterRecursiveCall (0, or -1 with
// RecursionError set), leave_level() as Py_LeaveRecursiveCall after a
// successful enter. Where the count is a field of the thread state, a level
// with room left is counted here, as the interpreter's own inline check does
// (it decrements, and only a count already at its limit goes further); one
// that has none goes through Py_EnterRecursiveCall, which raises or raises
// the limit exactly as before. That saves the two calls out of the module.
#if defined(CORVENIC_C_LEVELS_LEFT)
class RecursionLevel {
public:
    int enter(const char *where) noexcept {
        tstate_ = PyThreadState_Get();
        if (CORVENIC_C_LEVELS_LEFT(tstate_) > 0) {
            --CORVENIC_C_LEVELS_LEFT(tstate_);
            return 0;
        }
        return Py_EnterRecursiveCall(where);
    }
    // The same thread state: a call returns on the thread it started on.
    void leave() noexcept { ++CORVENIC_C_LEVELS_LEFT(tstate_); }

private:
    PyThreadState *tstate_ = nullptr;
};
#else
class RecursionLevel {
public:
    int enter(const char *where) noexcept { return Py_EnterRecursiveCall(where); }
    void leave() noexcept { Py_LeaveRecursiveCall(); }
};
#endif

#if CORVENIC_HAS_DICT_VERSION
inline uint64_t dict_version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

// dict[key], borrowed: NULL with no error set when it is missing, NULL with
// the error when the lookup failed (a key's __eq__ raised). Before 3.8 a str
// key goes through _PyDict_GetItem_KnownHash with the hash the str keeps:
// the same lookup as PyDict_GetItemWithError, which there cost a call of
// the generation methods about 5 % more over link layouts (measured; the
// instruction counts are the same, and no cause was found).
inline PyObject *dict_item(PyObject *dict, PyObject *key) {
#if PY_VERSION_HEX < 0x03080000
    if (PyUnicode_CheckExact(key)) {
        Py_hash_t hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
        if (hash != -1) return _PyDict_GetItem_KnownHash(dict, key, hash);
    }
#endif
    return PyDict_GetItemWithError(dict, key);
}

// The -O setting, read afresh at every call.
inline bool optimize_flag() {
#if CORVENIC_OPTIMIZE_FLAG_DEPRECATED
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return Py_OptimizeFlag != 0;
#pragma GCC diagnostic pop
#else
    return Py_OptimizeFlag != 0;
#endif
}

// Identity of the interpreter running on this thread: the address of its
// module table, which keep_interpreter_identity() holds on to. Neither an
// interpreter's id nor its address will do: a runtime started again after
// Py_Finalize() numbers its main interpreter 0 once more, and an ended
// interpreter's address is handed to the next one. A table that is held
// keeps its address for the process, so no later interpreter, nor a later
// runtime in the same process, can pass for the recorded one.
inline int64_t current_interpreter_id() {
    return (int64_t)(intptr_t)PyImport_GetModuleDict();
}

// Called once, for the interpreter that is recorded; kept for the process.
inline void keep_interpreter_identity() { Py_XINCREF(PyImport_GetModuleDict()); }

// Holds the current exception aside while other API calls run.
class SavedError {
public:
    SavedError() noexcept {
#if CORVENIC_HAS_RAISED_EXCEPTION
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;
    // Puts the exception back, dropping whatever was raised meanwhile.
    void restore() noexcept {
        if (restored_) return;
        restored_ = true;
        PyErr_Clear();
#if CORVENIC_HAS_RAISED_EXCEPTION
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, value_, tb_);
#endif
    }
    ~SavedError() { restore(); }

private:
#if CORVENIC_HAS_RAISED_EXCEPTION
    PyObject *exc_ = nullptr;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
#endif
    bool restored_ = false;
};

// A code object that only describes a function: two positional parameters and
// the given local names. Run anyway (exec, or a function made from it), it
// raises AssertionError, as the interpreter's own empty code does from 3.11:
// before that, empty code is an unknown opcode.
inline Ref make_code(PyObject *filename, PyObject *name, PyObject *qualname,
                     int firstlineno, PyObject *varnames) {
    Py_ssize_t nlocals = PyTuple_GET_SIZE(varnames);
    assert(nlocals >= 2);
#if !CORVENIC_HAS_EMPTY_CODE_RAISES
    // LOAD_CONST 0 (AssertionError); RAISE_VARARGS 1
    static const char raise_assertion[] = {100, 0, (char)130, 1};
    Ref bytecode = Ref::steal(PyBytes_FromStringAndSize(raise_assertion, 4));
    Ref consts = Ref::steal(PyTuple_Pack(1, PyExc_AssertionError));
    if (!bytecode || !consts) return Ref();
#endif
#if CORVENIC_HAS_CODE_REPLACE
    Ref empty = Ref::steal((PyObject *)PyCode_NewEmpty(
        PyUnicode_AsUTF8(filename), PyUnicode_AsUTF8(name), firstlineno));
    if (!empty) return Ref();
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) return Ref();
    Ref kw = Ref::steal(Py_BuildValue("{s:i,s:n,s:O,s:i}", "co_argcount", 2,
                                      "co_nlocals", nlocals, "co_varnames", varnames,
                                      "co_flags", CO_OPTIMIZED | CO_NEWLOCALS));
    if (!kw) return Ref();
#if CORVENIC_HAS_CODE_QUALNAME
    if (PyDict_SetItemString(kw.get(), "co_qualname", qualname) < 0) return Ref();
#else
    (void)qualname;
#endif
#if !CORVENIC_HAS_EMPTY_CODE_RAISES
    Ref stacksize = Ref::steal(PyLong_FromLong(1));
    if (!stacksize || PyDict_SetItemString(kw.get(), "co_code", bytecode.get()) < 0 ||
        PyDict_SetItemString(kw.get(), "co_consts", consts.get()) < 0 ||
        PyDict_SetItemString(kw.get(), "co_stacksize", stacksize.get()) < 0) {
        return Ref();
    }
#endif
#if CORVENIC_CODE_LINETABLE_PAIRS
    // The four octets of bytecode on the first line, as on every other version.
    Ref linetable = Ref::steal(PyBytes_FromStringAndSize("\x04\x00", 2));
    if (!linetable || PyDict_SetItemString(kw.get(), "co_linetable", linetable.get()) < 0) {
        return Ref();
    }
#endif
    Ref noargs = Ref::steal(PyTuple_New(0));
    if (!noargs) return Ref();
    return Ref::steal(PyObject_Call(replace.get(), noargs.get(), kw.get()));
#else
    (void)qualname;
    Ref empty = Ref::steal(PyTuple_New(0));
    Ref lnotab = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty || !lnotab) return Ref();
    return Ref::steal((PyObject *)PyCode_New(
        2, 0, (int)nlocals, 1, CO_OPTIMIZED | CO_NEWLOCALS, bytecode.get(), consts.get(),
        empty.get(), varnames, empty.get(), empty.get(), filename, name, firstlineno,
        lnotab.get()));
#endif
}

}  // namespace corvenic

#endif
