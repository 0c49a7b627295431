"""Builds the C++ extension corvenic.security; the metadata is in setup.cfg.

CORVENIC_SANITIZE=1 builds it with AddressSanitizer and
UndefinedBehaviorSanitizer, and with the module's asserts compiled in (run it
with the ASan runtime preloaded, and PYTHONMALLOC=malloc so that ASan sees
every object's bounds).
"""
import glob
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_py import build_py
from setuptools.command.develop import develop
from setuptools.dist import Distribution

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

# The man page (installed as data, into share/man/man1 under the prefix, where
# man finds it beside the prefix's bin) and the shell completion scripts
# (package data, which `corvenic completion SHELL` prints) are made from the
# command's parser at build time: they say what --help says.
MAN_DIRECTORY = "share/man/man1"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "src")
_made = []


def made_from_the_parser():
    """(man page name, its text, {script name: text}), from this tree's
    package: the parser imports neither the extension nor PyCryptodome, so
    the build needs neither."""
    if not _made:
        _made.append(_make())
    return _made[0]


def _make():
    def ours(name):
        return name == "corvenic" or name.startswith("corvenic.")

    others = {name: module for name, module in sys.modules.items() if ours(name)}
    for name in others:
        del sys.modules[name]
    sys.path.insert(0, SOURCE)
    try:
        from corvenic.cli import manual

        if not os.path.abspath(manual.__file__).startswith(SOURCE + os.sep):
            raise RuntimeError("the parser came from {}, not this tree".format(manual.__file__))
        return manual.MAN_PAGE, manual.man_page(), manual.completion_scripts()
    finally:
        sys.path.remove(SOURCE)
        for name in [name for name in sys.modules if ours(name)]:
            del sys.modules[name]
        sys.modules.update(others)


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def _man_directory(command):
    return os.path.join(command.get_finalized_command("build").build_base, "man")


def build_commands():
    """The build's own commands (defined here, so that reading this file
    without building defines none)."""
    class BuildPy(build_py):
        """Also makes the completion scripts (beside the modules, or in the
        source tree for an editable install) and the man page (in the build
        tree)."""

        def run(self):
            super().run()
            name, page, scripts = made_from_the_parser()
            _write(os.path.join(_man_directory(self), name), page)
            for script, text in scripts.items():
                _write(os.path.join(self._scripts_directory(), script), text)

        def _scripts_directory(self):
            in_place = getattr(self, "editable_mode", False)
            return os.path.join(SOURCE if in_place else self.build_lib, "corvenic", "cli")

        def get_outputs(self, *args, **kwargs):
            outputs = super().get_outputs(*args, **kwargs)
            if getattr(self, "editable_mode", False):
                return outputs
            _, _, scripts = made_from_the_parser()
            return outputs + [os.path.join(self._scripts_directory(), script)
                              for script in scripts]

    class Develop(develop):
        """setup.py develop (pip install -e with setuptools before 64) runs no
        build_py: the completion scripts go into the source tree."""

        def run(self):
            super().run()
            _, _, scripts = made_from_the_parser()
            for script, text in scripts.items():
                _write(os.path.join(SOURCE, "corvenic", "cli", script), text)

    class InstallData(Distribution().get_command_class("install_data")):
        """Installs the man page that build_py made."""

        def run(self):
            self.run_command("build_py")
            name, _, _ = made_from_the_parser()
            self.data_files = [(MAN_DIRECTORY, [os.path.join(_man_directory(self), name)])]
            super().run()

    return {"build_py": BuildPy, "develop": Develop, "install_data": InstallData}


# The build backend runs this file as __main__; .ci/host-build reads the
# lists above without building.
if __name__ == "__main__":
    setup(
        options=options,
        cmdclass=build_commands(),
        # Filled in by InstallData, once the build tree is known.
        data_files=[(MAN_DIRECTORY, [])],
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
