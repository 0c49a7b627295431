"""Files for the corvenic command: bounded reads, and writes that happen only
once the work has succeeded, the way a careful editor saves a file.

Nothing is created before the result is known. What an output FILE is, is
decided before the work by the file its name leads to, never by how it is
spelt: the name is opened write-only (never truncated) as the kernel
resolves it, as for the shell's > (links, permissions, fs.protected_symlinks;
and, asked with O_CREAT, fs.protected_regular and fs.protected_fifos), and
that file's device and inode decide:

- a file the command reads (standard input, the key, INPUT) is refused;
- standard output or error, by any name, and /dev/fd/N or /proc/self/fd/N
  of a descriptor of ours, is written on that descriptor itself (at its
  offset, with its flags), never by opening the file behind it anew (a
  socket cannot be), so long as it is open for writing; a regular file
  there is written in place, as below, so that a failed write leaves it
  as it was;
- no regular file (a pipe, a terminal, a device, a FIFO) is written on the
  descriptor opened;
- a regular file is replaced: written whole to a temporary file beside it,
  with its mode, owner, group and extended attributes (ACLs), and renamed
  over it; a new file likewise. Where that cannot be done exactly (other
  links, an owner we cannot give, attributes we cannot copy, a directory we
  cannot write, a file reached through /proc/PID/fd/N, which its process
  goes on writing), the file itself is written in place: its room reserved
  first, and what is overwritten kept, so that a failed write puts it back.

A batch's output, too large to hold in memory, waits in a Spool (an
unnamed file) until every line has passed: beside a file that is replaced,
which it then becomes, else in TMPDIR, copied out from there.

Links are followed in user space only to find where to rename to, and only
once the kernel's own answer (the inode it opened) agrees. A name opened only
after the work (a FIFO nobody reads yet, a dangling link) must still lead to
the file planned, or nothing is written.
"""
import binascii
import errno
import fcntl
import os
import re
import select
import stat
import sys
from contextlib import contextmanager
from typing import IO, FrozenSet, Iterator, List, Optional, Sequence, Set, Tuple, Union

from . import _signals
from ._errors import Failure

# No key file or passphrase file is anywhere near this large; a bigger one is a
# mistake (a device, a log), and reading it whole would only waste memory.
KEY_FILE_LIMIT = 1 << 20
KEY_FILE_LIMIT_TEXT = "1 MiB"

# Marks our temporary files, so that a person who finds one left by a killed
# run (SIGKILL) knows where it came from.
TEMP_PREFIX = ".corvenic-"
_TAG_OCTETS = 4  # random octets in a temporary name, as hex

_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


def reason(error: OSError) -> str:
    return error.strerror or str(error)


def _cannot_write(name: str, code: int) -> Failure:
    return Failure("cannot write {}: {}".format(name, os.strerror(code)))


# ------------------------------------------------------------------ reading


def read_file(path: str, what: str, limit: Optional[int] = None,
              limit_text: Optional[str] = None) -> bytes:
    """The whole of a file; a Failure when it cannot be read or holds more
    than `limit` octets."""
    try:
        with open(path, "rb") as f:
            data = f.read() if limit is None else f.read(limit + 1)
    except OSError as e:
        raise Failure("cannot read {} {}: {}".format(what, path, reason(e)))
    if limit is not None and len(data) > limit:
        raise Failure("{} {} is larger than {}: too large to be a {}".format(
            what, path, limit_text or "{} octets".format(limit), what))
    return data


def read_input(path: Optional[str], limit: Optional[int] = None) -> bytes:
    """INPUT or standard input, at most `limit` + 1 octets (so that the caller
    sees that there is more than it takes)."""
    if path is not None and path != "-":
        try:
            with open(path, "rb") as f:
                return f.read() if limit is None else f.read(limit + 1)
        except OSError as e:
            raise Failure("cannot read input file {}: {}".format(path, reason(e)))
    if sys.stdin is None:
        raise Failure("standard input is closed")
    try:
        stream = sys.stdin.buffer
        return stream.read() if limit is None else stream.read(limit + 1)
    except (OSError, ValueError) as e:
        text = reason(e) if isinstance(e, OSError) else "it is closed"
        raise Failure("cannot read standard input: {}".format(text))


def read_lines(path: Optional[str], limit: int,
               too_long: str) -> Iterator[Tuple[int, bytes]]:
    """The lines of INPUT or standard input, numbered from 1, each without its
    line end (LF or CR LF); a final line end does not start another line. No
    line is read past `limit` octets and its line end, so that endless input
    (a device, a line that never ends) is refused rather than held: with
    'line N: ' and `too_long`."""
    if path is not None and path != "-":
        try:
            stream: IO[bytes] = open(path, "rb")
        except OSError as e:
            raise Failure("cannot read input file {}: {}".format(path, reason(e)))
        where = "input file {}".format(path)
    else:
        if sys.stdin is None:
            raise Failure("standard input is closed")
        stream = sys.stdin.buffer
        where = "standard input"
    number = 0
    try:
        while True:
            try:
                # The line, its CR LF, and one octet more to see it goes on.
                line = stream.readline(limit + 3)
            except (OSError, ValueError) as e:
                text = reason(e) if isinstance(e, OSError) else "it is closed"
                raise Failure("cannot read {}: {}".format(where, text))
            if not line:
                return
            number += 1
            if line.endswith(b"\n"):
                line = line[:-2] if line.endswith(b"\r\n") else line[:-1]
            if len(line) > limit:
                raise Failure("line {}: {}".format(number, too_long))
            yield number, line
    finally:
        if stream is not getattr(sys.stdin, "buffer", None):
            stream.close()


# ------------------------------------------------------------ descriptors


