"""The text rules of the corvenic command: what data a key issues, what a
text may look like, and how one line of a batch is issued or read.

A key comes here prepared (PreparedKey): plain key text that the module
imports without a passphrase, and what it is for. It is a tuple of bytes, an
int and a str, so that it can be handed to other processes as it is. A batch
is worked by _jobs.run, line by line with convert_line, in this process or
in workers.
"""
import base64
import binascii
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional, Sequence, Tuple, \
    Union

from ._errors import Failure

ISSUE = "issue"  # encrypt: the key text is a private key
READ = "read"  # decrypt, verify: the key text is a public (or private) key

# Most octets of data the command line issues: k - 3, padding may be empty.
PADDING_MIN = 3
# OpenSSL, Node and Java want at least eight octets of padding: k - 11.
PEER_PADDING_MIN = 11
# Keys below this size can be factored with enough means: warn, do not refuse.
WEAK_BITS = 2048
WHITESPACE = b" \t\n\r\v\f"
# What a text may carry around and between its characters: a line break after
# every character and then some, more than any wrapping makes.
TEXT_WHITESPACE_SLACK = 256
# A UTF-8 byte order mark, as some editors put before a file's first line. It
# is no part of a text (which is ASCII), nor of the first line of a batch.
BOM = b"\xef\xbb\xbf"


def weak_new_key(bits: int) -> str:
    """The warning for a new key of `bits` bits, under WEAK_BITS."""
    return "a {}-bit key is weak; use {} bits or more for anything that matters".format(
        bits, WEAK_BITS)


def weak_issuing_key(bits: int) -> str:
    """The warning for issuing with a key of `bits` bits, under WEAK_BITS."""
    return ("this key has {} bits, fewer than {}: it is weak; use a key of {} bits or "
            "more for anything that matters".format(bits, WEAK_BITS, WEAK_BITS))


class PreparedKey(NamedTuple):
    operation: str  # ISSUE or READ
    key_text: bytes  # what the module is given, never protected
    k: int  # octets of the modulus
    bits: int  # bits of the modulus: the key's size, as users and OpenSSL name it


# The keys a batch or a text is worked with: one to issue; for reading, the
# first that reads a text is the one that made it.
Keys = Tuple[PreparedKey, ...]


def security() -> Any:
    # Imported on first use, so that --help and --version stay fast.
    from . import security as module

    return module.Security


