"""Writing on standard output and our other descriptors, at their offset
and with their flags, as the shell's redirections would."""
import os
import stat
import sys

from .. import _signals
from .._errors import Failure
from .in_place import write_in_place
from .paths import fstat
from .raw import reason
from .spool import Data, blocks, put


def _silence_stdout() -> None:
    """After a failed write, points file descriptor 1 at /dev/null, so that the
    interpreter's own flush at exit fails no more (it would print a traceback)."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass


def _regular(fd: int) -> bool:
    info = fstat(fd)
    return info is not None and stat.S_ISREG(info.st_mode)


def _write_on_descriptor(fd: int, name: str, data: Data) -> None:
    """Writes on a descriptor at its offset, with its flags, as the shell's
    redirections would. A regular file is written as -o writes one in place:
    its room reserved first and what the run overwrites kept, so that a
    failed write (a full disk) leaves it as it was, its old length and every
    octet; a signal meanwhile waits or undoes the write."""
    if not _regular(fd):
        put(fd, data)
        return
    with _signals.held():
        write_in_place(fd, name, data, at_offset=True)


def write_stdout(data: Data) -> None:
    if sys.stdout is None:
        raise Failure("standard output is closed")
    try:
        out = sys.stdout.buffer
        out.flush()  # anything written earlier goes first
        try:
            fd = out.fileno()
        except (AttributeError, OSError):
            fd = -1  # not a real descriptor (a stand-in stream)
        if fd < 0:
            if isinstance(data, bytes):
                out.write(data)
            else:
                for block in blocks(data):
                    out.write(block)
            out.flush()
        else:
            _write_on_descriptor(fd, "standard output", data)
    except BrokenPipeError:
        _silence_stdout()
        raise
    except Failure:
        _silence_stdout()
        raise
    except (OSError, ValueError) as e:
        _silence_stdout()
        text = reason(e) if isinstance(e, OSError) else "it is closed"
        raise Failure("cannot write standard output: {}".format(text))


def write_descriptor(name: str, fd: int, data: Data) -> None:
    if fd == 1:
        write_stdout(data)
        return
    if fd == 2 and sys.stderr is not None:
        try:
            sys.stderr.flush()  # what was said before comes first
        except (OSError, ValueError):
            pass
    try:
        _write_on_descriptor(fd, name, data)
    except OSError as e:
        raise Failure("cannot write {}: {}".format(name, reason(e)))