def _write_all(fd: int, data: bytes) -> None:
    """Writes every octet to `fd`: os.write may take only part, and a
    descriptor left non-blocking by whoever started us may take none for a
    while (then wait until it can take more)."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [])


# ------------------------------------------------------------ spools

# A spool writes its file in blocks of about _SPOOL_BLOCK octets, few enough
# to cost little memory; it is copied out in steps of _COPY_STEP, a signal
# looked at between them.
_SPOOL_BLOCK = 1 << 18
_COPY_STEP = 1 << 23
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
                    _copy_file(fd, self.fd, self._stored, checked=False)
            except OSError as e:
                _close(fd)
                if e.errno in _FULL and self._places:
                    continue
                raise self._full(where, e)
            _close(self.fd)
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
        if self.fd is not None and self._pending_size >= _SPOOL_BLOCK:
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
            folder = os.open(directory or ".", os.O_RDONLY | _CLOEXEC)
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
            _close(folder)
        try:
            return os.dup(self.fd), name
        except OSError:
            _remove(name)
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
        _close(self.fd)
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
    flags = os.O_RDWR | _CLOEXEC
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
            _remove(name)
            return fd, False


Data = Union[bytes, Spool]


def _size(data: Data) -> int:
    return len(data) if isinstance(data, bytes) else data.size


def _put(fd: int, data: Data, checked: bool = True) -> None:
    """Writes all of `data` to `fd` at its offset (at its end with
    O_APPEND); a spool streams, a signal looked at between steps when
    `checked` (inside _signals.held(), it cuts the write short so that it
    is undone)."""
    if isinstance(data, bytes):
        _write_all(fd, data)
        return
    held = data.held()
    if held is not None:
        _write_all(fd, held)
        return
    assert data.fd is not None
    _copy_file(fd, data.fd, data.size, checked)


def _copy_file(fd: int, source: int, size: int, checked: bool) -> None:
    """Writes the first `size` octets of the file open on `source` to `fd`,
    at its offset: with sendfile where it takes the pair, else read and
    written; a signal looked at between steps when `checked`."""
    done = 0
    sendfile = hasattr(os, "sendfile")
    while done < size:
        if checked:
            _signals.check()
        step = min(_COPY_STEP, size - done)
        if sendfile:
            try:
                sent = os.sendfile(fd, source, done, step)
            except BlockingIOError:
                select.select([], [fd], [])
                continue
            except OSError as e:
                # A pair of files sendfile does not take (O_APPEND, a file
                # system without it, a system whose sendfile writes only to
                # sockets): read and write instead.
                if e.errno not in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP,
                                   errno.ENOTSUP, errno.EXDEV, errno.ENOTSOCK):
                    raise
                sendfile = False
                continue
            if sent == 0:
                raise OSError(errno.EIO, "the spool ended early")
            done += sent
            continue
        block = os.pread(source, min(step, _SPOOL_BLOCK * 4), done)
        if not block:
            raise OSError(errno.EIO, "the spool ended early")
        _write_all(fd, block)
        done += len(block)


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
    info = _fstat(fd)
    return info is not None and stat.S_ISREG(info.st_mode)


def _write_on_descriptor(fd: int, name: str, data: Data) -> None:
    """Writes on a descriptor at its offset, with its flags, as the shell's
    redirections would. A regular file is written as -o writes one in place:
    its room reserved first and what the run overwrites kept, so that a
    failed write (a full disk) leaves it as it was, its old length and every
    octet; a signal meanwhile waits or undoes the write."""
    if not _regular(fd):
        _put(fd, data)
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
                for block in _blocks(data):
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


def _blocks(spool: Spool) -> Iterator[bytes]:
    """A spool's content in blocks, for a stand-in stream that takes only bytes."""
    held = spool.held()
    if held is not None:
        yield held
        return
    assert spool.fd is not None
    done = 0
    while done < spool.size:
        block = os.pread(spool.fd, min(_SPOOL_BLOCK * 4, spool.size - done), done)
        if not block:
            raise OSError(errno.EIO, "the spool ended early")
        yield block
        done += len(block)


def _write_descriptor(name: str, fd: int, data: Data) -> None:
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


# ------------------------------------------------------------ where a name leads

Identity = Tuple[int, int]


def _identity(info: os.stat_result) -> Identity:
    return info.st_dev, info.st_ino


def _fstat(fd: int) -> Optional[os.stat_result]:
    try:
        return os.fstat(fd)
    except OSError:
        return None


def _proc_devices() -> FrozenSet[int]:
    """The devices of the proc file systems mounted here: a symbolic link on
    one of them may stand for an open file (/proc/PID/fd/N) rather than name
    one."""
    devices = set()
    try:
        with open("/proc/self/mountinfo", "rb") as f:
            for line in f:
                fields = line.split()
                if b"-" in fields[6:]:
                    at = fields.index(b"-", 6)
                    if fields[at + 1:at + 2] == [b"proc"]:
                        major, minor = fields[2].split(b":")
                        devices.add(os.makedev(int(major), int(minor)))
    except (OSError, ValueError, IndexError):
        pass
    if not devices:
        try:
            devices.add(os.lstat("/proc/self").st_dev)
        except OSError:
            pass
    return frozenset(devices)


def _on_proc(path: str) -> bool:
    try:
        return os.stat(path).st_dev in _proc_devices()
    except OSError:
        return False


def _own_descriptor_folders() -> Set[Identity]:
    folders = set()
    for folder in ("/proc/self/fd", "/proc/thread-self/fd"):
        try:
            folders.add(_identity(os.stat(folder)))
        except OSError:
            pass
    return folders


_MAX_LINKS = 40  # as the kernel follows
_NUMBER = re.compile(r"[0-9]+")


