"""The corvenic command: make keys, issue messages with a private key, read
them back. A client of the public API (corvenic.keys), keeping what belongs
to a shell tool:

- main: a run from start to exit status, signals included;
- parser: the arguments, their converters, --help;
- commands/: one module for each command;
- inputs: which files a command reads, and the key files it loads;
- passphrases: from a passphrase file or the terminal;
- batch: --lines batches across --jobs processes;
- reading: decrypt's and verify's texts, and which key read each;
- messages: what is said on standard error, and -q;
- statuses: the exit statuses;
- manual: the man page and the completion scripts, made from the parser
  when the package is built.

Nothing reaches standard output (or an output file) before every part of
the work has succeeded.
"""
from .main import main
from .parser import build_parser

__all__ = ["main", "build_parser"]
