"""Files for the corvenic command: bounded reads, and writes that happen only
once the work has succeeded, the way a careful editor saves a file.

Nothing is created before the result is known. A result then goes to its
target in one of three ways:

- a descriptor: "-", /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N are
  written on the descriptor itself (at its offset, with its flags), as the
  shell does, never by opening the file behind it anew;
- replaced: a new file, or a regular file with one link whose owner and group
  can be kept, is written whole to a temporary file beside it, with its mode,
  owner and group, and renamed over it;
- in place: anything else (another link of the file, a FIFO, a device, a
  file whose owner we cannot give a new file, a directory we cannot write)
  is written into the file that is there.

A file the user may not write is refused before any work is done. Symbolic
links are followed, as by the shell's > (the link stays a link).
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
from typing import IO, Iterator, List, Optional, Sequence, Tuple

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


def _silence_stdout() -> None:
    """After a failed write, points file descriptor 1 at /dev/null, so that the
    interpreter's own flush at exit fails no more (it would print a traceback)."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)
    except OSError:
        pass


def write_stdout(data: bytes) -> None:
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
            out.write(data)
            out.flush()
        else:
            _write_all(fd, data)
    except BrokenPipeError:
        _silence_stdout()
        raise
    except (OSError, ValueError) as e:
        _silence_stdout()
        text = reason(e) if isinstance(e, OSError) else "it is closed"
        raise Failure("cannot write standard output: {}".format(text))


_NAMED_DESCRIPTORS = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}
_DESCRIPTOR_NAME = re.compile(r"/(?:dev|proc/(?:self|thread-self|(\d+)))/fd/(\d+)")


def descriptor(name: str) -> Optional[int]:
    """The descriptor that a name stands for, as the shell reads it; None for
    the name of a file."""
    if name == "-":
        return 1
    if not name.startswith("/"):
        return None
    path = os.path.normpath(name)
    if path in _NAMED_DESCRIPTORS:
        return _NAMED_DESCRIPTORS[path]
    match = _DESCRIPTOR_NAME.fullmatch(path)
    if match is None or (match.group(1) is not None and int(match.group(1)) != os.getpid()):
        return None
    return int(match.group(2))


def _write_descriptor(name: str, fd: int, data: bytes) -> None:
    if fd == 1:
        write_stdout(data)
        return
    if fd == 2 and sys.stderr is not None:
        try:
            sys.stderr.flush()  # what was said before comes first
        except (OSError, ValueError):
            pass
    try:
        _write_all(fd, data)
    except OSError as e:
        raise Failure("cannot write {}: {}".format(name, reason(e)))


# ------------------------------------------------------------ files


def _may(path: str, mode: int) -> bool:
    if os.access in os.supports_effective_ids:
        return os.access(path, mode, effective_ids=True)
    return os.access(path, mode)


def _name_max(directory: str) -> int:
    try:
        return os.pathconf(directory, "PC_NAME_MAX")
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