class _Walk:
    """Where a name leads, followed link by link with lstat and readlink.
    Only ever used to decide, and then checked against what the kernel
    opened: a file is never opened by this path.

    path: the name with every link followed (its last part may not exist);
    None when it cannot be followed. through_proc: a link on a proc file
    system was met, so the name may stand for an open file rather than name
    it. descriptor: the number N when the name ends at /proc/self/fd/N."""

    def __init__(self, name: str) -> None:
        self.path: Optional[str] = None
        self.through_proc = False
        self.descriptor: Optional[int] = None
        try:
            self.path = self._follow(name)
        except OSError:
            self.path = None

    def _follow(self, name: str) -> Optional[str]:
        proc = _proc_devices()
        own = _own_descriptor_folders()
        start = name if name.startswith("/") else os.path.join(os.getcwd(), name)
        pending = start.split("/")[::-1]  # a stack: the next part last
        path, links = "/", 0
        while pending:
            part = pending.pop()
            if part in ("", "."):
                continue
            if part == "..":
                path = os.path.dirname(path)  # `path` holds no link: as the kernel goes
                continue
            here = os.path.join(path, part)
            try:
                info = os.lstat(here)
            except FileNotFoundError:
                if any(rest not in ("", ".") for rest in pending):
                    return None  # a folder on the way is missing
                self._note_descriptor(path, part, own)
                return here
            if not stat.S_ISLNK(info.st_mode):
                path = here
                continue
            links += 1
            if links > _MAX_LINKS:
                return None
            ours = False
            if info.st_dev in proc:
                self.through_proc = True
                self._note_descriptor(path, part, own)
                ours = self.descriptor is not None
            target = os.readlink(here)
            if ours and not target.startswith("/"):
                return here  # a descriptor of ours on no named file (a pipe, a socket)
            if target.startswith("/"):
                path = "/"
            pending.extend(target.split("/")[::-1])
        return path

    def _note_descriptor(self, folder: str, part: str, own: Set[Identity]) -> None:
        self.descriptor = None
        if own and _NUMBER.fullmatch(part):
            try:
                if _identity(os.stat(folder)) in own:
                    self.descriptor = int(part)
            except OSError:
                pass


# ------------------------------------------------------------ files


def _may(path: str, mode: int) -> bool:
    if os.access in os.supports_effective_ids:
        return os.access(path, mode, effective_ids=True)
    return os.access(path, mode)


def _name_max(directory: str) -> int:
    try:
        return os.pathconf(directory or ".", "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def temp_name(directory: str, base: str, suffix: str) -> str:
    """A hidden name beside `base` in `directory`, never longer than the
    directory takes, however long `base` is: the part of `base` it carries is
    cut to fit (it only tells a person where the file came from)."""
    tag = ".{}{}".format(binascii.hexlify(os.urandom(_TAG_OCTETS)).decode(), suffix)
    prefix, tail = os.fsencode(TEMP_PREFIX), os.fsencode(tag)
    room = max(0, _name_max(directory) - len(prefix) - len(tail))
    return os.path.join(directory, os.fsdecode(prefix + os.fsencode(base)[:room] + tail))


def _new_temp(target: str, mode: int) -> Tuple[int, str]:
    """A new file beside `target`: its descriptor and name."""
    directory, base = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | _CLOEXEC
    while True:
        name = temp_name(directory, base, ".tmp")
        try:
            return os.open(name, flags, mode), name
        except FileExistsError:
            continue


def _remove(path: Optional[str]) -> None:
    if path is None:
        return
    try:
        os.unlink(path)
    except OSError:
        pass


def _close(fd: Optional[int]) -> None:
    if fd is None:
        return
    try:
        os.close(fd)
    except OSError:
        pass


def _refuse_trailing_slash(name: str) -> None:
    """'FILE/' names a directory, as for the shell: never a file FILE."""
    if name.endswith("/"):
        try:
            is_dir = stat.S_ISDIR(os.stat(name.rstrip("/") or "/").st_mode)
        except OSError:
            is_dir = True
        raise _cannot_write(name, errno.EISDIR if is_dir else errno.ENOTDIR)


def _check_new(name: str, directory: str) -> None:
    """That a file `name` can be made in `directory`."""
    if not os.path.isdir(directory or "."):
        raise _cannot_write(name, errno.ENOENT)
    if not _may(directory or ".", os.W_OK | os.X_OK):
        raise _cannot_write(name, errno.EACCES)


_ACL = "system.posix_acl_access"


def _copy_attributes(source: int, copy: int) -> bool:
    """Gives the file `copy` every extended attribute of `source` (its ACL
    among them), and no ACL that `source` does not have (one inherited from
    the directory); False where that cannot be done, or seen."""
    if not hasattr(os, "listxattr"):
        return False
    try:
        try:
            names = os.listxattr(source)
        except OSError as e:
            if e.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
                raise
            names = []  # a file system without them
        for attribute in names:
            os.setxattr(copy, attribute, os.getxattr(source, attribute))
        if _ACL not in names:
            try:
                os.removexattr(copy, _ACL)
            except OSError as e:
                if e.errno not in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
                    raise
        return True
    except OSError:
        return False


def _reserve(fd: int, start: int, length: int) -> bool:
    """Makes room for `length` octets from `start` in the file open on `fd`;
    False where the file system cannot reserve it. A full disk is a Failure
    (OSError)."""
    if length == 0 or not hasattr(os, "posix_fallocate"):
        return length == 0
    try:
        os.posix_fallocate(fd, start, length)
        return True
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.EINTR):
            raise
        return False  # not supported here: the old content is kept instead


# Old content up to this size is kept in memory; more goes to a spool.
_KEPT_IN_MEMORY = 1 << 20


