"""A run of the command, from its arguments to its exit status."""
import argparse
import signal
from typing import Callable, Optional, Sequence

from .. import _signals
from .._interrupt import past_ctrl_c
from .._errors import Failure
from .messages import report, set_quiet
from .parser import check_format, check_jobs, build_parser
from .statuses import FAILURE


_SIGPIPE: Optional[int] = getattr(signal, "SIGPIPE", None)


def _run(argv: Optional[Sequence[str]]) -> int:
    set_quiet(False)
    failed = FAILURE
    try:
        args = build_parser().parse_args(argv)
        set_quiet(args.quiet)
        failed = getattr(args, "failure_status", FAILURE)
        check_jobs(args)
        check_format(args)
        handler: Callable[[argparse.Namespace], int] = args.handler
        return handler(args)
    except Failure as e:
        report(str(e))
        return failed
    except MemoryError:
        report("out of memory: the input is too large to handle")
        return failed
    except BrokenPipeError:
        # Whoever read standard output has gone: the run ends as a filter
        # ends then, by SIGPIPE and saying nothing, once every `finally` ran.
        if _SIGPIPE is None:
            return failed
        raise _signals.Interrupted(_SIGPIPE)


def main(argv: Optional[Sequence[str]] = None) -> int:
    previous = _signals.install()
    try:
        status = _run(argv)
        _signals.check()  # one held by a step that then failed
        return status
    except _signals.Interrupted as e:
        if e.signum == signal.SIGINT and not e.line_ended:
            past_ctrl_c()
        _signals.restore(previous)
        previous = {}
        _signals.end_by(e.signum)
        return 128 + e.signum  # where the signal is blocked, and so does not end us
    finally:
        _signals.restore(previous)
