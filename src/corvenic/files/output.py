"""Where a command's result goes: standard output, or the output FILE of -o.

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

Links are followed in user space only to find where to rename to, and only
once the kernel's own answer (the inode it opened) agrees. A name opened only
after the work (a FIFO nobody reads yet, a dangling link) must still lead to
the file planned, or nothing is written.
"""
import errno
import fcntl
import os
import stat
from typing import Optional, Sequence

from .. import _signals
from .._errors import Failure
from .descriptors import write_descriptor
from .in_place import copy_attributes, write_in_place
from .paths import Identity, Walk, check_new, close_fd, fstat, fsync, file_identity, leads_to, \
    may, names_file, new_temp, on_proc, open_for_writing, refuse_trailing_slash, remove_file, \
    writable
from .raw import CLOEXEC, cannot_write, reason
from .spool import Data, Spool, put


def _refuse_inputs(output: str, info: os.stat_result, inputs: Sequence[Optional[str]],
                   reads_stdin: bool, fd: Optional[int]) -> None:
    """The output (`info`, on descriptor `fd`; `output` says which) may not
    be a file this command reads, by any name: writing it would destroy what
    is read."""
    if not (stat.S_ISREG(info.st_mode) or stat.S_ISBLK(info.st_mode)):
        return  # a terminal or a pipe may well be both
    if reads_stdin and fd != 0:  # 0: opened where standard input was closed
        std = fstat(0)
        if std is not None and file_identity(std) == file_identity(info):
            raise Failure("{} is standard input, which this command reads; "
                          "choose another output".format(output))
    for given in inputs:
        if given is None:
            continue
        try:
            same = file_identity(os.stat(given)) == file_identity(info)
        except OSError:
            continue
        if same:
            raise Failure("{} is the file {}, which this command reads; "
                          "choose another output".format(output, given))


class Target:
    """An output file as found before the work, written once after it: one
    subclass for each kind of file a name can lead to."""

    def __init__(self, name: str, fd: Optional[int] = None) -> None:
        self.name = name
        self.fd = fd  # the descriptor opened on the name, if one is held

    def spool(self) -> Spool:
        """Where a batch's output waits: in TMPDIR, unless the target can take
        a file made beside it."""
        return Spool([])

    def write(self, data: Data) -> None:
        try:
            self._write(data)
        finally:
            self.close()

    def _write(self, data: Data) -> None:
        raise NotImplementedError

    def close(self) -> None:
        close_fd(self.fd)
        self.fd = None

    def _changed(self) -> Failure:
        return Failure("{} changed while the command ran; nothing written".format(self.name))

    def _failed(self, error: OSError) -> Failure:
        return Failure("cannot write {}: {}".format(self.name, reason(error)))


class Descriptor(Target):
    """One of our own descriptors, whatever the name that led to it (standard
    output or error, /dev/fd/N): written as it is, at its offset, with its
    flags, and never closed here."""

    def __init__(self, name: str, descriptor: int) -> None:
        super().__init__(name)
        self.descriptor = descriptor

    def _write(self, data: Data) -> None:
        write_descriptor(self.name, self.descriptor, data)


class Stream(Target):
    """No regular file (a pipe, a terminal, a device): written on the
    descriptor opened before the work."""

    def _write(self, data: Data) -> None:
        assert self.fd is not None
        try:
            put(self.fd, data)
        except OSError as e:
            raise self._failed(e)


class Fifo(Target):
    """A FIFO nobody reads yet: opening it now would wait for a reader, so it
    is opened by its name once the work is done, and must still be this
    FIFO (the name may lead elsewhere by now: a link to a key put in its
    place). No signal is held while it waits for its reader."""

    def __init__(self, name: str, fifo: Identity) -> None:
        super().__init__(name)
        self.fifo = fifo

    def _write(self, data: Data) -> None:
        try:
            fd = os.open(self.name, os.O_WRONLY | os.O_NOCTTY | CLOEXEC)
            try:
                info = os.fstat(fd)
                if not stat.S_ISFIFO(info.st_mode) or file_identity(info) != self.fifo:
                    raise self._changed()
                put(fd, data)
            finally:
                os.close(fd)
        except OSError as e:
            raise self._failed(e)


