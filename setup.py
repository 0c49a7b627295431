"""Builds the C++ extension corvenic.security; the metadata is in setup.cfg.

CORVENIC_SANITIZE=1 builds it with AddressSanitizer and
UndefinedBehaviorSanitizer, and with the module's asserts compiled in (run it
with the ASan runtime preloaded, and PYTHONMALLOC=malloc so that ASan sees
every object's bounds).
"""
import glob
import os

from setuptools import Extension, setup

# No C++ exceptions or RTTI: nothing may throw across the interpreter, and the
# module needs nothing of the C++ runtime, so it is not loaded at import
# (loading libstdc++ would cost more than the module's own initialisation).
# Each function starts on a cache line of its own: otherwise an edit anywhere
# moves the others, and with them a short call's time by up to 7 %.
compile_args = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden", "-fno-exceptions",
                "-fno-rtti", "-falign-functions=64"]
link_args = ["-static-libstdc++", "-static-libgcc"]
options = {}
if os.environ.get("CORVENIC_SANITIZE") == "1":
    # A build tree of its own, so that a plain build is never taken for this one.
    options["build"] = {"build_base": "build/sanitize"}
    sanitize = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                "-fno-omit-frame-pointer", "-g", "-O1"]
    # The interpreter's flags carry -DNDEBUG; this comes after them.
    compile_args += sanitize + ["-UNDEBUG"]
    link_args += sanitize

sources = sorted(glob.glob("native/*.cpp"))
include_dirs = ["native"]

# The build backend runs this file as __main__; .ci/host-build reads the
# lists above without building.
if __name__ == "__main__":
    setup(
        options=options,
        ext_modules=[
            Extension(
                "corvenic.security",
                sources=sources,
                depends=sorted(glob.glob("native/*.hpp")) + ["setup.py"],
                include_dirs=include_dirs,
                language="c++",
                extra_compile_args=compile_args,
                extra_link_args=link_args,
            )
        ]
    )