def _old_part(fd: int, start: int, length: int) -> Optional[Data]:
    """The `length` octets from `start` of the file open (perhaps write-only)
    on `fd`, read through a second descriptor on the same file; None where
    they cannot be read."""
    if length <= 0:
        return b""
    try:
        reader = os.open("/proc/self/fd/{}".format(fd), os.O_RDONLY | _CLOEXEC)
    except OSError:
        return None
    try:
        if _identity(os.fstat(reader)) != _identity(os.fstat(fd)):
            return None
        kept: Data = b""
        if length > _KEPT_IN_MEMORY:
            kept = Spool([])
        chunks, taken = [], 0
        while taken < length:
            chunk = os.pread(reader, min(length - taken, _SPOOL_BLOCK * 4), start + taken)
            if not chunk:
                break
            if isinstance(kept, Spool):
                kept.write(chunk)
            else:
                chunks.append(chunk)
            taken += len(chunk)
        if isinstance(kept, Spool):
            kept.flush()
            return kept
        return b"".join(chunks)
    except (OSError, Failure):
        return None
    finally:
        _close(reader)


def _room_for(fd: int, more: int) -> bool:
    """Whether the file system of `fd` has `more` octets free (with a block to spare)."""
    try:
        info = os.fstatvfs(fd)
    except OSError:
        return True  # cannot be told: the write itself says
    free = info.f_bfree if os.geteuid() == 0 else info.f_bavail
    return free * info.f_frsize >= more + info.f_frsize


def _appends(fd: int) -> bool:
    try:
        return bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND)
    except OSError:
        return False


def write_in_place(fd: int, name: str, data: Data, at_offset: bool = False) -> None:
    """Writes `data` over the regular file open on `fd` and cuts it to that
    length; with `at_offset`, as a shell's redirection takes it: at the
    descriptor's offset (at its end with O_APPEND), leaving what follows, and
    the offset after it. The room is reserved first and the part about to
    be overwritten kept, so that a failed write (a full disk, a signal
    inside _signals.held()) leaves the file as it was."""
    held: List[Optional[Data]] = [None]  # the old content kept, to close
    try:
        _write_over(fd, name, data, at_offset, held)
    finally:
        if isinstance(held[0], Spool):
            held[0].close()


def _write_over(fd: int, name: str, data: Data, at_offset: bool,
                held: List[Optional[Data]]) -> None:
    kept: Optional[Data] = None
    try:
        old_size = os.fstat(fd).st_size
        appending = at_offset and _appends(fd)
        if appending:
            # Appended octets overwrite nothing, and a reservation past the
            # end would move the end they are appended at: the file is cut
            # back to its length instead, should the write fail.
            start, kept, reserved = old_size, b"", False
        else:
            start = os.lseek(fd, 0, os.SEEK_CUR) if at_offset else 0
            kept = held[0] = _old_part(fd, start, min(_size(data), old_size - start))
            try:
                reserved = _reserve(fd, start, _size(data))
            except OSError:
                _truncate(fd, old_size)  # a reservation that failed half-way
                raise
        growth = max(0, start + _size(data) - old_size)
        if not reserved and (kept is None or appending) and not _room_for(fd, growth):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    except OSError as e:
        raise Failure("cannot write {}: {}".format(name, reason(e)))
    try:
        if not appending:
            os.lseek(fd, start, os.SEEK_SET)
        _put(fd, data)
        if not at_offset:
            if old_size > _size(data):
                os.ftruncate(fd, _size(data))
            _fsync(fd)
    except BaseException as e:
        restored = _put_back(fd, kept, start, old_size, appending)
        if not isinstance(e, OSError):
            raise  # a signal (or a spool that failed): the file is as it was
        text = reason(e)
        if not restored:
            text += "; its old content could not be put back"
        raise Failure("cannot write {}: {}".format(name, text))


def _truncate(fd: int, size: int) -> None:
    try:
        if os.fstat(fd).st_size != size:
            os.ftruncate(fd, size)
    except OSError:
        pass


def _put_back(fd: int, kept: Optional[Data], start: int, old_size: int,
              appending: bool = False) -> bool:
    """Writes the kept old content back after a failed write, from `start`,
    and leaves the offset there; True when the file is as it was."""
    try:
        written = os.lseek(fd, 0, os.SEEK_CUR)
        if not appending and written == start and os.fstat(fd).st_size == old_size:
            return True  # nothing was changed
        if kept is None and written > start:
            return False
        if kept is not None and _size(kept):
            os.lseek(fd, start, os.SEEK_SET)
            _put(fd, kept, checked=False)  # no signal stops the putting back
        if os.fstat(fd).st_size != old_size:
            os.ftruncate(fd, old_size)
        if not appending:
            os.lseek(fd, start, os.SEEK_SET)
        return True
    except OSError:
        return False


_WRITE_ONLY = os.O_WRONLY | os.O_NOCTTY | _CLOEXEC


def _open_for_writing(name: str) -> int:
    """`name` opened write-only, never truncated, as the kernel resolves it
    for the shell's >; not waiting for a FIFO's reader (ENXIO without one),
    and never making a file. fs.protected_regular and fs.protected_fifos
    refuse only opens that may create (O_CREAT) of a regular file or FIFO in
    a sticky directory, owned by neither the opener nor the directory's
    owner: a file that is there and not ours is opened with O_CREAT, so that
    the kernel applies them (an open without it, or a rename over the file,
    would pass them by). Should that open make a file after all (the name
    gone meanwhile), the file is taken away again and the name is missing
    (FileNotFoundError), as it was."""
    try:
        there: Optional[os.stat_result] = os.stat(name)
    except OSError:
        there = None  # the open says why
    creating = there is not None and there.st_uid != os.geteuid() and (
        stat.S_ISREG(there.st_mode) or stat.S_ISFIFO(there.st_mode))
    # Mode 0 tells a file made by this open from one that was there.
    flags, mode = _WRITE_ONLY | (os.O_CREAT if creating else 0), 0
    try:
        fd = os.open(name, flags | os.O_NONBLOCK, mode)
    except BlockingIOError:
        fd = os.open(name, flags, mode)  # a file under a lease: wait, as the shell
    if not creating:
        return fd
    assert there is not None
    made = os.fstat(fd)
    if _identity(made) == _identity(there) or not (
            stat.S_ISREG(made.st_mode) and made.st_size == 0 and made.st_nlink == 1
            and stat.S_IMODE(made.st_mode) == 0 and made.st_uid == os.geteuid()):
        return fd  # opened as the shell would, whichever file it is by now
    os.close(fd)
    path = _Walk(name).path
    if path is not None and _leads_to(path, made):
        _remove(path)
    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)


