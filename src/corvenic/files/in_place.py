"""Writing a regular file in place: its room reserved first, and what is
overwritten kept, so that a failed write (a full disk) or a signal puts it
back as it was, its old length and every octet."""
import errno
import fcntl
import os
from typing import List, Optional

from .._errors import Failure
from .paths import close_fd, fsync, file_identity
from .raw import CLOEXEC, SPOOL_BLOCK, reason
from .spool import Data, Spool, put, size_of


_ACL = "system.posix_acl_access"


def copy_attributes(source: int, copy: int) -> bool:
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
        reader = os.open("/proc/self/fd/{}".format(fd), os.O_RDONLY | CLOEXEC)
    except OSError:
        return None
    try:
        if file_identity(os.fstat(reader)) != file_identity(os.fstat(fd)):
            return None
        kept: Data = b""
        if length > _KEPT_IN_MEMORY:
            kept = Spool([])
        chunks, taken = [], 0
        while taken < length:
            chunk = os.pread(reader, min(length - taken, SPOOL_BLOCK * 4), start + taken)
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
        close_fd(reader)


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
            kept = held[0] = _old_part(fd, start, min(size_of(data), old_size - start))
            try:
                reserved = _reserve(fd, start, size_of(data))
            except OSError:
                _truncate(fd, old_size)  # a reservation that failed half-way
                raise
        growth = max(0, start + size_of(data) - old_size)
        if not reserved and (kept is None or appending) and not _room_for(fd, growth):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    except OSError as e:
        raise Failure("cannot write {}: {}".format(name, reason(e)))
    try:
        if not appending:
            os.lseek(fd, start, os.SEEK_SET)
        put(fd, data)
        if not at_offset:
            if old_size > size_of(data):
                os.ftruncate(fd, size_of(data))
            fsync(fd)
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
        if kept is not None and size_of(kept):
            os.lseek(fd, start, os.SEEK_SET)
            put(fd, kept, checked=False)  # no signal stops the putting back
        if os.fstat(fd).st_size != old_size:
            os.ftruncate(fd, old_size)
        if not appending:
            os.lseek(fd, start, os.SEEK_SET)
        return True
    except OSError:
        return False
