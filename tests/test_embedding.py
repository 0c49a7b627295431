"""A program that embeds the interpreter and runs it more than once in one
process (Py_Initialize, Py_Finalize, Py_Initialize again): the module, whose
shared object and static state outlive the first runtime, refuses the second
one as it refuses any other interpreter."""
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import corvenic

HERE = os.path.dirname(os.path.abspath(__file__))
CC = shutil.which("gcc") or shutil.which("cc")


def embedding_library():
    """The flags that link a program against this interpreter's library, or
    None where there is no such library (a build without libpython)."""
    libdir = sysconfig.get_config_var("LIBDIR") or ""
    libpl = sysconfig.get_config_var("LIBPL") or libdir
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    extra = (sysconfig.get_config_var("LIBS") or "").split() + \
        (sysconfig.get_config_var("SYSLIBS") or "").split()
    shared = os.path.join(libdir, sysconfig.get_config_var("LDLIBRARY") or "")
    if sysconfig.get_config_var("Py_ENABLE_SHARED") and os.path.isfile(shared):
        return ["-L" + libdir, "-Wl,-rpath," + libdir, "-lpython" + version] + extra
    static = os.path.join(libpl, sysconfig.get_config_var("LIBRARY") or "")
    if os.path.isfile(static):
        return [static, "-Xlinker", "-export-dynamic"] + extra
    return None


@pytest.fixture(scope="module")
def runtimes(tmp_path_factory):
    """Runs each script given in a runtime of its own, in one process."""
    link = embedding_library()
    if CC is None or link is None:
        pytest.skip("no C compiler or no library to embed this interpreter")
    exe = str(tmp_path_factory.mktemp("embed") / "runtimes")
    subprocess.check_call([CC, "-I", sysconfig.get_paths()["include"],
                           os.path.join(HERE, "native", "runtimes.c"), "-o", exe] + link)
    # The installed package (and PyCryptodome next to it), as the tests import
    # it: the interpreter's own site-packages (with whatever else is installed
    # there) is taken off the path.
    site = os.path.dirname(os.path.dirname(os.path.abspath(corvenic.__file__)))
    only_site = ("import sys; sys.path[:] = [p for p in sys.path if p == {!r} or "
                 "not p.rstrip('/').endswith('site-packages')]\n".format(site))

    def run(*scripts):
        env = dict(os.environ, PYTHONPATH=site, PYTHONHOME=sys.base_prefix)
        env.pop("PYTHONOPTIMIZE", None)
        scripts = [only_site + script for script in scripts]
        proc = subprocess.run([exe] + scripts, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, env=env,
                              cwd=HERE, timeout=120)
        assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
        return proc.stdout.splitlines()

    return run


IMPORT = """
try:
    from corvenic.security import Security
    print("imported", Security.generate_rsa_public.__name__)
except ImportError as e:
    print("refused:", e)
"""

REFUSED = ("refused: Interpreter change detected - this module can only be loaded "
           "into one interpreter per process.")


def test_a_second_runtime_is_refused(runtimes):
    assert runtimes(IMPORT, IMPORT, IMPORT) == ["imported generate_rsa_public",
                                                REFUSED, REFUSED]


def test_a_runtime_that_never_imported_the_module_does_not_count(runtimes):
    # Only the runtime that first imports the module is recorded.
    assert runtimes("print('nothing')", IMPORT, IMPORT) == [
        "nothing", "imported generate_rsa_public", REFUSED]