class _Replacing(Target):
    """A file written whole beside its name and renamed over it: the file at
    `path` (`old`, as opened), or a new one."""

    def __init__(self, name: str, fd: Optional[int], path: Optional[str],
                 old: Optional[os.stat_result]) -> None:
        super().__init__(name, fd)
        self.path = path  # where the file is renamed to: None, written in place only
        self.old = old

    def spool(self) -> Spool:
        if self.path is None:
            return Spool([])
        return Spool([os.path.dirname(self.path)], self._new_mode())

    def _new_mode(self) -> int:
        """The mode a new file beside the target is made with: that of a new
        file, or one that only we may open until it has the old file's."""
        return 0o666 if self.old is None else 0o600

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
                    fd, tmp = new_temp(self.path, self._new_mode())
                else:
                    fd, tmp = named
                if self.old is not None:
                    os.fchown(fd, self.old.st_uid, self.old.st_gid)
                if named is None:
                    put(fd, data)
                if self.old is not None:
                    # After the data, which would take file capabilities away
                    # again; the mode last, after fchown, which clears the
                    # set-id bits.
                    assert self.fd is not None
                    if not copy_attributes(self.fd, fd):
                        return False
                    os.fchmod(fd, stat.S_IMODE(self.old.st_mode))
                fsync(fd)
                os.close(fd)
                fd = None
            except OSError as e:
                if self.old is not None:
                    return False
                raise self._failed(e)
            _signals.check()  # a signal now leaves the target as it was
            if self.old is not None and not leads_to(self.path, self.old):
                return False  # moved meanwhile: the file we opened is written
            try:
                os.replace(tmp, self.path)
            except OSError as e:
                if self.old is not None:
                    return False
                raise self._failed(e)
            tmp = None
            return True
        finally:
            close_fd(fd)
            remove_file(tmp)


class NewFile(_Replacing):
    """No file there: made beside the name and renamed to it."""

    def __init__(self, name: str) -> None:
        super().__init__(name, None, name, None)

    def _write(self, data: Data) -> None:
        with _signals.held():
            self._replaced(data)


class RegularFile(_Replacing):
    """A regular file: replaced where the name plainly leads to it (`path`),
    else, or where the new one cannot be made exactly, written in place."""

    def _write(self, data: Data) -> None:
        with _signals.held():
            if not (self.path is not None and self._replaced(data)):
                assert self.fd is not None
                write_in_place(self.fd, self.name, data)


class ThroughLink(Target):
    """A dangling link: the kernel makes the file it points to (as for the
    shell's >), which is then written; taken away again should that fail.
    The link may point elsewhere by now, or its file may have been made
    meanwhile (O_EXCL refuses any link, so it cannot say): only a new empty
    file, where the link pointed before the work (`path`), is written."""

    def __init__(self, name: str, path: str, inputs: Sequence[Optional[str]],
                 reads_stdin: bool) -> None:
        super().__init__(name)
        self.path = path
        self.inputs, self.reads_stdin = inputs, reads_stdin

    def _write(self, data: Data) -> None:
        with _signals.held():
            self._through_link(data)

    def _through_link(self, data: Data) -> None:
        try:
            os.stat(self.name)
        except FileNotFoundError:
            pass  # still dangling
        except OSError as e:
            raise self._failed(e)
        else:
            raise self._changed()
        try:
            self.fd = os.open(self.name, os.O_WRONLY | os.O_CREAT | os.O_NOCTTY | CLOEXEC,
                              0o666)
        except OSError as e:
            raise self._failed(e)
        made = os.fstat(self.fd)
        if not (stat.S_ISREG(made.st_mode) and made.st_size == 0 and made.st_nlink == 1):
            raise self._changed()  # a file that was there: not ours to write
        if not (leads_to(self.path, made) and names_file(self.name, made)):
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
        for path in (self.path, Walk(self.name).path):
            if path is not None and leads_to(path, made):
                remove_file(path)
                return


def open_target(name: str, inputs: Sequence[Optional[str]], reads_stdin: bool) -> Target:
    """The target an output name leads to, found before the work: the name
    is opened as the kernel resolves it (write-only, never truncated), and
    what it opened decides."""
    for _ in range(3):  # the name changes under us: look again
        target = _opened(name, inputs, reads_stdin)
        if target is not None:
            return target
    raise cannot_write(name, errno.ENOENT)


