"""SIGINT, SIGTERM and SIGHUP for the corvenic command.

Each of them unwinds the run like an error, so that every `finally` removes
what the run made, and the run then ends by that same signal. While files are
being put in place (held()), a signal waits: the step is finished or undone
first, so that no run leaves half of its work behind. Only SIGKILL can.

A signal that comes while a finaliser (__del__) runs is not raised there,
where the interpreter would swallow the exception and print it ("Exception
ignored in ..."): a timer (SIGALRM, taken only then) brings it back
10 ms later, once the finaliser is done. It is also kept, so that check() raises it should its exception be
swallowed anywhere else; results are put in place only after a check().
"""
import os
import signal
import threading
from contextlib import contextmanager
from typing import Any, Dict, Iterator, Optional

SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                if hasattr(signal, name))


class Interrupted(BaseException):
    """A signal that ends the run; a BaseException, so that no handler of
    errors takes it for one."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum
        # Set where the terminal's line was ended already (a prompt that
        # ends its line however it ends), so that no second line end follows.
        self.line_ended = False


_held = 0
_pending: Optional[int] = None
# The first signal raised as Interrupted; once raised, the run only unwinds.
_raised: Optional[int] = None


def _handler(signum: int, frame: Any) -> None:
    global _pending, _raised
    if _held:
        if _pending is None:
            _pending = signum
        return
    if _raised is None:
        _raised = signum
    if _in_finaliser(frame):
        _again_soon()
        return
    raise _interrupted(signum)


def _interrupted(signum: int) -> Interrupted:
    # Raised now: the timer has nothing left to bring back, even should it
    # fire while the run unwinds.
    global _again_wanted
    _again_wanted = False
    return Interrupted(signum)


_ALARM = getattr(signal, "SIGALRM", None)
# SIGALRM's handler before _again_soon() took it, while it has it.
_alarm_taken = False
_alarm_previous: Any = None
_again_wanted = False


def _again_soon() -> None:
    global _alarm_taken, _alarm_previous, _again_wanted
    _again_wanted = True
    if _ALARM is None or not hasattr(signal, "setitimer"):
        return  # kept for check() only
    if not _alarm_taken:
        _alarm_previous = signal.signal(_ALARM, _again)
        _alarm_taken = True
    signal.setitimer(signal.ITIMER_REAL, 0.01)


def _again(signum: int, frame: Any) -> None:
    if _again_wanted and _raised is not None:
        _handler(_raised, frame)


def _in_finaliser(frame: Any) -> bool:
    while frame is not None:
        if frame.f_code.co_name == "__del__":
            return True
        frame = frame.f_back
    return False


def install() -> Dict[int, Any]:
    """Takes the signals; returns the handlers they had, for restore().
    Only the main thread can take them: elsewhere (main() called from a
    thread) they are left as they are."""
    global _pending, _raised, _again_wanted
    _pending = _raised = None
    _again_wanted = False
    previous: Dict[int, Any] = {}
    if threading.current_thread() is not threading.main_thread():
        return previous
    for signum in SIGNALS:
        old = signal.getsignal(signum)
        # One that whoever started us ignores (nohup, a background job's
        # SIGINT) stays ignored.
        if old is not signal.SIG_IGN:
            previous[signum] = old
            signal.signal(signum, _handler)
    return previous


def restore(previous: Dict[int, Any]) -> None:
    global _alarm_taken
    for signum, old in previous.items():
        signal.signal(signum, old)
    if _alarm_taken and _ALARM is not None:
        signal.setitimer(signal.ITIMER_REAL, 0)
        # None: a handler not set from Python; the default is the nearest.
        signal.signal(_ALARM, signal.SIG_DFL if _alarm_previous is None else _alarm_previous)
        _alarm_taken = False


def check() -> None:
    """Inside held(): a signal that came meanwhile ends the step now, so
    that the step is undone rather than finished. Anywhere: a signal raised
    before, whose exception was swallowed, ends the run now."""
    global _pending
    if _pending is not None:
        signum, _pending = _pending, None
        raise _interrupted(signum)
    if _raised is not None:
        raise _interrupted(_raised)


@contextmanager
def held() -> Iterator[None]:
    """A step that a signal does not cut short: a signal that comes during it
    takes effect when it ends (or at its own check())."""
    global _held
    _held += 1
    try:
        yield
    finally:
        _held -= 1
        if not _held:
            check()


def end_by(signum: int) -> None:
    """Ends the process by `signum`, as if the signal had never been caught,
    so that whoever started it sees how it ended."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
