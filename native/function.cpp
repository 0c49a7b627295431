#include "function.hpp"
#include "keycache.hpp"
#include "stack.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstdio>

namespace corvenic {

namespace {

// One cached code object per line from "def" to the last statement.
constexpr int kCodeCacheSlots = max_line_span();
static_assert(kCodeCacheSlots >= 1 && kCodeCacheSlots <= 64,
              "the code cache is sized from the method table");

struct Function {
    PyObject_HEAD
#if CORVENIC_HAS_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    const MethodDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;       // __defaults__: shown, never used for binding
    PyObject *bound[2];       // the defaults that binding fills in
    PyObject *param[2];       // interned parameter names
    PyObject *globals;
    PyObject *code;
    PyObject *annotations;
    PyObject *dict;
    PyObject *weakreflist;
    char fullname[96];        // "corvenic.security.Security.<name>"
    PyObject *tb_code[kCodeCacheSlots];  // by line - def_line
};

Function *as_function(PyObject *o) { return reinterpret_cast<Function *>(o); }

// The code cache slot for `line` of f's method.
PyObject **code_slot(Function *f, int line) {
    int slot = line - f->def->def_line;
    assert(slot >= 0 && slot < line_span(*f->def));
    return slot >= 0 && slot < kCodeCacheSlots ? &f->tb_code[slot] : nullptr;
}

// Counts the call as one level of the interpreter's recursion and makes sure
// the C stack has room for it; on failure RecursionError is set. Without
// vectorcall every call comes through tp_call, whose callers count the level
// already.
struct CallLevel {
#if !CORVENIC_TP_CALL_CALLERS_COUNT
    RecursionLevel level;
#endif

    bool enter() {
#if !CORVENIC_TP_CALL_CALLERS_COUNT
        if (level.enter(" while calling a Python object") != 0) return false;
#endif
#if !CORVENIC_RECURSION_CHECK_MEASURES_STACK
        if (stack_nearly_full()) {
            leave();
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while calling a Python object");
            return false;
        }
#endif
        return true;
    }

    void leave() {
#if !CORVENIC_TP_CALL_CALLERS_COUNT
        level.leave();
#endif
    }
};

// A failed body: the traceback entry at the statement it stopped at.
[[gnu::noinline, gnu::cold]] PyObject *body_failed(Function *f, int line) {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "method failed without an exception");
    }
    add_traceback(f->fullname, line, f->globals, code_slot(f, line));
    return nullptr;
}

// Runs the body with the two bound values and adds the traceback entry when it
// fails. A NULL result always comes with an exception set.
PyObject *run(Function *f, PyObject *first, PyObject *second) {
    MethodFrame frame{f->globals, f->def, f->def->def_line};
    CallLevel level;
    if (!level.enter()) return body_failed(f, frame.line);
    PyObject *res = f->def->body(&frame, first, second);
    level.leave();
    return res != nullptr ? res : body_failed(f, frame.line);
}

[[gnu::noinline, gnu::cold]] PyObject *binding_failed(Function *f) {
    add_traceback(f->fullname, f->def->def_line, f->globals, code_slot(f, f->def->def_line));
    return nullptr;
}

[[gnu::noinline, gnu::cold]] PyObject *too_many_positional(Function *f, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->def->name, "at most", (Py_ssize_t)2, "s", given);
    return binding_failed(f);
}

bool same_name(PyObject *a, PyObject *b) {
    return a == b || PyUnicode_Compare(a, b) == 0;
}

// Binds one keyword. `by_position` is how many parameters positional arguments
// filled; `filled` marks what keywords have filled so far.
int bind_keyword(Function *f, PyObject *key, PyObject *value, Py_ssize_t by_position,
                 bool filled[2], PyObject *out[2]) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->def->name);
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        if (!same_name(key, f->param[i])) continue;
        if (i < by_position || filled[i]) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for keyword argument '%U'",
                         f->def->name, key);
            return -1;
        }
        filled[i] = true;
        out[i] = value;
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 f->def->name, key);
    return -1;
}