def _opened(name: str, inputs: Sequence[Optional[str]], reads_stdin: bool) -> Optional[Target]:
    try:
        fd = open_for_writing(name)
    except OSError as e:
        if e.errno == errno.ENOENT:
            return _not_there(name, inputs, reads_stdin)
        if e.errno == errno.EISDIR:
            raise Failure("{} is a directory".format(name))
        if e.errno == errno.ENXIO:
            try:
                info: Optional[os.stat_result] = os.stat(name)
            except OSError:
                info = None
            if info is not None and stat.S_ISFIFO(info.st_mode):
                return Fifo(name, file_identity(info))
            # A socket cannot be opened by name, not even as
            # /proc/self/fd/N: standard output under systemd or inetd.
            ours = None if info is None else _ours(info, Walk(name), None)
            if ours is not None:
                return Descriptor(name, ours)
        raise Failure("cannot write {}: {}".format(name, reason(e)))
    try:
        info = os.fstat(fd)
        _refuse_inputs("the output " + name, info, inputs, reads_stdin, fd)
        walk = Walk(name)
        ours = _ours(info, walk, fd)
    except BaseException:
        close_fd(fd)
        raise
    if ours is not None:
        close_fd(fd)
        return Descriptor(name, ours)
    if not stat.S_ISREG(info.st_mode):
        try:  # blocking again, as the shell would have opened it
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
            fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
        except OSError:
            pass
        return Stream(name, fd)
    # Replaced only where the name plainly leads to this file: never an
    # open file of another process (/proc/PID/fd/N), which would go on
    # writing to the old one.
    # Nor a file with other names, or in a directory we may not write.
    path = None
    if not walk.through_proc and walk.path is not None and info.st_nlink == 1 \
            and leads_to(walk.path, info) \
            and may(os.path.dirname(walk.path), os.W_OK | os.X_OK):
        path = walk.path
    return RegularFile(name, fd, path, info)


def _ours(info: os.stat_result, walk: Walk, opened: Optional[int]) -> Optional[int]:
    """The descriptor of ours that the name stands for, to be written as it
    is: standard output or error, whatever the name, or the N of
    /proc/self/fd/N; only one open for writing (read-only, it is no way
    out). `opened` is the descriptor just opened on the name."""
    for fd in (1, 2, walk.descriptor):
        if fd is None or fd == opened:
            continue
        theirs = fstat(fd)
        if theirs is not None and file_identity(theirs) == file_identity(info) and writable(fd):
            return fd
    return None


def _not_there(name: str, inputs: Sequence[Optional[str]],
               reads_stdin: bool) -> Optional[Target]:
    walk = Walk(name)
    if walk.path is not None and on_proc(os.path.dirname(walk.path)):
        # /dev/fd/N of a descriptor that is not open: nothing can be made there.
        raise cannot_write(name, errno.EBADF if walk.descriptor is not None
                            else errno.ENOENT)
    try:
        link = os.lstat(name)
    except FileNotFoundError:
        check_new(name, os.path.dirname(name))
        return NewFile(name)
    except OSError as e:
        raise Failure("cannot write {}: {}".format(name, reason(e)))
    if not stat.S_ISLNK(link.st_mode):
        return None  # made meanwhile
    if walk.path is None:
        raise cannot_write(name, errno.ENOENT)
    check_new(name, os.path.dirname(walk.path))
    return ThroughLink(name, walk.path, inputs, reads_stdin)


class Output:
    """Where a command's result goes: standard output, a descriptor, or a
    file (see the top of this module). Checked when made, before the work;
    written once, by write(), after it. FILE may not be a file the command
    reads (`inputs`, and standard input when `reads_stdin`), by any name:
    it would destroy it; nor may standard output, whatever `name` says."""

    def __init__(self, name: Optional[str], inputs: Sequence[Optional[str]] = (),
                 reads_stdin: bool = False) -> None:
        self.name = "-" if name is None else name
        self.target: Optional[Target] = None
        if self.name == "-":
            info = fstat(1)
            if info is not None:  # closed, it fails when written
                _refuse_inputs("standard output", info, inputs, reads_stdin, 1)
            self.target = Descriptor(self.name, 1)
            return
        refuse_trailing_slash(self.name)
        self.target = open_target(self.name, inputs, reads_stdin)

    def spool(self) -> Spool:
        """Where a batch's output waits until every line has passed: on the
        file system of the file it goes to (beside it), or in TMPDIR."""
        assert self.target is not None
        return self.target.spool()

    def write(self, data: Data) -> None:
        """Writes the result; a spool is closed once written (or not)."""
        try:
            _signals.check()  # a signal whose exception was swallowed: nothing is written
            assert self.target is not None
            self.target.write(data)
        finally:
            if isinstance(data, Spool):
                data.close()

    def __del__(self) -> None:
        try:
            if self.target is not None:
                self.target.close()
        except Exception:
            pass  # at exit, when the module may be gone: the system closes it