# How an output file is written (see the top of this module).
_NEW = "new"                # made beside the name and renamed to it
_THROUGH_LINK = "link"      # made through a dangling link, then written in place
_LATER = "later"            # a FIFO nobody reads yet: opened once the work is done
_DIRECT = "direct"          # no regular file: written on the descriptor we opened
_FILE = "file"              # a regular file: replaced, or written in place


def _refuse_inputs(output: str, info: os.stat_result, inputs: Sequence[Optional[str]],
                   reads_stdin: bool, fd: Optional[int]) -> None:
    """The output (`info`, on descriptor `fd`; `output` says which) may not
    be a file this command reads, by any name: writing it would destroy what
    is read."""
    if not (stat.S_ISREG(info.st_mode) or stat.S_ISBLK(info.st_mode)):
        return  # a terminal or a pipe may well be both
    if reads_stdin and fd != 0:  # 0: opened where standard input was closed
        std = _fstat(0)
        if std is not None and _identity(std) == _identity(info):
            raise Failure("{} is standard input, which this command reads; "
                          "choose another output".format(output))
    for given in inputs:
        if given is None:
            continue
        try:
            same = _identity(os.stat(given)) == _identity(info)
        except OSError:
            continue
        if same:
            raise Failure("{} is the file {}, which this command reads; "
                          "choose another output".format(output, given))