def text_length(k: int) -> int:
    """Characters in the text of a key whose modulus has k octets."""
    return 4 * ((k + 2) // 3)


def longest_text_input(k: int) -> int:
    """The most octets that input holding one text can have."""
    return 2 * text_length(k) + TEXT_WHITESPACE_SLACK


def data_limit(k: int) -> int:
    return k - PADDING_MIN


def peer_limit(k: int) -> int:
    return k - PEER_PADDING_MIN


def input_limit(keys: Sequence[PreparedKey]) -> int:
    """The most octets of one input (or one batch line) for these keys."""
    if keys[0].operation == ISSUE:
        return data_limit(keys[0].k)
    return max(longest_text_input(key.k) for key in keys)


def _these(keys: Sequence[PreparedKey]) -> str:
    return "this key" if len(keys) == 1 else "these keys"


def too_long(keys: Sequence[PreparedKey]) -> str:
    if keys[0].operation == READ:
        return "longer than a text of {} can be".format(_these(keys))
    return ("the data is longer than {} octets, the most that a {}-bit key takes"
            .format(data_limit(keys[0].k), keys[0].bits))


def _encodes_back(octets: bytes) -> bool:
    """Whether the octets are Base64 that encodes back to the very same
    octets: canonical Base64, as an encoder writes nothing else. Cheaper
    than the checks of canonical_text, which say what is wrong."""
    try:
        return binascii.b2a_base64(binascii.a2b_base64(octets), newline=False) == octets
    except binascii.Error:
        return False


def canonical_text(raw: bytes) -> bytes:
    """A text without its whitespace, checked to be Base64 in its one
    canonical spelling (padding, and zero unused bits in the last character),
    so that one message has exactly one text."""
    # As an encoder wrote it, with no whitespace to let go. (A text that ends
    # in a line break is not tried: it cannot pass.)
    if raw and not raw[-1:].isspace() and _encodes_back(raw):
        return raw
    compact = raw.translate(None, WHITESPACE)
    if not compact:
        raise Failure("no text to read")
    if _encodes_back(compact):
        return compact
    # What is wrong with it.
    try:
        decoded = base64.b64decode(compact, validate=True)
    except (binascii.Error, ValueError):
        raise Failure("the text is not Base64")
    if base64.b64encode(decoded) != compact:
        raise Failure("the text is not in canonical Base64 (padding, or unused bits "
                      "of its last character that are not zero)")
    return compact


def without_bom(raw: bytes) -> bytes:
    return raw[len(BOM):] if raw.startswith(BOM) else raw


def module_error(error: Exception) -> Failure:
    """An error of the module as one line (its own message, such as a fault
    of the private-key operation)."""
    text = " ".join(str(error).split()) or type(error).__name__
    return Failure(text)


def issue(key: PreparedKey, data: bytes) -> bytes:
    """The text of `data`, without a line end."""
    if len(data) > data_limit(key.k):
        raise Failure(too_long((key,)))
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("the data is not UTF-8 text (octet {} is not valid), so it "
                      "could not be read back".format(e.start))
    try:
        text: str = security().rsa_pri_encrypt(data, key.key_text)
    except (ValueError, TypeError) as e:
        raise module_error(e) from None
    return text.encode("ascii")


class _NotThisKey(Failure):
    """A text that this key did not make (or that is damaged)."""


def _refusal(key: PreparedKey, error: Exception) -> Failure:
    """The module's refusal of a text, as the text rules word it for `key`."""
    if isinstance(error, UnicodeDecodeError):
        return Failure("the text holds data that is not UTF-8")
    if isinstance(error, ValueError):
        return _NotThisKey("the text was not made with the private half of this key ({} "
                           "bits), or it is damaged".format(key.bits))
    return module_error(error)


class Reader:
    """The reading rules for one set of keys, with what every text of them
    needs worked out once: made once per command, key object or batch
    worker, so that reading a text costs little over the module's own call.
    It pickles as its keys, for the workers of a batch."""

    __slots__ = ("keys", "limit", "_decrypt", "_key_texts", "_too_long")

    def __init__(self, keys: Sequence[PreparedKey]) -> None:
        self.keys: Keys = tuple(keys)
        self.limit = input_limit(self.keys)
        self._decrypt: Callable[[bytes, bytes], str] = security().rsa_pub_decrypt
        self._key_texts = tuple(key.key_text for key in self.keys)
        self._too_long = ("the input is longer than a text of {} can be ({} octets at "
                          "most, with whitespace)".format(_these(self.keys), self.limit))

    def __reduce__(self) -> Tuple[Any, Tuple[Keys]]:
        return Reader, (self.keys,)

    def read_str(self, raw: bytes) -> Tuple[int, str]:
        """The data of the one text in `raw` (whitespace around and inside it
        is let go), read with the first of the keys that reads it, and that
        key's index."""
        if len(raw) > self.limit:
            raise Failure(self._too_long)
        compact = canonical_text(raw)
        decrypt = self._decrypt
        first: Optional[Failure] = None  # the first key's refusal
        told: Optional[Failure] = None  # the first that is not "not this key"
        for index, key_text in enumerate(self._key_texts):
            try:
                return index, decrypt(compact, key_text)
            except (ValueError, TypeError) as e:
                refusal = _refusal(self.keys[index], e)
            if first is None:
                first = refusal
            # A key whose block check passed says more than those that did not.
            if told is None and not isinstance(refusal, _NotThisKey):
                told = refusal
        if told is not None:
            raise told from None
        if len(self.keys) == 1 and first is not None:
            raise first from None
        raise Failure("the text was not made with the private half of any of these {} keys, "
                      "or it is damaged".format(len(self.keys)))

    def read(self, raw: bytes) -> Tuple[int, bytes]:
        """As read_str, the data as its UTF-8 octets."""
        index, data = self.read_str(raw)
        return index, data.encode("utf-8")


def read(keys: Sequence[PreparedKey], raw: bytes) -> Tuple[int, bytes]:
    """The data of the one text in `raw`, as Reader.read gives it, for a
    text read once."""
    return Reader(keys).read(raw)


# What a batch's lines are worked with: the key to issue with, or the
# reader of the keys to read with.
Work = Union[Keys, Reader]


def work_for(keys: Keys) -> Work:
    return Reader(keys) if keys[0].operation == READ else keys


def convert_line_keyed(work: Work, number: int, line: bytes) -> Tuple[int, bytes]:
    """One line of a batch, issued with the one key or read with the first
    of the keys that reads it, with its line end, and the index of that key;
    a refusal names the line."""
    try:
        if not isinstance(work, Reader):
            if b"\r" in line:
                raise Failure("the data holds a carriage return, which a line of a "
                              "batch cannot carry")
            return 0, issue(work[0], line) + b"\n"
        index, data = work.read(line)
        if b"\n" in data or b"\r" in data:
            raise Failure("the data holds a line break, so it cannot be written as one "
                          "line; read this text without --lines")
        return index, data + b"\n"
    except Failure as e:
        raise Failure("line {}: {}".format(number, e)) from None


def convert_line(work: Work, number: int, line: bytes) -> bytes:
    """One line of a batch, as convert_line_keyed, without the key's index."""
    return convert_line_keyed(work, number, line)[1]


def batch_lines(key: PreparedKey,
                lines: Iterable[Tuple[int, bytes]]) -> Iterator[Tuple[int, bytes]]:
    """The lines of a batch that carry work. A byte order mark before the
    first line is skipped, for both commands. For reading, one empty line at
    the very end (a file that ends in a blank line) holds no text and is let
    go; any other empty line is refused once a line follows it."""
    empty = None
    for number, line in lines:
        if number == 1:
            line = without_bom(line)
        if key.operation == READ:
            if empty is not None:
                raise Failure("line {}: no text to read".format(empty))
            if not line:
                empty = number
                continue
        yield number, line

