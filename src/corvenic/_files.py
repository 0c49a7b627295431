"""Files for the corvenic command: bounded reads, and writes that appear whole or not at all.

A result is written to a temporary file beside its target and renamed over it
only once everything has succeeded, so a failed run leaves no file, no empty
file and no half-written one, and an existing file stays as it was.
"""
import binascii
import errno
import os
import select
import stat
import sys
from typing import IO, Iterator, List, Optional, Sequence, Tuple

# No key file or passphrase file is anywhere near this large; a bigger one is a
# mistake (a device, a log), and reading it whole would only waste memory.
KEY_FILE_LIMIT = 1 << 20
KEY_FILE_LIMIT_TEXT = "1 MiB"

# Marks our temporary files, so that a person who finds one left by a killed
# run knows where it came from.
TEMP_PREFIX = ".corvenic-"


class Failure(Exception):
    """A refusal that the user sees as one line: 'corvenic: error: <message>'."""


def reason(error: OSError) -> str:
    return error.strerror or str(error)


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
        raise Failure("{} {} is larger than {}, more than it can hold".format(
            what, path, limit_text or "{} octets".format(limit)))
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


class NewFile:
    """A file about to be written at `path`: a temporary file beside it now,
    renamed to `path` by commit(). Made up front, so that a target that cannot
    be written fails before any work is done; errors name `path`, never the
    temporary name."""

    def __init__(self, path: str, mode: int, name: Optional[str] = None) -> None:
        self.path = path
        # What messages call it: the name the user gave (a link to `path`).
        self.name = path if name is None else name
        self.tmp: Optional[str] = None
        try:
            if stat.S_ISDIR(os.lstat(path).st_mode):
                raise Failure("{} is a directory".format(self.name))
        except FileNotFoundError:
            pass
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))
        directory = os.path.dirname(os.path.abspath(path))
        base = os.path.basename(path)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        while True:
            name = os.path.join(directory, "{}{}.{}.tmp".format(
                TEMP_PREFIX, base, binascii.hexlify(os.urandom(4)).decode()))
            try:
                # The mode goes through the umask, as for any new file; the
                # private key's 0600 holds from the first moment.
                self.fd = os.open(name, flags, mode)
                break
            except FileExistsError:
                continue
            except OSError as e:
                raise Failure("cannot write {}: {}".format(self.name, reason(e)))
        self.tmp = name

    def write(self, data: bytes) -> None:
        try:
            _write_all(self.fd, data)
            os.fsync(self.fd)
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))

    def discard(self) -> None:
        """Removes the temporary file, if it is still there; never fails."""
        if self.tmp is None:
            return
        try:
            os.close(self.fd)
        except OSError:
            pass
        try:
            os.unlink(self.tmp)
        except OSError:
            pass
        self.tmp = None

    def _close(self) -> None:
        try:
            os.close(self.fd)
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.name, reason(e)))


def _set_aside(path: str) -> Optional[str]:
    """A second name for the file at `path`, so that it can be put back;
    None when there is no file there."""
    if not os.path.lexists(path):
        return None
    directory = os.path.dirname(os.path.abspath(path))
    name = os.path.join(directory, "{}{}.{}.old".format(
        TEMP_PREFIX, os.path.basename(path), binascii.hexlify(os.urandom(4)).decode()))
    try:
        os.link(path, name, follow_symlinks=False)
    except OSError:
        # No hard links here: move the old file aside instead.
        os.rename(path, name)
    return name


def commit_together(files: Sequence[NewFile], replace: bool) -> None:
    """Renames every file's temporary file to its path, or none of them: on a
    failure the files already put in place are taken back and the old ones
    restored. Without `replace`, an existing file is never replaced."""
    # (file, its old file set aside or None), in the order they were handled
    handled: List[Tuple[NewFile, Optional[str]]] = []
    current: Optional[NewFile] = None
    done = False
    try:
        for f in files:
            current = f
            f._close()
            assert f.tmp is not None
            if replace:
                handled.append((f, _set_aside(f.path)))
                os.replace(f.tmp, f.path)
            else:
                _link_new(f.tmp, f.path)
                handled.append((f, None))
            f.tmp = None
        done = True
    except BaseException as e:
        # Old files that could not be put back keep their second name: it is
        # then the only copy, and the message says where it is.
        kept = []
        for f, old in reversed(handled):
            try:
                if old is not None and _same(old, f.path):
                    # Still in place (set aside as a second link): rename()
                    # between two links of one file does nothing, so unlink.
                    _remove(old)
                elif old is not None:
                    os.replace(old, f.path)
                elif f.tmp is None:
                    os.unlink(f.path)
            except OSError:
                if old is not None:
                    kept.append("the old {} could not be put back and is kept as {}"
                                .format(f.name, old))
        for f in files:
            f.discard()
        if isinstance(e, OSError) or kept:
            name = current.name if current is not None else "?"
            text = reason(e) if isinstance(e, OSError) else str(e)
            raise Failure("cannot write {}: {}".format(name, "; ".join([text] + kept)))
        raise
    finally:
        if done:
            for _, old in handled:
                if old is not None:
                    _remove(old)


def _same(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def _link_new(tmp: str, path: str) -> None:
    """Gives the file `tmp` the name `path`, which must not exist yet."""
    try:
        # link() refuses an existing name: no window in which a file made
        # meanwhile could be replaced.
        os.link(tmp, path)
    except FileExistsError:
        raise Failure("{} exists; use --force to replace it".format(path))
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
            raise
        # A file system without hard links.
        if os.path.lexists(path):
            raise Failure("{} exists; use --force to replace it".format(path))
        os.rename(tmp, path)
        return
    os.unlink(tmp)


class Output:
    """Where a command's result goes: standard output, or FILE through a
    temporary file that is renamed only on success.

    A FILE that is a symbolic link is written where the link points (the link
    stays), as a shell's > would. A FILE that exists and is no regular file (a
    FIFO, a device, a socket) is written directly, once the work is done: a
    rename would put a regular file in its place. FILE may not be one of
    `inputs` (the key file, the input), which it would destroy."""

    def __init__(self, path: Optional[str], inputs: Sequence[Optional[str]] = ()) -> None:
        self.file: Optional[NewFile] = None
        self.direct: Optional[str] = None
        if path is None or path == "-":
            return
        for given in inputs:
            if given is None or given == "-":
                continue
            if _same(path, given):
                raise Failure("the output {} is the file {}, which this command reads; "
                              "choose another output".format(path, given))
        self.path = path
        target = os.path.realpath(path)
        try:
            info = os.stat(target)
        except FileNotFoundError:
            info = None
        except OSError as e:
            raise Failure("cannot write {}: {}".format(path, reason(e)))
        if info is not None and not stat.S_ISREG(info.st_mode) \
                and not stat.S_ISDIR(info.st_mode):
            if not os.access(target, os.W_OK):
                raise Failure("cannot write {}: {}".format(path, os.strerror(errno.EACCES)))
            self.direct = target
            return
        self.file = NewFile(target, 0o666, name=path)

    def commit(self, data: bytes) -> None:
        if self.direct is not None:
            try:
                # No O_CREAT: the special file must still be there.
                fd = os.open(self.direct, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
                try:
                    _write_all(fd, data)
                finally:
                    os.close(fd)
            except OSError as e:
                raise Failure("cannot write {}: {}".format(self.path, reason(e)))
            return
        if self.file is None:
            write_stdout(data)
            return
        self.file.write(data)
        commit_together([self.file], replace=True)

    def discard(self) -> None:
        if self.file is not None:
            self.file.discard()
