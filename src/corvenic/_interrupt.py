"""Ctrl-C before the command line takes the signals, and the line end a
terminal needs after its ^C. Imports nothing the interpreter has not
loaded already, so that the entry point can rely on it from its first line."""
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


def end_by_sigint() -> int:
    past_ctrl_c()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
    return 128 + signal.SIGINT  # where SIGINT is blocked, and so does not end us
