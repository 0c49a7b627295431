"""The terminal of the corvenic command: what it may be shown, passphrases
typed without echo, and a sign of life during a long step."""
import os
import re
import select
import signal
import stat
import threading
import time
from contextlib import contextmanager
from typing import IO, Iterator, Optional

from ._errors import Failure
from ._signals import Interrupted


class NoTerminal(Failure):
    pass


# What a terminal obeys instead of showing: C0 controls, DEL, C1 controls
# (U+0080 to U+009F; a terminal takes U+009B as ESC [), and surrogates: an
# octet that is not UTF-8, which a name from the system or a comment holds
# as a surrogate escape (U+DC80 to U+DCFF), and any other lone one.
_UNSHOWN = re.compile(r"[\x00-\x1f\x7f-\x9f\ud800-\udfff]")
_NAMED = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def shown(text: str) -> str:
    """`text` made safe to show: each character a terminal would obey, as
    \\t, \\n, \\r or else \\NNN, in octal, for each octet it stands for
    (ESC is \\033, U+009B \\302\\233, a surrogate escape the octet it
    holds, such as \\377). Everything else stays as it is, non-ASCII
    letters included, and a backslash too."""
    if text.isprintable():  # the usual case, and no character in it is a control
        return text
    return _UNSHOWN.sub(_escaped, text)


def _escaped(found: "re.Match[str]") -> str:
    char = found.group()
    if char in _NAMED:
        return _NAMED[char]
    code = ord(char)
    octets = bytes([code - 0xDC00]) if 0xDC80 <= code <= 0xDCFF \
        else char.encode("utf-8", "surrogatepass")
    return "".join("\\{:03o}".format(octet) for octet in octets)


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
            os.write(fd, os.fsencode(shown(prompt)))  # it may name a file
            line = _read_line(fd)
        except Interrupted as e:
            e.line_ended = True  # by the line end below
            raise
        finally:
            termios.tcsetattr(fd, termios.TCSADRAIN, old)
            os.write(fd, b"\n")
    finally:
        os.close(fd)
    passphrase = line.rstrip(b"\r\n")
    if not passphrase:
        raise Failure("no passphrase given")
    return passphrase


def _read_line(fd: int) -> bytes:
    """A line typed on the terminal, up to its end or the end of input.

    A signal that comes just before a read starts would wait for the next
    key: its handler runs only once the read returns. So the read waits on
    the terminal and on a wakeup pipe, into which the signal writes even
    then, and the handler runs as soon as the wait ends."""
    line = b""
    with _wakeup() as woken:
        while not line.endswith(b"\n"):
            if woken is not None:
                ready, _, _ = select.select([fd, woken], [], [])
                if woken in ready:
                    os.read(woken, 512)  # its handler has run (or the signal waits)
                if fd not in ready:
                    continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            line += chunk
    return line


@contextmanager
def _wakeup() -> Iterator[Optional[int]]:
    """The read end of a pipe that every signal writes to while this lasts;
    None where that cannot be (a thread other than the main one)."""
    r, w = os.pipe()
    try:
        os.set_blocking(w, False)
        try:
            previous = signal.set_wakeup_fd(w)
        except ValueError:
            yield None
            return
        try:
            yield r
        finally:
            signal.set_wakeup_fd(previous)
    finally:
        os.close(r)
        os.close(w)


class Spinner:
    """Shows that a long step is working, and for how long, on a terminal only."""

    FRAMES = "|/-\\"

    def __init__(self, message: str, stream: Optional[IO[str]]) -> None:
        self.message = message
        self.stream = stream
        self.done = threading.Event()
        self.thread: Optional[threading.Thread] = None
        self.width = 0

    def __enter__(self) -> "Spinner":
        if self.stream is not None and self.stream.isatty():
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()
        return self

    def _run(self) -> None:
        assert self.stream is not None
        started = time.monotonic()
        i = 0
        while True:
            seconds = int(time.monotonic() - started)
            line = "{} {}{}".format(self.message, self.FRAMES[i % 4],
                                    " {}".format(elapsed(seconds)) if seconds else "")
            self.width = max(self.width, len(line))
            self.stream.write("\r" + line)
            self.stream.flush()
            i += 1
            if self.done.wait(0.1):
                return

    def __exit__(self, *exc: object) -> None:
        self.done.set()
        if self.thread is not None and self.stream is not None:
            self.thread.join()
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()


def elapsed(seconds: int) -> str:
    """12s, 3m05s, 1h02m03s."""
    minutes, seconds = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    if hours:
        return "{}h{:02}m{:02}s".format(hours, minutes, seconds)
    if minutes:
        return "{}m{:02}s".format(minutes, seconds)
    return "{}s".format(seconds)


class Progress:
    """A line on a terminal that counts the lines done, out of how many there
    are when that is known, drawn at most every INTERVAL seconds and wiped at
    the end; nothing off a terminal. Call it with the count."""

    INTERVAL = 0.1
    # Octets read at a time to count the lines of a file.
    COUNT_BLOCK = 1 << 20

    def __init__(self, label: str, stream: Optional[IO[str]]) -> None:
        self.label = label
        self.stream = stream if stream is not None and _isatty(stream) else None
        self.next_draw = time.monotonic() + self.INTERVAL
        self.width = 0
        self.total: Optional[int] = None

    def __call__(self, count: int) -> None:
        if self.stream is None or time.monotonic() < self.next_draw:
            return
        self.next_draw = time.monotonic() + self.INTERVAL
        total = self.total
        self._write("\r{}: {} {}lines".format(
            self.label, count, "" if total is None else "of {} ".format(total)))

    def count_lines(self, path: Optional[str], reading: bool) -> None:
        """Finds the total, when the lines come from a regular file (INPUT,
        or standard input redirected from one), by counting its line ends in
        a thread of its own: the batch starts at once, and memory holds one
        block. `reading`: a final empty line holds no text, and is no line
        of the batch. Not on a terminal, nothing is counted."""
        if self.stream is None:
            return
        try:
            if path is None or path == "-":
                fd = os.dup(0)
            else:
                fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            return  # the batch says so itself
        try:
            info = os.fstat(fd)
            # From where standard input stands now, to the file's end as it
            # is now: a file that grows meanwhile is counted as it was.
            start = os.lseek(fd, 0, os.SEEK_CUR)
        except OSError:
            os.close(fd)
            return
        if not stat.S_ISREG(info.st_mode) or info.st_size <= start:
            os.close(fd)
            return
        thread = threading.Thread(target=self._count, args=(fd, start, info.st_size, reading),
                                  daemon=True)
        thread.start()

    def _count(self, fd: int, start: int, end: int, reading: bool) -> None:
        try:
            ends = 0
            at = start
            while at < end:
                block = os.pread(fd, min(self.COUNT_BLOCK, end - at), at)
                if not block:
                    break
                ends += block.count(b"\n")
                at += len(block)
            tail = os.pread(fd, min(3, at - start), at - min(3, at - start))
        except OSError:
            return
        finally:
            os.close(fd)
        lines = ends + (0 if tail.endswith(b"\n") else 1)
        if reading and (tail in (b"\n", b"\r\n") or tail.endswith((b"\n\n", b"\n\r\n"))):
            lines -= 1
        self.total = lines

    def wipe(self) -> None:
        """Takes the line off the terminal, so that a message can be said; it
        is drawn again at the next count."""
        if self.stream is not None and self.width:
            self._write("\r" + " " * self.width + "\r")
            self.width = 0
            self.next_draw = time.monotonic()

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
        self.wipe()


def _isatty(stream: IO[str]) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, OSError, ValueError):
        return False