def _same(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _refuse_trailing_slash(name: str) -> None:
    """'FILE/' names a directory, as for the shell: never a file FILE."""
    if name.endswith("/"):
        try:
            is_dir = stat.S_ISDIR(os.stat(name.rstrip("/") or "/").st_mode)
        except OSError:
            is_dir = True
        raise _cannot_write(name, errno.EISDIR if is_dir else errno.ENOTDIR)


class _Plan:
    """What writing a result to a file will do, decided before the work."""

    def __init__(self, name: str) -> None:
        self.name = name
        _refuse_trailing_slash(name)
        # Through symbolic links, as the shell's > goes.
        self.target = os.path.realpath(name)
        self.directory = os.path.dirname(self.target)
        try:
            self.old: Optional[os.stat_result] = os.stat(self.target)
        except FileNotFoundError:
            self.old = None
        except OSError as e:
            raise Failure("cannot write {}: {}".format(name, reason(e)))
        writable_directory = _may(self.directory, os.W_OK | os.X_OK)
        if self.old is None:
            if not os.path.isdir(self.directory):
                raise _cannot_write(name, errno.ENOENT)
            if not writable_directory:
                raise _cannot_write(name, errno.EACCES)
            self.replace = True
            return
        if stat.S_ISDIR(self.old.st_mode):
            raise Failure("{} is a directory".format(name))
        if not _may(self.target, os.W_OK):
            raise _cannot_write(name, errno.EACCES)
        self.replace = (stat.S_ISREG(self.old.st_mode) and self.old.st_nlink == 1
                        and writable_directory)

    def write(self, data: bytes) -> None:
        if self.old is not None and not stat.S_ISREG(self.old.st_mode):
            # A FIFO or a device may wait for its reader: no signal is held.
            self._in_place(data)
            return
        with _signals.held():
            if not (self.replace and self._replaced(data)):
                self._in_place(data)

    def _replaced(self, data: bytes) -> bool:
        """Writes a temporary file and renames it over the target; False
        when the new file could not have the old one's owner and group."""
        fd: Optional[int] = None
        tmp: Optional[str] = None
        try:
            fd, tmp = _new_temp(self.target, 0o666 if self.old is None else 0o600)
            if self.old is not None:
                try:
                    os.fchown(fd, self.old.st_uid, self.old.st_gid)
                except OSError:
                    return False  # then the file is written in place, and keeps them
                # After fchown, which clears the set-id bits.
                os.fchmod(fd, stat.S_IMODE(self.old.st_mode))
            _write_all(fd, data)
            os.fsync(fd)
            os.close(fd)
            fd = None
            _signals.check()  # a signal now leaves the target as it was
            os.replace(tmp, self.target)
            tmp = None
            return True
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))
        finally:
            _close(fd)
            _remove(tmp)

    def _in_place(self, data: bytes) -> None:
        try:
            # No O_TRUNC: the old content is overwritten, then cut to length,
            # so a full disk fails before the file loses what it had.
            fd = os.open(self.target, os.O_WRONLY | os.O_CREAT | os.O_NOCTTY | _CLOEXEC,
                         0o666)
            try:
                _write_all(fd, data)
                if stat.S_ISREG(os.fstat(fd).st_mode):
                    os.ftruncate(fd, len(data))
            finally:
                os.close(fd)
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))


class Output:
    """Where a command's result goes: standard output, a descriptor, or a
    file (see the top of this module). Checked when made, before the work;
    written once, by write(), after it. FILE may not be one of `inputs` (the
    key file, the input), which it would destroy."""

    def __init__(self, name: Optional[str], inputs: Sequence[Optional[str]] = ()) -> None:
        self.name = "-" if name is None else name
        self.fd = descriptor(self.name)
        self.plan: Optional[_Plan] = None
        if self.fd is not None:
            if self.fd != 1:  # standard output says itself when it is closed
                try:
                    os.fstat(self.fd)
                except OSError as e:
                    raise Failure("cannot write {}: {}".format(self.name, reason(e)))
            return
        for given in inputs:
            if given is not None and given != "-" and _same(self.name, given):
                raise Failure("the output {} is the file {}, which this command reads; "
                              "choose another output".format(self.name, given))
        self.plan = _Plan(self.name)

    def write(self, data: bytes) -> None:
        _signals.check()  # a signal whose exception was swallowed: nothing is written
        if self.plan is not None:
            self.plan.write(data)
        else:
            assert self.fd is not None
            _write_descriptor(self.name, self.fd, data)


# ------------------------------------------------------------ key pairs


@contextmanager
def _locked(directory: str) -> Iterator[None]:
    """An exclusive lock on `directory` for writing a key pair into it: two
    runs put their pairs in place one after the other. The lock is on the
    directory itself, so it leaves no file behind; where the file system
    cannot lock one, the pair goes on without it."""
    try:
        fd: Optional[int] = os.open(directory, os.O_RDONLY | _CLOEXEC)
    except OSError:
        fd = None
    try:
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError as e:
                if e.errno not in (errno.EBADF, errno.EOPNOTSUPP, errno.ENOLCK,
                                   errno.EINVAL):
                    raise
        yield
    finally:
        _close(fd)  # closing lets the lock go


