"""Writing on a descriptor, whole, and the errors that writing gives."""
import errno
import os
import select

from .. import _signals
from .._errors import Failure


CLOEXEC = getattr(os, "O_CLOEXEC", 0)


def reason(error: OSError) -> str:
    return error.strerror or str(error)


def cannot_write(name: str, code: int) -> Failure:
    return Failure("cannot write {}: {}".format(name, os.strerror(code)))




def write_all(fd: int, data: bytes) -> None:
    """Writes every octet to `fd`: os.write may take only part, and a
    descriptor left non-blocking by whoever started us may take none for a
    while (then wait until it can take more)."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [])



# A spool writes its file in blocks of about SPOOL_BLOCK octets, few enough
# to cost little memory; it is copied out in steps of _COPY_STEP, a signal
# looked at between them.
SPOOL_BLOCK = 1 << 18
_COPY_STEP = 1 << 23
def copy_file(fd: int, source: int, size: int, checked: bool) -> None:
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
        block = os.pread(source, min(step, SPOOL_BLOCK * 4), done)
        if not block:
            raise OSError(errno.EIO, "the spool ended early")
        write_all(fd, block)
        done += len(block)
