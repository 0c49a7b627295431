"""The corvenic command's entry point (the console script and python -m
corvenic): loads the command line, then runs it.

Until cli.main() takes the signals, SIGINT is the interpreter's
KeyboardInterrupt, which would print a traceback from the middle of an
import. Ctrl-C while the command's modules load ends the run as it ends at
any other moment: by SIGINT itself, with nothing written but the line end
that a terminal needs after its ^C. (SIGTERM and SIGHUP already do: no
handler is set for them before main() sets one.)
"""
import os
import signal
import sys


def past_ctrl_c() -> None:
    """A line end after the ^C that a terminal shows for Ctrl-C, so that
    what comes next starts a line of its own. Only a terminal shows one:
    standard error on a pipe or in a file gets nothing."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        if stream.isatty():
            stream.write("\n")
            stream.flush()
    except (AttributeError, OSError, ValueError):
        pass


def _end_by_sigint() -> int:
    past_ctrl_c()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
    return 128 + signal.SIGINT  # where SIGINT is blocked, and so does not end us


def main() -> int:
    try:
        from .cli import main as run
    except KeyboardInterrupt:
        return _end_by_sigint()
    try:
        return run()
    except KeyboardInterrupt:
        # After main() has given SIGINT back, before the interpreter exits.
        return _end_by_sigint()