// Binding with keywords, out of the way of the positional calls.
[[gnu::noinline]] PyObject *call_keywords(Function *f, PyObject *args, Py_ssize_t nargs,
                                          PyObject *kwargs) {
    PyObject *out[2] = {f->bound[0], f->bound[1]};
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    // Keep the values alive while binding and the body run: the mapping is
    // the caller's and may change under us.
    Ref hold = Ref::borrow(kwargs);
    bool filled[2] = {false, false};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (bind_keyword(f, key, value, nargs, filled, out) < 0) return binding_failed(f);
    }
    Ref a = Ref::borrow(out[0]), b = Ref::borrow(out[1]);
    return run(f, a.get(), b.get());
}

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    Function *f = as_function(self);
    assert(args != nullptr && PyTuple_Check(args));
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 2) return too_many_positional(f, nargs);
    if (kwargs != nullptr) return call_keywords(f, args, nargs, kwargs);
    return run(f, nargs > 0 ? PyTuple_GET_ITEM(args, 0) : f->bound[0],
               nargs > 1 ? PyTuple_GET_ITEM(args, 1) : f->bound[1]);
}

#if CORVENIC_HAS_VECTORCALL
// Binding with keywords, out of the way of the positional calls.
[[gnu::noinline]] PyObject *vectorcall_keywords(Function *f, PyObject *const *args,
                                                Py_ssize_t nargs, PyObject *kwnames) {
    assert(PyTuple_Check(kwnames));
    PyObject *out[2] = {f->bound[0], f->bound[1]};
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    bool filled[2] = {false, false};
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (bind_keyword(f, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs, filled,
                         out) < 0) {
            return binding_failed(f);
        }
    }
    return run(f, out[0], out[1]);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    Function *f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 2) return too_many_positional(f, nargs);
    if (kwnames != nullptr) return vectorcall_keywords(f, args, nargs, kwnames);
    return run(f, nargs > 0 ? args[0] : f->bound[0], nargs > 1 ? args[1] : f->bound[1]);
}
#endif

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->bound[0]);
    Py_VISIT(f->bound[1]);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    return 0;
}

// Only what can take part in a cycle through the function: what callers may
// set (__module__, __doc__, __defaults__, __annotations__, __dict__). The
// rest stays until dealloc, because the object must keep working if reached
// after a collector's clear (from a finaliser, say): name, qualname and code
// are immutable and hold no cycles, and the globals dict breaks its own
// cycles when it is cleared.
int function_clear(PyObject *self) {
    Function *f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    Function *f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->bound[0]);
    Py_CLEAR(f->bound[1]);
    Py_CLEAR(f->param[0]);
    Py_CLEAR(f->param[1]);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    for (PyObject *&c : f->tb_code) Py_CLEAR(c);
    Py_TYPE(self)->tp_free(self);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Looked up on the class or an instance, the function stays itself, as a
// builtin function does; this also makes inspect and pydoc treat it as a routine.
PyObject *function_descr_get(PyObject *self, PyObject *, PyObject *) {
    return Py_NewRef(self);
}

// Pickled by reference, as "corvenic.security" + "Security.<name>".
PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(as_function(self)->qualname);
}

PyObject *get_defaults(PyObject *self, void *) {
    PyObject *d = as_function(self)->defaults;
    return Py_NewRef(d == nullptr ? Py_None : d);
}