class PairFile:
    """One file of a key pair: the name the user gave, the file it is
    written to (through a link, with --force), its content and mode."""

    def __init__(self, name: str, target: str, data: bytes, mode: int) -> None:
        self.name, self.target, self.data, self.mode = name, target, data, mode
        self.tmp: Optional[str] = None
        self.aside: Optional[str] = None  # the old file's second name
        self.made: Optional[Tuple[int, int]] = None  # the file we made, by identity
        self.placed = False

    def write_temp(self) -> None:
        fd, self.tmp = _new_temp(self.target, self.mode)
        try:
            info = os.fstat(fd)
            self.made = (info.st_dev, info.st_ino)
            _write_all(fd, self.data)
            os.fsync(fd)
        finally:
            os.close(fd)

    def put_in_place(self, replace: bool) -> None:
        assert self.tmp is not None
        if replace:
            self.aside = _set_aside(self.target)
            os.replace(self.tmp, self.target)
        else:
            _link_new(self.tmp, self.target, self.name)
        self.tmp = None
        self.placed = True

    def take_back(self) -> Optional[str]:
        """Undoes put_in_place, if the file there is still the one we put;
        says what could not be put back."""
        if not self.placed:
            return None
        try:
            info = os.lstat(self.target)
            ours = (info.st_dev, info.st_ino) == self.made
        except OSError:
            ours = False
        try:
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


def _set_aside(path: str) -> Optional[str]:
    """A second name for the file at `path`, so that it can be put back;
    None when there is no file there."""
    if not os.path.lexists(path):
        return None
    directory, base = os.path.split(path)
    while True:
        name = temp_name(directory, base, ".old")
        try:
            os.link(path, name, follow_symlinks=False)
            return name
        except FileExistsError:
            continue
        except OSError:
            # No hard links here: move the old file aside instead.
            os.rename(path, name)
            return name


def _link_new(tmp: str, path: str, name: str) -> None:
    """Gives the file `tmp` the name `path`, which must not exist yet."""
    try:
        # link() refuses an existing name: no window in which a file made
        # meanwhile could be replaced.
        os.link(tmp, path)
    except FileExistsError:
        raise Failure("{} exists; use --force to replace it".format(name))
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
            raise
        # A file system without hard links.
        if os.path.lexists(path):
            raise Failure("{} exists; use --force to replace it".format(name))
        os.rename(tmp, path)
        return
    os.unlink(tmp)


def write_pair(files: Sequence[PairFile], replace: bool, lock: str) -> None:
    """Puts every file in place, or none: one unit against failures and
    signals, and, under a lock on the directory `lock`, against another run
    writing the same pair. Without `replace`, an existing file is never
    replaced. A failure takes back only what this run put in place, and
    puts the old files back."""
    current: Optional[PairFile] = None
    _signals.check()  # a signal whose exception was swallowed: nothing is written
    with _signals.held(), _locked(lock):
        try:
            for f in files:
                current = f
                f.write_temp()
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


def pair_targets(names: Sequence[str], replace: bool) -> List[str]:
    """The files that the new files `names` of a key pair are written to,
    checked before the work: through links when `replace` (as -o goes), never
    onto a directory, nor over an existing file without `replace`."""
    targets = []
    for name in names:
        _refuse_trailing_slash(name)
        targets.append(os.path.realpath(name) if replace else os.path.abspath(name))
    # Said before "exists", which would send the user to --force in vain.
    for name, target in zip(names, targets):
        if os.path.isdir(target):
            raise Failure("{} is a directory".format(name))
    for name, target in zip(names, targets):
        if not replace and os.path.lexists(target):
            raise Failure("{} exists; use --force to replace it".format(name))
        directory = os.path.dirname(target)
        if not os.path.isdir(directory):
            raise Failure("no such directory: {}".format(os.path.dirname(name) or directory))
        if not _may(directory, os.W_OK | os.X_OK):
            raise _cannot_write(name, errno.EACCES)
    return targets
