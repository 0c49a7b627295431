"""The terminal of the corvenic command: passphrases typed without echo, and
a sign of life during a long step."""
import os
import threading
import time
from typing import IO, Optional

from ._errors import Failure


class NoTerminal(Failure):
    pass


def ask(prompt: str) -> bytes:
    """A passphrase typed on the terminal, never echoed, as the bytes typed.
    Never read from standard input, which may carry the data."""
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        raise NoTerminal("a passphrase is needed but there is no terminal to ask on")
    try:
        import termios

        try:
            old = termios.tcgetattr(fd)
        except termios.error:
            raise NoTerminal("a passphrase is needed but there is no terminal to ask on")
        quiet = list(old)
        quiet[3] &= ~termios.ECHO
        # Echo goes off before the prompt shows, so nothing typed after it is
        # echoed; it comes back however the prompt ends (a signal included).
        termios.tcsetattr(fd, termios.TCSAFLUSH, quiet)
        try:
            os.write(fd, os.fsencode(prompt))
            line = b""
            while not line.endswith(b"\n"):
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                line += chunk
        finally:
            termios.tcsetattr(fd, termios.TCSADRAIN, old)
            os.write(fd, b"\n")
    finally:
        os.close(fd)
    passphrase = line.rstrip(b"\r\n")
    if not passphrase:
        raise Failure("no passphrase given")
    return passphrase


class Spinner:
    """Shows that a long step is working, on a terminal only."""

    FRAMES = "|/-\\"

    def __init__(self, message: str, stream: Optional[IO[str]]) -> None:
        self.message = message
        self.stream = stream
        self.done = threading.Event()
        self.thread: Optional[threading.Thread] = None

    def __enter__(self) -> "Spinner":
        if self.stream is not None and self.stream.isatty():
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()
        return self

    def _run(self) -> None:
        assert self.stream is not None
        i = 0
        while True:
            self.stream.write("\r{} {}".format(self.message, self.FRAMES[i % 4]))
            self.stream.flush()
            i += 1
            if self.done.wait(0.1):
                return

    def __exit__(self, *exc: object) -> None:
        self.done.set()
        if self.thread is not None and self.stream is not None:
            self.thread.join()
            self.stream.write("\r" + " " * (len(self.message) + 2) + "\r")
            self.stream.flush()


class Progress:
    """A line on a terminal that counts the lines done, drawn at most every
    INTERVAL seconds and wiped at the end; nothing off a terminal. Call it
    with the count."""

    INTERVAL = 0.1

    def __init__(self, label: str, stream: Optional[IO[str]]) -> None:
        self.label = label
        self.stream = stream if stream is not None and _isatty(stream) else None
        self.next_draw = time.monotonic() + self.INTERVAL
        self.width = 0

    def __call__(self, count: int) -> None:
        if self.stream is None or time.monotonic() < self.next_draw:
            return
        self.next_draw = time.monotonic() + self.INTERVAL
        self._write("\r{}: {} lines".format(self.label, count))

    def _write(self, text: str) -> None:
        assert self.stream is not None
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            self.stream = None  # a terminal that went away: no progress then
        self.width = max(self.width, len(text))

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: object) -> None:
        if self.stream is not None and self.width:
            self._write("\r" + " " * self.width + "\r")


def _isatty(stream: IO[str]) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, OSError, ValueError):
        return False