int set_defaults(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_annotations(PyObject *self, void *) {
    Function *f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {CORVENIC_NAME("__defaults__"), get_defaults, set_defaults, nullptr, nullptr},
    {CORVENIC_NAME("__kwdefaults__"), get_kwdefaults, nullptr, nullptr, nullptr},
    {CORVENIC_NAME("__annotations__"), get_annotations, set_annotations, nullptr, nullptr},
    {CORVENIC_NAME("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {CORVENIC_NAME("__name__"), T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {CORVENIC_NAME("__qualname__"), T_OBJECT, offsetof(Function, qualname), READONLY,
     nullptr},
    {CORVENIC_NAME("__module__"), T_OBJECT, offsetof(Function, module), 0, nullptr},
    {CORVENIC_NAME("__doc__"), T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {CORVENIC_NAME("__globals__"), T_OBJECT, offsetof(Function, globals), READONLY,
     nullptr},
    {CORVENIC_NAME("__code__"), T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The function type's own methods, then the key cache's, then the end.
PyMethodDef function_methods[1 + kKeyCacheMethods + 1] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
};

}  // namespace

int function_type_ready() {
    PyTypeObject &t = state.function_type;
    if (t.tp_flags & Py_TPFLAGS_READY) return 0;
    t.tp_name = CORVENIC_MODULE_NAME ".function";
    t.tp_basicsize = sizeof(Function);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#if CORVENIC_HAS_VECTORCALL
    t.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
#endif
    t.tp_call = function_call;
    t.tp_dealloc = function_dealloc;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_repr = function_repr;
    t.tp_descr_get = function_descr_get;
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    for (int i = 0; i < kKeyCacheMethods; ++i) function_methods[1 + i] = keycache_methods[i];
    t.tp_methods = function_methods;
    t.tp_dictoffset = offsetof(Function, dict);
    t.tp_weaklistoffset = offsetof(Function, weakreflist);
    return PyType_Ready(&t);
}

namespace {

// co_varnames: the parameters, then each name the statements assign, in the
// order of its first assignment.
Ref local_names(const MethodDef *def) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return Ref();
    auto add = [&names](const char *text) {
        Ref name = Ref::steal(PyUnicode_InternFromString(text));
        if (!name) return -1;
        int has = PySequence_Contains(names.get(), name.get());
        if (has != 0) return has < 0 ? -1 : 0;
        return PyList_Append(names.get(), name.get());
    };
    for (const char *param : def->params) {
        if (add(param) < 0) return Ref();
    }
    for (int i = 0; i < def->statements; ++i) {
        if (def->binds[i] != nullptr && add(def->binds[i]) < 0) return Ref();
    }
    return Ref::steal(PyList_AsTuple(names.get()));
}

}  // namespace

Ref function_new(const MethodDef *def, PyObject *name, PyObject *qualname) {
    Ref varnames = local_names(def);
    if (!varnames) return Ref();
    Ref code = make_code(state.str_filename, name, qualname, def->def_line, varnames.get());
    if (!code) return Ref();
    Ref doc = Ref::borrow(Py_None);
    if (def->doc != nullptr) {
        doc = Ref::steal(PyUnicode_FromString(def->doc));
        if (!doc) return Ref();
    }
    PyObject *first = constant(def->defaults[0]), *second = constant(def->defaults[1]);
    assert(first != nullptr && second != nullptr);
    Ref defaults = Ref::steal(PyTuple_Pack(2, first, second));
    if (!defaults) return Ref();
    const char *qualname_text = PyUnicode_AsUTF8(qualname);
    if (qualname_text == nullptr) return Ref();

    Function *f = PyObject_GC_New(Function, &state.function_type);
    if (f == nullptr) return Ref();
#if CORVENIC_HAS_VECTORCALL
    f->vectorcall = function_vectorcall;
#endif
    f->def = def;
    f->name = Py_NewRef(name);
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(state.str_module_name);
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->bound[0] = Py_NewRef(first);
    f->bound[1] = Py_NewRef(second);
    f->param[0] = Py_NewRef(PyTuple_GET_ITEM(varnames.get(), 0));
    f->param[1] = Py_NewRef(PyTuple_GET_ITEM(varnames.get(), 1));
    f->globals = Py_NewRef(state.globals);
    f->code = code.release();
    f->annotations = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    std::snprintf(f->fullname, sizeof f->fullname, "%s.%s", kModuleName, qualname_text);
    for (PyObject *&c : f->tb_code) c = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return Ref::steal(reinterpret_cast<PyObject *>(f));
}

void add_traceback(const char *funcname, int line, PyObject *globals, PyObject **cache) {
    // A frame cannot be made while an exception is set (3.8+ returns NULL and
    // the entry would silently vanish), so set the exception aside first.
    SavedError saved;
    Ref code;
    if (cache != nullptr && *cache != nullptr) {
        code = Ref::borrow(*cache);
    } else {
        code = Ref::steal((PyObject *)PyCode_NewEmpty(kFileName, funcname, line));
        if (!code) return;  // the original exception is restored on return
        // Making the code may have run other code (a collection, finalisers)
        // that failed in this method too and filled the slot: keep that one.
        if (cache != nullptr && *cache == nullptr) *cache = Py_NewRef(code.get());
    }
    Ref frame = Ref::steal((PyObject *)PyFrame_New(
        PyThreadState_Get(), (PyCodeObject *)code.get(), globals, nullptr));
    saved.restore();
    if (frame) PyTraceBack_Here((PyFrameObject *)frame.get());
}

}  // namespace corvenic
