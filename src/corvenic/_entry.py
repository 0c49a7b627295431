"""The corvenic command's entry point (the console script and python -m
corvenic): loads the command line, then runs it.

Until cli.main() takes the signals, SIGINT is the interpreter's
KeyboardInterrupt, which would print a traceback from the middle of an
import. Ctrl-C while the command's modules load ends the run as it ends at
any other moment: by SIGINT itself, with nothing written but the line end
that a terminal needs after its ^C. (SIGTERM and SIGHUP already do: no
handler is set for them before main() sets one.)
"""
from ._interrupt import end_by_sigint


def main() -> int:
    try:
        from .cli import main as run
    except KeyboardInterrupt:
        return end_by_sigint()
    try:
        return run()
    except KeyboardInterrupt:
        # After main() has given SIGINT back, before the interpreter exits.
        return end_by_sigint()
