"""A key pair's two files, written both or neither, under a lock of their
directories, replacing old ones only when asked."""
import errno
import fcntl
import os
import stat
from contextlib import contextmanager
from typing import Iterator, List, Optional, Sequence, Tuple

from .. import _signals
from .._errors import Failure
from .paths import Identity, Walk, close_fd, file_identity, leads_to, may, name_max, new_temp, \
    on_proc, open_for_writing, refuse_trailing_slash, remove_file, temp_name
from .raw import CLOEXEC, cannot_write, write_all, reason


# A pair file that is there already, and how the caller asks to replace it.
EXISTS = "{} exists; use {} to replace it"
FORCE = "--force"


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
                fd = os.open(directory, os.O_RDONLY | CLOEXEC)
            except OSError:
                continue
            key = file_identity(os.fstat(fd))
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
            close_fd(fd)  # closing lets the lock go


class PairFile:
    """One file of a key pair: the name the user gave, the file it is
    written to (through a link, with --force), its content and mode; `force`
    names what replaces an existing file, for the refusal of one made
    meanwhile."""

    def __init__(self, name: str, target: str, data: bytes, mode: int,
                 force: str = FORCE) -> None:
        self.name, self.target, self.data, self.mode = name, target, data, mode
        self.force = force
        self.tmp: Optional[str] = None
        self.aside: Optional[str] = None  # the old file's second name
        self.moved = False  # the old file was renamed aside (no hard links here)
        self.made: Optional[Identity] = None  # the file we made, by identity
        self.placed = False

    def write_temp(self) -> None:
        fd, self.tmp = new_temp(self.target, self.mode)
        try:
            self.made = file_identity(os.fstat(fd))
            write_all(fd, self.data)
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
        elif not _link_new(self.tmp, self.target, self.name, self.force):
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
                ours = file_identity(os.lstat(self.target)) == self.made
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
        remove_file(self.tmp)
        if not keep_aside:
            remove_file(self.aside)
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


def _link_new(tmp: str, path: str, name: str, force: str) -> bool:
    """Gives the file `tmp` the name `path`, which must not exist yet: True
    when `tmp` is still a name of it too, False when it was renamed."""
    try:
        # link() refuses an existing name: no window in which a file made
        # meanwhile could be replaced.
        os.link(tmp, path)
        return True
    except FileExistsError:
        raise Failure(EXISTS.format(name, force))
    except OSError as e:
        if e.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
            raise
        # A file system without hard links.
        if os.path.lexists(path):
            raise Failure(EXISTS.format(name, force))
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
            fd = open_for_writing(name)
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
        walk = Walk(name)
        if walk.path is None or not leads_to(walk.path, info):
            raise Failure("cannot write {}: it leads to an open file, which has no "
                          "name to replace".format(name))
        return walk.path, info
    raise cannot_write(name, errno.ENOENT)


def _forced_new(name: str) -> Tuple[str, None]:
    """Where a new file `name` is made: through the links on the way, and
    where a dangling link points, as the shell's > makes it."""
    walk = Walk(name)
    if walk.path is None:
        if os.path.islink(name):
            raise cannot_write(name, errno.ENOENT)
        return os.path.abspath(name), None  # a directory on the way is missing: said later
    if on_proc(os.path.dirname(walk.path)):
        # /dev/fd/N of a descriptor that is not open: nothing can be made there.
        raise cannot_write(name, errno.EBADF if walk.descriptor is not None
                            else errno.ENOENT)
    return walk.path, None


def pair_targets(names: Sequence[str], replace: bool, force: str = FORCE) -> List[str]:
    """The files that the new files `names` of a key pair are written to,
    all checked before the work, which may take minutes: with `replace`,
    as the kernel opens them for -o (through links), each a name the file
    system takes in a directory the user may write, never a directory,
    nothing but a regular file, not one file twice, and without `replace`
    no existing file (`force` names what replaces it)."""
    for name in names:
        refuse_trailing_slash(name)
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
        if not may(directory, os.W_OK | os.X_OK):
            raise cannot_write(name, errno.EACCES)
        if len(os.fsencode(os.path.basename(target))) > name_max(directory):
            raise cannot_write(name, errno.ENAMETOOLONG)
    identities = [None if info is None else file_identity(info) for info in found]
    for i in range(len(names)):
        for j in range(i):
            if targets[i] == targets[j] or (identities[i] is not None
                                            and identities[i] == identities[j]):
                raise Failure("{} and {} are one file; a key pair needs two"
                              .format(names[j], names[i]))
    return targets
