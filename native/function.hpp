// The module's own function type: the objects that Security's staticmethods
// wrap. It binds arguments (tuple and dict, and vectorcall where the
// interpreter has it), carries what introspection needs, and adds the one
// traceback entry for every failure that leaves a method.
#ifndef CORVENIC_FUNCTION_HPP
#define CORVENIC_FUNCTION_HPP

#include "methods.hpp"

namespace corvenic {

// Readies the type; call before making the first function object.
int function_type_ready();

// A new method object for `def`, named `name` and `qualname`. Its
// __defaults__ starts as the table's defaults; binding keeps using the table
// whatever __defaults__ later holds.
Ref function_new(const MethodDef *def, PyObject *name, PyObject *qualname);

// Adds a traceback entry for function `funcname` at `line` of this module's
// source, with `globals` as its frame's globals, to the exception being
// raised. `cache` (may be NULL) keeps the code object for the next time.
void add_traceback(const char *funcname, int line, PyObject *globals, PyObject **cache);

}  // namespace corvenic

#endif
