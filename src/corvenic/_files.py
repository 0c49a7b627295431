"""Files for the corvenic command: bounded reads, and writes that appear whole or not at all.

A result is written to a temporary file beside its target and renamed over it
only once everything has succeeded, so a failed run leaves no file, no empty
file and no half-written one, and an existing file stays as it was.
"""
import binascii
import errno
import os
import stat
import sys
from typing import List, Optional, Sequence, Tuple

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
        out.write(data)
        out.flush()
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

    def __init__(self, path: str, mode: int) -> None:
        self.path = path
        self.tmp: Optional[str] = None
        try:
            if stat.S_ISDIR(os.lstat(path).st_mode):
                raise Failure("{} is a directory".format(path))
        except FileNotFoundError:
            pass
        except OSError as e:
            raise Failure("cannot write {}: {}".format(path, reason(e)))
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
                raise Failure("cannot write {}: {}".format(path, reason(e)))
        self.tmp = name

    def write(self, data: bytes) -> None:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(self.fd, view):]
            os.fsync(self.fd)
        except OSError as e:
            raise Failure("cannot write {}: {}".format(self.path, reason(e)))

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
            raise Failure("cannot write {}: {}".format(self.path, reason(e)))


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
    except BaseException as e:
        for f, old in reversed(handled):
            try:
                if old is not None:
                    os.replace(old, f.path)
                elif f.tmp is None:
                    os.unlink(f.path)
            except OSError:
                pass
        for f in files:
            f.discard()
        if isinstance(e, OSError):
            name = current.path if current is not None else "?"
            raise Failure("cannot write {}: {}".format(name, reason(e)))
        raise
    finally:
        for _, old in handled:
            if old is not None:
                try:
                    os.unlink(old)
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
    temporary file that is renamed only on success."""

    def __init__(self, path: Optional[str]) -> None:
        self.file: Optional[NewFile] = None
        if path is not None and path != "-":
            self.file = NewFile(path, 0o666)

    def commit(self, data: bytes) -> None:
        if self.file is None:
            write_stdout(data)
            return
        self.file.write(data)
        commit_together([self.file], replace=True)

    def discard(self) -> None:
        if self.file is not None:
            self.file.discard()
