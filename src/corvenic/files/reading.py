"""Reading files within a bound: key files, passphrase files and inputs."""
import sys
from typing import IO, Iterator, Optional, Tuple

from .._errors import Failure
from .raw import reason


# No key file or passphrase file is anywhere near this large; a bigger one is a
# mistake (a device, a log), and reading it whole would only waste memory.
KEY_FILE_LIMIT = 1 << 20
KEY_FILE_LIMIT_TEXT = "1 MiB"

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