class _Plan:
    """What writing a result to an output file will do, decided before the
    work: the name is opened as the kernel resolves it (write-only, never
    truncated), and what it opened decides."""

    def __init__(self, name: str, inputs: Sequence[Optional[str]], reads_stdin: bool) -> None:
        self.name = name
        self.fd: Optional[int] = None
        self.descriptor: Optional[int] = None  # set: one of ours, written as it is
        self.path: Optional[str] = None  # where the file is renamed to, or made
        self.old: Optional[os.stat_result] = None
        self.fifo: Optional[Identity] = None  # the FIFO opened later, by identity
        self.inputs, self.reads_stdin = inputs, reads_stdin
        self.kind = _FILE
        for _ in range(3):  # the name changes under us: look again
            if self._open(inputs, reads_stdin):
                return
        raise _cannot_write(name, errno.ENOENT)

    def _open(self, inputs: Sequence[Optional[str]], reads_stdin: bool) -> bool:
        name = self.name
        try:
            self.fd = _open_for_writing(name)
        except OSError as e:
            if e.errno == errno.ENOENT:
                return self._not_there()
            if e.errno == errno.EISDIR:
                raise Failure("{} is a directory".format(name))
            if e.errno == errno.ENXIO:
                try:
                    info = os.stat(name)
                except OSError:
                    info = None
                if info is not None and stat.S_ISFIFO(info.st_mode):
                    # Opening it now would wait for a reader; opened by its
                    # name later, it must still be this FIFO.
                    self.kind, self.fifo = _LATER, _identity(info)
                    return True
                # A socket cannot be opened by name, not even as
                # /proc/self/fd/N: standard output under systemd or inetd.
                ours = None if info is None else self._ours(info, _Walk(name))
                if ours is not None:
                    self._use_descriptor(ours)
                    return True
            raise Failure("cannot write {}: {}".format(name, reason(e)))
        info = os.fstat(self.fd)
        _refuse_inputs("the output " + name, info, inputs, reads_stdin, self.fd)
        walk = _Walk(name)
        ours = self._ours(info, walk)
        if ours is not None:
            self._use_descriptor(ours)
            return True
        if not stat.S_ISREG(info.st_mode):
            self.kind = _DIRECT
            try:  # blocking again, as the shell would have opened it
                flags = fcntl.fcntl(self.fd, fcntl.F_GETFL)
                fcntl.fcntl(self.fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
            except OSError:
                pass
            return True
        self.kind, self.old = _FILE, info
        # Replaced only where the name plainly leads to this file: never an
        # open file of another process (/proc/PID/fd/N), which would go on
        # writing to the old one.
        # Nor a file with other names, or in a directory we may not write.
        if not walk.through_proc and walk.path is not None and info.st_nlink == 1 \
                and _leads_to(walk.path, info) \
                and _may(os.path.dirname(walk.path), os.W_OK | os.X_OK):
            self.path = walk.path
        return True

    def _ours(self, info: os.stat_result, walk: _Walk) -> Optional[int]:
        """The descriptor of ours that the name stands for, to be written
        as it is: standard output or error, whatever the name, or the N of
        /proc/self/fd/N; only one open for writing (read-only, it is no
        way out)."""
        for fd in (1, 2, walk.descriptor):
            if fd is None or fd == self.fd:
                continue
            theirs = _fstat(fd)
            if theirs is not None and _identity(theirs) == _identity(info) and _writable(fd):
                return fd
        return None

    def _not_there(self) -> bool:
        name = self.name
        walk = _Walk(name)
        if walk.path is not None and _on_proc(os.path.dirname(walk.path)):
            # /dev/fd/N of a descriptor that is not open: nothing can be made there.
            raise _cannot_write(name, errno.EBADF if walk.descriptor is not None
                                else errno.ENOENT)
        try:
            link = os.lstat(name)
        except FileNotFoundError:
            _check_new(name, os.path.dirname(name))
            self.kind, self.path = _NEW, name
            return True
        except OSError as e:
            raise Failure("cannot write {}: {}".format(name, reason(e)))
        if not stat.S_ISLNK(link.st_mode):
            return False  # made meanwhile
        if walk.path is None:
            raise _cannot_write(name, errno.ENOENT)
        _check_new(name, os.path.dirname(walk.path))
        self.kind, self.path = _THROUGH_LINK, walk.path
        return True

    def _use_descriptor(self, fd: int) -> None:
        self.close()
        self.descriptor = fd

    def close(self) -> None:
        _close(self.fd)
        self.fd = None

    def write(self, data: Data) -> None:
        try:
            if self.kind == _LATER:
                self._later(data)
            elif self.kind == _DIRECT:
                assert self.fd is not None
                try:
                    _put(self.fd, data)
                except OSError as e:
                    raise Failure("cannot write {}: {}".format(self.name, reason(e)))
            else:
                with _signals.held():
                    if self.kind == _NEW:
                        self._replaced(data)
                    elif self.kind == _THROUGH_LINK:
                        self._through_link(data)
                    elif not (self.path is not None and self._replaced(data)):
                        assert self.fd is not None
                        write_in_place(self.fd, self.name, data)
        finally:
            self.close()

    def _new_mode(self) -> int:
        """The mode a new file beside the target is made with: that of a new
        file, or one that only we may open until it has the old file's."""
        return 0o666 if self.old is None else 0o600

    def _changed(self) -> Failure:
        return Failure("{} changed while the command ran; nothing written".format(self.name))

    def _later(self, data: Data) -> None:
        # A FIFO may wait for its reader: no signal is held. The name may
        # lead elsewhere by now (a link to a key put in its place): only the
        # FIFO seen before the work is written.
        try:
            fd = os.open(self.name, os.O_WRONLY | os.O_NOCTTY | _CLOEXEC)
            try:
                info = os.fstat(fd)
                if not stat.S_ISFIFO(info.st_mode) or _identity(info) != self.fifo:
                    raise self._changed()
                _put(fd, data)
            finally:
                os.close(fd)
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))

    def _through_link(self, data: Data) -> None:
        """A dangling link: the kernel makes the file it points to (as for the
        shell's >), which is then written; taken away again should that fail.
        The link may point elsewhere by now, or its file may have been made
        meanwhile (O_EXCL refuses any link, so it cannot say): only a new
        empty file, where the link pointed before the work, is written."""
        assert self.path is not None
        try:
            os.stat(self.name)
        except FileNotFoundError:
            pass  # still dangling
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))
        else:
            raise self._changed()
        try:
            self.fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_NOCTTY | _CLOEXEC,
                              0o666)
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))
        made = os.fstat(self.fd)
        if not (stat.S_ISREG(made.st_mode) and made.st_size == 0 and made.st_nlink == 1):
            raise self._changed()  # a file that was there: not ours to write
        if not (_leads_to(self.path, made) and _names(self.name, made)):
            self._take_back(made)
            raise self._changed()
        _refuse_inputs("the output " + self.name, made, self.inputs, self.reads_stdin,
                       self.fd)
        try:
            write_in_place(self.fd, self.name, data)
        except Failure:
            self._take_back(made)
            raise

    def _take_back(self, made: os.stat_result) -> None:
        """Removes the file that _through_link made, wherever it went."""
        for path in (self.path, _Walk(self.name).path):
            if path is not None and _leads_to(path, made):
                _remove(path)
                return

    def _replaced(self, data: Data) -> bool:
        """Writes a temporary file and renames it over the target. False,
        for an existing file, when the new one could not be made exactly
        (its owner, group, extended attributes) or put in its place (a full
        disk, a file bind-mounted on its name): then the file itself is
        written, which gives the same result."""
        assert self.path is not None
        fd: Optional[int] = None
        tmp: Optional[str] = None
        try:
            try:
                # A spool made beside the file is that file already.
                named = data.name_beside(self.path) if isinstance(data, Spool) else None
                if named is None:
                    fd, tmp = _new_temp(self.path, self._new_mode())
                else:
                    fd, tmp = named
                if self.old is not None:
                    os.fchown(fd, self.old.st_uid, self.old.st_gid)
                if named is None:
                    _put(fd, data)
                if self.old is not None:
                    # After the data, which would take file capabilities away
                    # again; the mode last, after fchown, which clears the
                    # set-id bits.
                    assert self.fd is not None
                    if not _copy_attributes(self.fd, fd):
                        return False
                    os.fchmod(fd, stat.S_IMODE(self.old.st_mode))
                _fsync(fd)
                os.close(fd)
                fd = None
            except OSError as e:
                if self.old is not None:
                    return False
                raise Failure("cannot write {}: {}".format(self.name, reason(e)))
            _signals.check()  # a signal now leaves the target as it was
            if self.old is not None and not _leads_to(self.path, self.old):
                return False  # moved meanwhile: the file we opened is written
            try:
                os.replace(tmp, self.path)
            except OSError as e:
                if self.old is not None:
                    return False
                raise Failure("cannot write {}: {}".format(self.name, reason(e)))
            tmp = None
            return True
        finally:
            _close(fd)
            _remove(tmp)


def _fsync(fd: int) -> None:
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.EROFS, errno.ENOTSUP, errno.EOPNOTSUPP):
            raise  # a file system that cannot sync has nothing to sync


def _writable(fd: int) -> bool:
    try:
        return (fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE) in (os.O_WRONLY, os.O_RDWR)
    except OSError:
        return False


def _names(name: str, info: os.stat_result) -> bool:
    """Whether `name`, followed as the kernel follows it, is the file `info` describes."""
    try:
        return _identity(os.stat(name)) == _identity(info)
    except OSError:
        return False


def _leads_to(path: str, info: os.stat_result) -> bool:
    """Whether `path`, not followed, is the file `info` describes."""
    try:
        return _identity(os.lstat(path)) == _identity(info)
    except OSError:
        return False


