"""Where a name leads: the identity (device, inode) of a file, links
followed as the kernel follows them, /proc's descriptor folders, and
temporary names beside a file."""
import binascii
import errno
import fcntl
import os
import re
import stat
from typing import FrozenSet, Optional, Set, Tuple

from .raw import CLOEXEC, cannot_write


# Marks our temporary files, so that a person who finds one left by a killed
# run (SIGKILL) knows where it came from.
TEMP_PREFIX = ".corvenic-"
_TAG_OCTETS = 4  # random octets in a temporary name, as hex

Identity = Tuple[int, int]


def file_identity(info: os.stat_result) -> Identity:
    return info.st_dev, info.st_ino


def fstat(fd: int) -> Optional[os.stat_result]:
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


def on_proc(path: str) -> bool:
    try:
        return os.stat(path).st_dev in _proc_devices()
    except OSError:
        return False


def _own_descriptor_folders() -> Set[Identity]:
    folders = set()
    for folder in ("/proc/self/fd", "/proc/thread-self/fd"):
        try:
            folders.add(file_identity(os.stat(folder)))
        except OSError:
            pass
    return folders


_MAX_LINKS = 40  # as the kernel follows
_NUMBER = re.compile(r"[0-9]+")


class Walk:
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
                if file_identity(os.stat(folder)) in own:
                    self.descriptor = int(part)
            except OSError:
                pass




def may(path: str, mode: int) -> bool:
    if os.access in os.supports_effective_ids:
        return os.access(path, mode, effective_ids=True)
    return os.access(path, mode)


def name_max(directory: str) -> int:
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
    room = max(0, name_max(directory) - len(prefix) - len(tail))
    return os.path.join(directory, os.fsdecode(prefix + os.fsencode(base)[:room] + tail))


def new_temp(target: str, mode: int) -> Tuple[int, str]:
    """A new file beside `target`: its descriptor and name."""
    directory, base = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | CLOEXEC
    while True:
        name = temp_name(directory, base, ".tmp")
        try:
            return os.open(name, flags, mode), name
        except FileExistsError:
            continue


def remove_file(path: Optional[str]) -> None:
    if path is None:
        return
    try:
        os.unlink(path)
    except OSError:
        pass


def close_fd(fd: Optional[int]) -> None:
    if fd is None:
        return
    try:
        os.close(fd)
    except OSError:
        pass


def refuse_trailing_slash(name: str) -> None:
    """'FILE/' names a directory, as for the shell: never a file FILE."""
    if name.endswith("/"):
        try:
            is_dir = stat.S_ISDIR(os.stat(name.rstrip("/") or "/").st_mode)
        except OSError:
            is_dir = True
        raise cannot_write(name, errno.EISDIR if is_dir else errno.ENOTDIR)


def check_new(name: str, directory: str) -> None:
    """That a file `name` can be made in `directory`."""
    if not os.path.isdir(directory or "."):
        raise cannot_write(name, errno.ENOENT)
    if not may(directory or ".", os.W_OK | os.X_OK):
        raise cannot_write(name, errno.EACCES)


_WRITE_ONLY = os.O_WRONLY | os.O_NOCTTY | CLOEXEC


def open_for_writing(name: str) -> int:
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
    if file_identity(made) == file_identity(there) or not (
            stat.S_ISREG(made.st_mode) and made.st_size == 0 and made.st_nlink == 1
            and stat.S_IMODE(made.st_mode) == 0 and made.st_uid == os.geteuid()):
        return fd  # opened as the shell would, whichever file it is by now
    os.close(fd)
    path = Walk(name).path
    if path is not None and leads_to(path, made):
        remove_file(path)
    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), name)


def fsync(fd: int) -> None:
    try:
        os.fsync(fd)
    except OSError as e:
        if e.errno not in (errno.EINVAL, errno.EROFS, errno.ENOTSUP, errno.EOPNOTSUPP):
            raise  # a file system that cannot sync has nothing to sync


def writable(fd: int) -> bool:
    try:
        return (fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE) in (os.O_WRONLY, os.O_RDWR)
    except OSError:
        return False


def names_file(name: str, info: os.stat_result) -> bool:
    """Whether `name`, followed as the kernel follows it, is the file `info` describes."""
    try:
        return file_identity(os.stat(name)) == file_identity(info)
    except OSError:
        return False


def leads_to(path: str, info: os.stat_result) -> bool:
    """Whether `path`, not followed, is the file `info` describes."""
    try:
        return file_identity(os.lstat(path)) == file_identity(info)
    except OSError:
        return False
