"""A batch's output, too large to hold in memory, waits in a Spool (an
unnamed file) until every line has passed: beside a file that is replaced,
which it then becomes, else in TMPDIR, copied out from there."""
import errno
import os
from typing import Iterator, List, Optional, Sequence, Tuple, Union

from .. import _signals
from .._errors import Failure
from .paths import close_fd, remove_file, temp_name
from .raw import CLOEXEC, SPOOL_BLOCK, copy_file, write_all, reason


_O_TMPFILE = getattr(os, "O_TMPFILE", 0)
# A disk (or a limit) with no room: a spool moves on, or the batch fails.
_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)


def spool_directory() -> str:
    """Where a spool goes when not beside its file: TMPDIR, else /tmp. Not
    tempfile.gettempdir(), which passes over a full TMPDIR for another."""
    return os.environ.get("TMPDIR") or "/tmp"


class Spool:
    """Output too large to hold in memory (a batch's): kept in an unnamed
    temporary file until it is complete, then copied out by Output.write.
    The file is made in the first of `directories` that takes one, else in
    spool_directory() (O_TMPFILE, or a named file unlinked at once); one that
    fills up moves to the next. Where no file can be made, the output is
    held in memory. With every place full, a Failure at once: the output is
    never written incomplete."""

    def __init__(self, directories: Sequence[str], mode: int = 0o600) -> None:
        self.fd: Optional[int] = None
        self.where = ""
        self._mode = mode  # of a file made without a name, should it get one
        self._nameless = False
        self.size = 0
        self._stored = 0  # octets in the file; the rest is pending
        self._pending: List[bytes] = []
        self._pending_size = 0
        self._places: List[Optional[str]] = list(directories)
        self._places.append(None)  # TMPDIR
        self._open_next()

    def _open_next(self) -> None:
        """A file in the next place that takes one, holding what the last held."""
        while self._places:
            directory = self._places.pop(0)
            where = spool_directory() if directory is None else (directory or ".")
            try:
                fd, nameless = _unnamed_file(where, self._mode)
            except OSError as e:
                if e.errno in _FULL and not self._places:
                    raise self._full(where, e)
                continue
            try:
                if self.fd is not None:
                    copy_file(fd, self.fd, self._stored, checked=False)
            except OSError as e:
                close_fd(fd)
                if e.errno in _FULL and self._places:
                    continue
                raise self._full(where, e)
            close_fd(self.fd)
            self.fd, self.where, self._nameless = fd, where, nameless
            return
        if self.fd is not None:
            raise self._full(self.where, OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)))

    def _full(self, where: str, error: OSError) -> Failure:
        advice = "; set TMPDIR to a directory with room" \
            if where == spool_directory() and error.errno in (errno.ENOSPC, errno.EDQUOT) \
            else ""
        return Failure("cannot hold the batch's output in {} until it is complete: {}{}"
                       .format(where, reason(error), advice))

    def write(self, data: bytes) -> None:
        self._pending.append(data)
        self._pending_size += len(data)
        self.size += len(data)
        if self.fd is not None and self._pending_size >= SPOOL_BLOCK:
            self.flush()

    def flush(self) -> None:
        if self.fd is None or not self._pending:
            return
        block = b"".join(self._pending)
        self._pending, self._pending_size = [block], len(block)
        while True:
            try:
                done = 0
                while done < len(block):
                    done += os.pwrite(self.fd, block[done:], self._stored + done)
                break
            except OSError as e:
                if e.errno not in _FULL or not self._places:
                    raise self._full(self.where, e)
                self._open_next()
        self._stored += len(block)
        self._pending, self._pending_size = [], 0

    def name_beside(self, target: str) -> Optional[Tuple[int, str]]:
        """Gives the spool's file a temporary name beside `target`, so that
        it can be renamed to it rather than copied: where the file is in that
        directory and was made without a name. A descriptor of it (the spool
        keeps its own) and the name; None otherwise."""
        directory, base = os.path.split(target)
        if self.fd is None or not self._nameless or self.where != (directory or "."):
            return None
        self.flush()
        try:
            folder = os.open(directory or ".", os.O_RDONLY | CLOEXEC)
        except OSError:
            return None  # copied instead
        try:
            while True:
                name = temp_name(directory, base, ".tmp")
                try:
                    # With a folder's descriptor, os.link calls linkat, which
                    # follows /proc/self/fd/N to the file: link() would not.
                    os.link("/proc/self/fd/{}".format(self.fd), os.path.basename(name),
                            dst_dir_fd=folder, follow_symlinks=True)
                    break
                except FileExistsError:
                    continue
                except (OSError, NotImplementedError):
                    return None  # copied instead
        finally:
            close_fd(folder)
        try:
            return os.dup(self.fd), name
        except OSError:
            remove_file(name)
            return None

    def held(self) -> Optional[bytes]:
        """The whole output, where it is held in memory; None where it is in the file."""
        if self.fd is not None:
            self.flush()
            return None
        if len(self._pending) != 1:
            self._pending = [b"".join(self._pending)]
        return self._pending[0]

    def close(self) -> None:
        close_fd(self.fd)
        self.fd = None
        self._pending = []

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


def _unnamed_file(directory: str, mode: int) -> Tuple[int, bool]:
    """A new file in `directory` that has no name, open for reading and
    writing, and whether it was made without one (O_TMPFILE: it can be
    given one later)."""
    flags = os.O_RDWR | CLOEXEC
    if _O_TMPFILE:
        try:
            return os.open(directory, flags | _O_TMPFILE, mode), True
        except OSError as e:
            # Not supported by this kernel or file system: a name, at once unlinked.
            if e.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOTSUP):
                raise
    with _signals.held():  # no signal between the name and its unlinking
        while True:
            name = temp_name(directory, "spool", ".tmp")
            try:
                fd = os.open(name, flags | os.O_CREAT | os.O_EXCL, 0o600)
            except FileExistsError:
                continue
            remove_file(name)
            return fd, False


Data = Union[bytes, Spool]


def size_of(data: Data) -> int:
    return len(data) if isinstance(data, bytes) else data.size


def put(fd: int, data: Data, checked: bool = True) -> None:
    """Writes all of `data` to `fd` at its offset (at its end with
    O_APPEND); a spool streams, a signal looked at between steps when
    `checked` (inside _signals.held(), it cuts the write short so that it
    is undone)."""
    if isinstance(data, bytes):
        write_all(fd, data)
        return
    held = data.held()
    if held is not None:
        write_all(fd, held)
        return
    assert data.fd is not None
    copy_file(fd, data.fd, data.size, checked)


def blocks(spool: Spool) -> Iterator[bytes]:
    """A spool's content in blocks, for a stand-in stream that takes only bytes."""
    held = spool.held()
    if held is not None:
        yield held
        return
    assert spool.fd is not None
    done = 0
    while done < spool.size:
        block = os.pread(spool.fd, min(SPOOL_BLOCK * 4, spool.size - done), done)
        if not block:
            raise OSError(errno.EIO, "the spool ended early")
        yield block
        done += len(block)