class Output:
    """Where a command's result goes: standard output, a descriptor, or a
    file (see the top of this module). Checked when made, before the work;
    written once, by write(), after it. FILE may not be a file the command
    reads (`inputs`, and standard input when `reads_stdin`), by any name:
    it would destroy it; nor may standard output, whatever `name` says."""

    def __init__(self, name: Optional[str], inputs: Sequence[Optional[str]] = (),
                 reads_stdin: bool = False) -> None:
        self.name = "-" if name is None else name
        self.fd: Optional[int] = None
        self.plan: Optional[_Plan] = None
        if self.name == "-":
            self.fd = 1
            info = _fstat(1)
            if info is not None:  # closed, it fails when written
                _refuse_inputs("standard output", info, inputs, reads_stdin, 1)
            return
        _refuse_trailing_slash(self.name)
        plan = _Plan(self.name, inputs, reads_stdin)
        if plan.descriptor is None:
            self.plan = plan
        else:
            self.fd = plan.descriptor

    def spool(self) -> Spool:
        """Where a batch's output waits until every line has passed: on the
        file system of the file it goes to (beside it), or in TMPDIR."""
        plan = self.plan
        if plan is not None and plan.path is not None and plan.kind in (_NEW, _FILE):
            return Spool([os.path.dirname(plan.path)], plan._new_mode())
        return Spool([])

    def write(self, data: Data) -> None:
        """Writes the result; a spool is closed once written (or not)."""
        try:
            _signals.check()  # a signal whose exception was swallowed: nothing is written
            if self.plan is not None:
                self.plan.write(data)
            else:
                assert self.fd is not None
                _write_descriptor(self.name, self.fd, data)
        finally:
            if isinstance(data, Spool):
                data.close()

    def __del__(self) -> None:
        try:
            if self.plan is not None:
                self.plan.close()
        except Exception:
            pass  # at exit, when the module may be gone: the system closes it


# ------------------------------------------------------------ key pairs


@contextmanager
def _locked(directories: Sequence[str]) -> Iterator[None]:
    """Exclusive locks on the directories that a key pair is written into,
    as the kernel resolves them: two runs that write one pair, by whatever
    names, put their pairs in place one after the other. Taken in one order
    (by device and inode), so that two runs never wait for each other; on
    the directories themselves, so that no lock file is left. Where the file
    system cannot lock one, the pair goes on without it."""
    fds = {}
    try:
        for directory in directories:
            try:
                fd = os.open(directory, os.O_RDONLY | _CLOEXEC)
            except OSError:
                continue
            key = _identity(os.fstat(fd))
            if key in fds:
                os.close(fd)
            else:
                fds[key] = fd
        for key in sorted(fds):
            try:
                fcntl.flock(fds[key], fcntl.LOCK_EX)
            except OSError as e:
                if e.errno not in (errno.EBADF, errno.EOPNOTSUPP, errno.ENOLCK,
                                   errno.EINVAL):
                    raise
        yield
    finally:
        for fd in fds.values():
            _close(fd)  # closing lets the lock go


class PairFile:
    """One file of a key pair: the name the user gave, the file it is
    written to (through a link, with --force), its content and mode."""

    def __init__(self, name: str, target: str, data: bytes, mode: int) -> None:
        self.name, self.target, self.data, self.mode = name, target, data, mode
        self.tmp: Optional[str] = None
        self.aside: Optional[str] = None  # the old file's second name
        self.moved = False  # the old file was renamed aside (no hard links here)
        self.made: Optional[Identity] = None  # the file we made, by identity
        self.placed = False

    def write_temp(self) -> None:
        fd, self.tmp = _new_temp(self.target, self.mode)
        try:
            self.made = _identity(os.fstat(fd))
            _write_all(fd, self.data)
            os.fsync(fd)
        finally:
            os.close(fd)

    def set_aside(self) -> None:
        self.aside, self.moved = _set_aside(self.target)

    def put_in_place(self, replace: bool) -> None:
        assert self.tmp is not None
        if replace:
            os.replace(self.tmp, self.target)
            self.tmp = None
        elif not _link_new(self.tmp, self.target, self.name):
            self.tmp = None  # renamed; a link's first name goes in clean()
        self.placed = True

    def take_back(self) -> Optional[str]:
        """Undoes put_in_place and set_aside, where the file there is still
        the one we put; says what could not be put back."""
        try:
            if not self.placed:
                if self.moved and self.aside is not None:
                    os.rename(self.aside, self.target)  # its only name
                    self.aside = None
                return None
            try:
                ours = _identity(os.lstat(self.target)) == self.made
            except OSError:
                ours = False
            if ours and self.aside is not None:
                os.replace(self.aside, self.target)
                self.aside = None
            elif ours:
                os.unlink(self.target)
        except OSError:
            return ("the old {} could not be put back and is kept as {}"
                    .format(self.name, self.aside))
        return None

    def clean(self, keep_aside: bool = False) -> None:
        _remove(self.tmp)
        if not keep_aside:
            _remove(self.aside)
        self.tmp = self.aside = None


def _set_aside(path: str) -> Tuple[Optional[str], bool]:
    """A second name for the file at `path`, so that it can be put back
    (None when there is no file there), and whether the file had to be
    moved to it."""
    if not os.path.lexists(path):
        return None, False
    directory, base = os.path.split(path)
    while True:
        name = temp_name(directory, base, ".old")
        try:
            os.link(path, name, follow_symlinks=False)
            return name, False
        except FileExistsError:
            continue
        except OSError:
            # No hard links here: move the old file aside instead.
            os.rename(path, name)
            return name, True


def _link_new(tmp: str, path: str, name: str) -> bool:
    """Gives the file `tmp` the name `path`, which must not exist yet: True
    when `tmp` is still a name of it too, False when it was renamed."""
    try:
        # link() refuses an existing name: no window in which a file made
        # meanwhile could be replaced.
        os.link(tmp, path)
        return True
    except FileExistsError:
        raise Failure(EXISTS.format(name, FORCE))
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
            raise
        # A file system without hard links.
        if os.path.lexists(path):
            raise Failure(EXISTS.format(name, FORCE))
        os.rename(tmp, path)
        return False


