"""What the command says on standard error: warnings, errors, and -q."""
import os
import sys
from typing import Any, Optional, Sequence

from .._terminal import shown
from .statuses import PROG


# Warnings (and keygen's summary, and the signs of life on a terminal) are
# off under -q; errors, and what an option asked for, still show.
_quiet = False


def set_quiet(on: bool) -> None:
    global _quiet
    _quiet = on


def quiet() -> bool:
    return _quiet


def shown_lines(lines: Sequence[str]) -> str:
    """Lines as they may be shown: each one whole through shown(), so that
    no name, comment or data in it can move the cursor, retitle the window
    or start a line of its own; then its line end."""
    return "".join(shown(line) + "\n" for line in lines)


def say(*lines: str) -> None:
    """Lines on standard error, each shown as shown_lines() says. What
    cannot be written (a closed or full stream) is dropped: it must not stop
    a run, nor lose its result."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(shown_lines(lines))
        sys.stderr.flush()
    except (OSError, ValueError):
        # What could not be written stays in the stream's buffer, and the
        # interpreter's last flush at exit would fail on it again and turn a
        # finished run into status 120: let the rest go nowhere.
        sys.stderr = open(os.devnull, "w")


def warn(message: str) -> None:
    if not _quiet:
        say("{}: warning: {}".format(PROG, message))


def chatter() -> Optional[Any]:
    """Where signs of life go: standard error, unless -q."""
    return None if _quiet else sys.stderr




def report(message: str) -> None:
    say("{}: error: {}".format(PROG, message))
