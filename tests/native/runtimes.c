/* Runs each argument as a script in a runtime of its own, one after the
 * other in this one process: Py_Initialize(), the script, Py_Finalize().
 * Extension modules stay loaded in between, with their static state. */
#include <Python.h>

#include <stdio.h>

int main(int argc, char **argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        Py_Initialize();
        failed |= PyRun_SimpleString(argv[i]) != 0;
        fflush(stdout);
        if (Py_FinalizeEx() < 0) failed = 1;
    }
    return failed;
}
