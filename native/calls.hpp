// Calls into Python with positional arguments, through vectorcall where the
// interpreter has it. No module state: the module and bench/lean.cpp make
// their calls with these very functions.
#ifndef CORVENIC_CALLS_HPP
#define CORVENIC_CALLS_HPP

#include "compat.hpp"
#include "ref.hpp"

namespace corvenic {

// The spare slot before the arguments lets a bound callee prepend its self
// without copying.
inline Ref call1(PyObject *f, PyObject *a) {
    PyObject *argv[2] = {nullptr, a};
    return Ref::steal(vcall(f, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call2(PyObject *f, PyObject *a, PyObject *b) {
    PyObject *argv[3] = {nullptr, a, b};
    return Ref::steal(vcall(f, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// obj.name()
inline Ref call_method0(PyObject *obj, PyObject *name) {
    PyObject *argv[1] = {obj};
    return Ref::steal(vcall_method(name, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// obj.name(a)
inline Ref call_method1(PyObject *obj, PyObject *name, PyObject *a) {
    PyObject *argv[2] = {obj, a};
    return Ref::steal(vcall_method(name, argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// obj.name(<keyword>=value), the keyword's name the one item of `kwnames`.
inline Ref call_method_keyword(PyObject *obj, PyObject *name, PyObject *value,
                               PyObject *kwnames) {
    PyObject *argv[2] = {obj, value};
    return Ref::steal(vcall_method(name, argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace corvenic

#endif
