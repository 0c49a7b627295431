"""Sphinx configuration for corvenic's manual.

Build (warnings are errors), then run the examples:

    sphinx-build -W -b html docs build/docs/html
    sphinx-build -W -b doctest docs build/docs/doctest
    python docs/check_examples.py README.md docs/*.rst
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

import corvenic  # the installed package: autodoc and the version read from it

project = "corvenic"
author = "The corvenic developers"
copyright = "The corvenic developers"
release = version = corvenic.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinxarg.ext",
    "corvenic_docs",
]

try:
    import furo  # noqa: F401
    html_theme = "furo"
except ImportError:
    html_theme = "alabaster"
html_title = "corvenic " + release

# Signatures as written, not with their aliases spelt out.
autodoc_typehints = "signature"
autodoc_member_order = "bysource"
autodoc_preserve_defaults = True

# Each page's doctests run in a scratch directory of their own, which the key
# files the examples write go into, and which goes when the page is done.
doctest_global_setup = """
import os, shutil, tempfile
_page_home = os.getcwd()
_page_scratch = tempfile.mkdtemp(prefix="corvenic-doctest-")
os.chdir(_page_scratch)
"""
doctest_global_cleanup = """
os.chdir(_page_home)
shutil.rmtree(_page_scratch)
"""
doctest_test_doctest_blocks = ""

exclude_patterns = ["_build"]