def write_pair(files: Sequence[PairFile], replace: bool) -> None:
    """Puts every file in place, or none: one unit against failures and
    signals, and, under locks on the directories the files go into, against
    another run writing the same pair. Without `replace`, an existing file is
    never replaced. A failure takes back only what this run put in place, and
    puts the old files back."""
    current: Optional[PairFile] = None
    _signals.check()  # a signal whose exception was swallowed: nothing is written
    with _signals.held(), _locked([os.path.dirname(f.target) for f in files]):
        try:
            for f in files:
                current = f
                f.write_temp()
            if replace:
                for f in files:
                    current = f
                    f.set_aside()
            # One rename (or link) right after the other: the only moment at
            # which a SIGKILL leaves a new file beside an old one.
            for f in files:
                current = f
                f.put_in_place(replace)
            _signals.check()  # a signal now undoes the pair
        except BaseException as e:
            kept = []
            for f in reversed(files):
                text = f.take_back()
                if text:
                    kept.append(text)  # its old file's second name stays: the only copy
                f.clean(keep_aside=bool(text))
            if isinstance(e, OSError) or kept:
                name = current.name if current is not None else "?"
                text = reason(e) if isinstance(e, OSError) else str(e)
                raise Failure("cannot write {}: {}".format(name, "; ".join([text] + kept)))
            raise
        for f in files:
            f.clean()


def _found(name: str, target: str) -> Optional[os.stat_result]:
    """The file at `target`, not followed (None when there is none); a
    Failure for a name the system refuses (too long, a file on the way)."""
    try:
        return os.lstat(target)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Failure("cannot write {}: {}".format(name, reason(e)))


def _forced(name: str) -> Tuple[str, Optional[os.stat_result]]:
    """Where keygen --force writes the file `name`, and the file there (None
    for none), asked of the kernel as for -o: a regular file is opened as
    -o opens it (links followed, permissions and the fs.protected_* rules
    applied), then followed by hand only to find the name to rename to,
    which must lead to the file the kernel opened. Any other file is refused
    as it is, unopened (a FIFO's reader would see an end, a device may act
    on an open)."""
    for _ in range(3):  # the name changes under us: look again
        try:
            there: Optional[os.stat_result] = os.stat(name)
        except FileNotFoundError:
            there = None
        except OSError as e:
            raise Failure("cannot write {}: {}".format(name, reason(e)))
        if there is None:
            return _forced_new(name)
        if not stat.S_ISREG(there.st_mode):
            return os.path.abspath(name), there
        try:
            fd = _open_for_writing(name)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.EISDIR, errno.ENXIO):
                continue  # another file by now
            raise Failure("cannot write {}: {}".format(name, reason(e)))
        try:
            info = os.fstat(fd)
        finally:
            os.close(fd)
        if not stat.S_ISREG(info.st_mode):
            continue
        walk = _Walk(name)
        if walk.path is None or not _leads_to(walk.path, info):
            raise Failure("cannot write {}: it leads to an open file, which has no "
                          "name to replace".format(name))
        return walk.path, info
    raise _cannot_write(name, errno.ENOENT)


def _forced_new(name: str) -> Tuple[str, None]:
    """Where a new file `name` is made: through the links on the way, and
    where a dangling link points, as the shell's > makes it."""
    walk = _Walk(name)
    if walk.path is None:
        if os.path.islink(name):
            raise _cannot_write(name, errno.ENOENT)
        return os.path.abspath(name), None  # a directory on the way is missing: said later
    if _on_proc(os.path.dirname(walk.path)):
        # /dev/fd/N of a descriptor that is not open: nothing can be made there.
        raise _cannot_write(name, errno.EBADF if walk.descriptor is not None
                            else errno.ENOENT)
    return walk.path, None


# A pair file that is there already, and how the caller asks to replace it.
EXISTS = "{} exists; use {} to replace it"
FORCE = "--force"


def pair_targets(names: Sequence[str], replace: bool, force: str = FORCE) -> List[str]:
    """The files that the new files `names` of a key pair are written to,
    all checked before the work, which may take minutes: with `replace`,
    as the kernel opens them for -o (through links), each a name the file
    system takes in a directory the user may write, never a directory,
    nothing but a regular file, not one file twice, and without `replace`
    no existing file (`force` names what replaces it)."""
    for name in names:
        _refuse_trailing_slash(name)
    targets: List[str] = []
    found: List[Optional[os.stat_result]] = []
    for name in names:
        if replace:
            target, info = _forced(name)
        else:
            target = os.path.abspath(name)
            info = _found(name, target)
        targets.append(target)
        found.append(info)
    # Said before "exists", which would send the user to --force in vain.
    for name, info in zip(names, found):
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise Failure("{} is a directory".format(name))
    for name, info in zip(names, found):
        if info is not None and not replace:
            raise Failure(EXISTS.format(name, force))
        if info is not None and not stat.S_ISREG(info.st_mode):
            raise Failure("{} is not a regular file; a key is written only to one"
                          .format(name))
    for name, target in zip(names, targets):
        directory = os.path.dirname(target)
        if not os.path.isdir(directory):
            raise Failure("no such directory: {}".format(os.path.dirname(name) or directory))
        if not _may(directory, os.W_OK | os.X_OK):
            raise _cannot_write(name, errno.EACCES)
        if len(os.fsencode(os.path.basename(target))) > _name_max(directory):
            raise _cannot_write(name, errno.ENAMETOOLONG)
    identities = [None if info is None else _identity(info) for info in found]
    for i in range(len(names)):
        for j in range(i):
            if targets[i] == targets[j] or (identities[i] is not None
                                            and identities[i] == identities[j]):
                raise Failure("{} and {} are one file; a key pair needs two"
                              .format(names[j], names[i]))
    return targets
