"""Key texts and key files: their forms, protection, comments and
fingerprints, and the rules a new key holds to. The public API
(corvenic.keys) is built on these; the command line reaches keys only
through it.

A passphrase is bytes from end to end (UTF-8 as typed or as stored in its
file), so that PyCryptodome never re-encodes it, and it never reaches a
message: every failure of an import or export that was given one is turned
into a fixed text.
"""
import base64
import os
import re
import stat
from typing import Any, List, Optional, Sequence, Tuple

from ._errors import Failure
from .files.pair import FORCE, PairFile
from .files.reading import KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT, read_file
from ._texts import PADDING_MIN, data_limit

# New protected keys: encrypted PKCS #8 with scrypt and AES-256-CBC. N = 2**14
# and r = 8 take 16 MiB (128 * r * N), within what OpenSSL (and so Node) allow
# by default (32 MiB); p = 5 runs that five times over, 5 * 2**14 rounds: more
# work than N = 2**16 with p = 1, though less than N = 2**17 (0.625 of it).
PROTECTION = "scryptAndAES256-CBC"
PROTECTION_PARAMS = {"iteration_count": 1 << 14, "block_size": 8, "parallelization": 5}

# What a new key may be: its size, and the forms its public half is written in.
MIN_BITS = 1024
MAX_BITS = 16384
FORMATS = ("OpenSSH", "PEM")


def checked_bits(bits: int) -> int:
    """`bits` as the size of a new key; ValueError when it cannot be one."""
    if not MIN_BITS <= bits <= MAX_BITS:
        raise ValueError("must be from {} to {} (got {})".format(MIN_BITS, MAX_BITS, bits))
    return bits


def format_named(value: str) -> str:
    """The format of a public key that `value` names, in any case."""
    for name in FORMATS:
        if isinstance(value, str) and value.lower() == name.lower():
            return name
    raise ValueError("choose from {} (any case), not {!r}".format(", ".join(FORMATS), value))


def checked_comment(value: str) -> str:
    """A comment for the OpenSSH public key line: UTF-8 text on one line."""
    import unicodedata

    try:
        text = os.fsencode(value).decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError("the comment is not UTF-8 text") from None
    for char in text:
        if unicodedata.category(char) in ("Cc", "Zl", "Zp"):
            raise ValueError("the comment holds a line break or a control character ({!r}); "
                             "it must stay on the key's one line".format(char))
    return value


# What PyCryptodome's import_key raises for key text it cannot read.
IMPORT_ERRORS = (ValueError, IndexError, TypeError)

_PEM_LABEL = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----")
_OPENSSH_BEGIN = b"-----BEGIN OPENSSH PRIVATE KEY-----"
_OPENSSH_MAGIC = b"openssh-key-v1\x00"


def rsa() -> Any:
    from Crypto.PublicKey import RSA

    return RSA


def octets(key: Any) -> int:
    return (int(key.n).bit_length() + 7) // 8


def bits(key: Any) -> int:
    return int(key.n).bit_length()


def refuse_nul(passphrase: bytes) -> None:
    """A new passphrase must read the same everywhere: OpenSSL and C programs
    end a passphrase at its first NUL."""
    if b"\x00" in passphrase:
        raise Failure("the passphrase holds a NUL character, where OpenSSL ends a "
                      "passphrase; choose one without")


# Where a refusal of a file of several keys sends the user: the command line
# takes one key file for each --key.
EACH_KEY = "each takes its own --key"


def read_key_file(path: str, each: str = EACH_KEY) -> bytes:
    """The key text of the key file at `path`, as key_text() gives it."""
    return key_text(read_file(path, "key file", KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT), path,
                    each)


def key_text(data: bytes, name: str, each: str = EACH_KEY) -> bytes:
    """The key text of a key file's content `data` (`name` for errors): the
    content, an OpenSSH public key line in the one spelling PyCryptodome
    reads. A file that holds more than one key is refused: which of them is
    meant cannot be told (`each` says where the others go)."""
    lines = _openssh_lines(data)
    count = _key_count(data) if lines is None else sum(line is not None for line in lines)
    if count > 1:
        raise Failure("{} holds {} keys, and a key file holds one: put each key in a file "
                      "of its own ({})".format(name, count, each))
    if lines is None:
        return data
    if None in lines:
        raise _not_rsa(name)  # a line past the key that is no key, as after a PEM block
    return _openssh_text(lines[0], name)


# A line of an OpenSSH public key file: leading blanks, the key type, its
# Base64 blob, then the comment, split at spaces or tabs as ssh-keygen splits
# them (the blanks before the comment are no part of it, those after it are).
_KEY_LINE = re.compile(br"[ \t]*([A-Za-z0-9@._+-]+)[ \t]+([A-Za-z0-9+/]+={0,2})"
                       br"(?:[ \t]+(.*))?\Z", re.DOTALL)
_BLANK = b" \t\r"


def _openssh_lines(data: bytes) -> Optional[List[Optional[Tuple[bytes, bytes, bytes]]]]:
    """The key lines (type, blob, comment) of an OpenSSH public key file,
    None for one that is not such a file (its first line that is not blank is
    no key line); a line past the first that is no key line is None in the
    list. Blank lines are let go, and a CR before a line feed."""
    found: List[Optional[Tuple[bytes, bytes, bytes]]] = []
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line.strip(_BLANK):
            continue
        key_line = _key_line(line)
        if key_line is None and not found:
            return None
        found.append(key_line)
    return found or None


def _key_line(line: bytes) -> Optional[Tuple[bytes, bytes, bytes]]:
    """(type, blob, comment) of an OpenSSH public key line: one whose blob
    names the type the line starts with. None for any other line."""
    match = _KEY_LINE.match(line)
    if match is None:
        return None
    kind, blob = match.group(1), match.group(2)
    try:
        (named,), _ = _ssh_strings(base64.b64decode(blob, validate=True), 0, 1)
    except (ValueError, TypeError):
        return None
    return (kind, blob, match.group(3) or b"") if named == kind else None


def _openssh_text(line: Optional[Tuple[bytes, bytes, bytes]], path: str) -> bytes:
    if line is None or line[0] != b"ssh-rsa":
        raise _not_rsa(path)
    kind, blob, comment = line
    return kind + b" " + blob + (b" " + comment if comment else b"")


_PEM_KEY_BEGIN = re.compile(rb"-----BEGIN [A-Z0-9 ]*KEY-----")


def _key_count(data: bytes) -> int:
    """How many keys a PEM, DER or OpenSSH private key file holds, as far as
    can be told without reading them (1 when it cannot be told)."""
    blob = _openssh_blob(data)
    if blob is not None:
        try:
            _, at = _ssh_strings(blob, len(_OPENSSH_MAGIC), 3)  # cipher, kdf, its options
        except ValueError:
            return 1
        return max(1, int.from_bytes(blob[at:at + 4], "big"))
    if data[:1] == b"\x30":
        return _der_count(data)
    return max(1, len(_PEM_KEY_BEGIN.findall(data)))


def _der_count(data: bytes) -> int:
    """How many DER SEQUENCEs, one after the other, make up `data` exactly
    (1 when they do not)."""
    at, count = 0, 0
    while at < len(data):
        if data[at] != 0x30 or at + 2 > len(data):
            return 1
        length, at = data[at + 1], at + 2
        if length & 0x80:
            size = length & 0x7F
            if not 0 < size <= 4 or at + size > len(data):
                return 1
            length, at = int.from_bytes(data[at:at + size], "big"), at + size
        at += length
        count += 1
    return count if at == len(data) else 1


def _ssh_strings(blob: bytes, at: int, count: int) -> Tuple[List[bytes], int]:
    """`count` SSH strings (a 32-bit length, then the octets) from `at`."""
    fields = []
    for _ in range(count):
        size = int.from_bytes(blob[at:at + 4], "big")
        field = blob[at + 4:at + 4 + size]
        if len(blob) < at + 4 or len(field) != size:
            raise ValueError("cut short")
        fields.append(field)
        at += 4 + size
    return fields, at


def _openssh_blob(data: bytes) -> Optional[bytes]:
    """The binary body of an OpenSSH private key file; None when the file is
    not one, or too damaged to say."""
    if _OPENSSH_BEGIN not in data:
        return None
    body = data.split(_OPENSSH_BEGIN, 1)[1].split(b"-----END", 1)[0]
    try:
        blob = base64.b64decode(b"".join(body.split()))
    except (ValueError, TypeError):
        return None
    return blob if blob.startswith(_OPENSSH_MAGIC) else None


def _openssh_cipher(data: bytes) -> Optional[bytes]:
    blob = _openssh_blob(data)
    if blob is None:
        return None
    try:
        (name,), _ = _ssh_strings(blob, len(_OPENSSH_MAGIC), 1)
    except ValueError:
        return None
    return name


def _der_encrypted(data: bytes) -> bool:
    """Whether DER holds an EncryptedPrivateKeyInfo: a SEQUENCE of an
    algorithm (SEQUENCE) and the encrypted key (OCTET STRING), where a plain
    key starts with a version INTEGER."""
    from Crypto.Util.asn1 import DerSequence

    try:
        outer = DerSequence().decode(data)
    except (ValueError, IndexError, TypeError):
        return False
    if len(outer) != 2:
        return False
    algorithm, body = outer[0], outer[1]
    return (isinstance(algorithm, bytes) and algorithm[:1] == b"\x30"
            and isinstance(body, bytes) and body[:1] == b"\x04")


def shows_encryption(data: bytes) -> bool:
    """Whether a key file is protected; only then is a passphrase asked for."""
    if data[:1] == b"\x30":
        return _der_encrypted(data)
    label = _PEM_LABEL.search(data)
    if label is None:
        return False
    name = label.group(1)
    if name == b"ENCRYPTED PRIVATE KEY":
        return True
    if name == b"OPENSSH PRIVATE KEY":
        cipher = _openssh_cipher(data)
        return cipher is not None and cipher != b"none"
    return b"PRIVATE KEY" in name and b"Proc-Type: 4,ENCRYPTED" in data


def _not_rsa(path: str) -> Failure:
    return Failure("{} is not an RSA key file (PEM, DER or OpenSSH)".format(path))


class PassphraseFailure(Failure):
    """A protected key that cannot be opened: no passphrase for it, or one
    that does not open it (or a damaged key)."""


def needs_passphrase(name: str, how: str) -> PassphraseFailure:
    return PassphraseFailure("cannot open {}: it is protected and needs a passphrase: {}"
                             .format(name, how))


def open_protected(name: str, data: bytes, passphrase: bytes) -> Any:
    """The key object of protected key text, opened with `passphrase`."""
    try:
        return rsa().import_key(data, passphrase)
    except IMPORT_ERRORS:
        pass  # the exception may hold part of the passphrase: never show it
    raise PassphraseFailure("cannot open {}: wrong passphrase, or the key file is damaged"
                            .format(name))


def import_plain(name: str, data: bytes) -> Any:
    """The key object of key text that is not protected."""
    try:
        return rsa().import_key(data)
    except IMPORT_ERRORS:
        raise _not_rsa(name) from None


def exposure(path: str) -> Optional[str]:
    """A warning when the private key file at `path` is ours and others may
    read or change it (group or other permission bits), as ssh checks; None
    otherwise."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    mode = stat.S_IMODE(info.st_mode)
    if info.st_uid != os.geteuid() or not mode & 0o077 or not stat.S_ISREG(info.st_mode):
        return None
    return ("the private key file {} is open to others (mode {:04o}); keep it to yourself: "
            "chmod 600 {}".format(path, mode, path))


def private_numbers(data: bytes) -> Optional[Tuple[int, int]]:
    """(n, e) of a plain private key text, read from its structure alone, as
    PyCryptodome's import reads that text (the same tests of its start, its
    PEM decoder): PKCS #1, PKCS #8 (PEM or DER) or OpenSSH, whose n and e
    are taken from its private section, as the import takes them. None for
    a text of another form, or one too damaged to say. Nothing here checks
    that the key is sound: the import that uses the key does (it tests the
    primes, which is the slow part, and is the only full import a private
    key needs), and signed_by() checks that these are its numbers."""
    from Crypto.IO import PEM, PKCS8
    from Crypto.Util.asn1 import DerSequence

    try:
        if data.startswith(_OPENSSH_BEGIN):
            blob, _, encrypted = PEM.decode(data.decode("latin-1"))
            if encrypted or not blob.startswith(_OPENSSH_MAGIC):
                return None
            (cipher, _, _), at = _ssh_strings(blob, len(_OPENSSH_MAGIC), 3)
            if cipher != b"none" or int.from_bytes(blob[at:at + 4], "big") != 1:
                return None
            _, at = _ssh_strings(blob, at + 4, 1)  # the public key
            (private,), _ = _ssh_strings(blob, at, 1)
            # After the two check numbers: the type, then n and e.
            (kind, n, e), _ = _ssh_strings(private, 8, 3)
            if kind != b"ssh-rsa":
                return None
            return _positive(int.from_bytes(n, "big"), int.from_bytes(e, "big"))
        if data.startswith(b"-----"):
            der, _, encrypted = PEM.decode(data.decode("latin-1"))
            if encrypted:
                return None
        elif data[:1] == b"\x30":
            der = data
        else:
            return None
        fields = DerSequence().decode(der)
        if len(fields) < 9:  # not PKCS #1's RSAPrivateKey: PKCS #8 around it
            oid, body, _ = PKCS8.unwrap(der)[:3]
            if oid != _RSA_OID:
                return None
            fields = DerSequence().decode(body)
        if len(fields) < 9 or fields[0] != 0:
            return None
        return _positive(fields[1], fields[2])
    except (ValueError, IndexError, TypeError, UnicodeDecodeError):
        return None


def signed_by(text: str, n: int, e: int) -> bool:
    """Whether `text`, what the module issued for empty data, is a text of
    the key whose public numbers are (n, e): its block, opened with them,
    is that of empty data. So the numbers read from a key text's structure
    are known to be those of the key the module imported."""
    try:
        raw = base64.b64decode(text, validate=True)
    except (ValueError, TypeError):
        return False
    k = (n.bit_length() + 7) // 8
    value = int.from_bytes(raw, "big")
    if len(raw) != k or value >= n:
        return False
    return pow(value, e, n).to_bytes(k, "big") == b"\x00\x01" + b"\xff" * (k - 3) + b"\x00"


_RSA_OID = "1.2.840.113549.1.1.1"


def _positive(n: object, e: object) -> Optional[Tuple[int, int]]:
    if isinstance(n, int) and isinstance(e, int) and n > 0 and e > 0:
        return n, e
    return None


def refuse_too_small(name: str, k: int, size: int) -> None:
    """A key of `k` octets (`size` bits) whose texts hold no data is refused."""
    if data_limit(k) < 1:
        raise Failure("{} is too small a key: at {} bits, no data fits in its texts (a text "
                      "needs {} octets more than its data)".format(name, size, PADDING_MIN))


def _public_only(path: str) -> Failure:
    return Failure("{} holds a public key; this needs the private key".format(path))


def protect(key: Any, passphrase: bytes) -> bytes:
    """The private key as PEM, encrypted with the passphrase."""
    try:
        pem: bytes = key.export_key(format="PEM", passphrase=passphrase, pkcs=8,
                                    protection=PROTECTION, prot_params=PROTECTION_PARAMS)
    except (ValueError, TypeError):
        raise Failure("cannot protect the key with this passphrase") from None
    return pem


def public_file(path: str) -> str:
    """The OpenSSH public key file beside the key file at `path`: where
    keygen writes the public half, and where key_comment() looks for a
    comment."""
    return path + ".pub"


def pair_names(path: str) -> List[str]:
    """The two files of the key pair at `path`: the private key, then the
    public key beside it."""
    return [path, public_file(path)]


def pair_files(names: Sequence[str], targets: Sequence[str], private_text: bytes,
               public_line: bytes, comment: Optional[str],
               force: str = FORCE) -> List[PairFile]:
    """The files of a key pair as keygen writes them: the private key text
    (mode 0600: for its owner alone, whatever the umask) and the OpenSSH
    public key line with the comment (0666, as the umask lets it), each
    ending in a line feed."""
    if comment:
        public_line += b" " + os.fsencode(comment)
    return [PairFile(names[0], targets[0], private_text + b"\n", 0o600, force),
            PairFile(names[1], targets[1], public_line + b"\n", 0o666, force)]


def fingerprint(key: Any, comment: Optional[str] = None) -> str:
    """The line that `ssh-keygen -l -E sha256` prints for this key's public
    half: bits, its digest(), the comment, (RSA)."""
    return fingerprint_line(int(key.n).bit_length(), digest(key), comment)


def digest(key: Any) -> str:
    """SHA256: and the unpadded Base64 of the SHA-256 of the key's public
    blob, as ssh-keygen -l -E sha256 shows it."""
    import hashlib  # here: it loads OpenSSL, which no other command needs

    line = key.publickey().export_key(format="OpenSSH")
    blob = base64.b64decode(line.split(b" ")[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).rstrip(b"=").decode()


def fingerprint_line(bits: int, digest: str, comment: Optional[str]) -> str:
    """The line of a key of `bits` bits whose digest is `digest` (SHA256:...)."""
    return "{} {} {} (RSA)".format(bits, digest, comment or "no comment")


# Fields of an RSA key in the private section of an OpenSSH key file, after
# its two check numbers and the key type: n, e, d, iqmp, p, q.
_OPENSSH_RSA_FIELDS = 6


# An OpenSSH public key line up to its comment.
_OPENSSH_LINE = re.compile(br"ssh-rsa[ \t]+[^ \t]+[ \t]*")


def openssh_comment(data: bytes) -> Optional[str]:
    """The comment of an OpenSSH public key line (what follows the key), or
    of an OpenSSH private key file that is not encrypted (where ssh-keygen
    finds it; an encrypted one keeps it hidden, and ssh-keygen says "no
    comment" for it too). An octet that is not UTF-8 is kept, as a surrogate
    escape, so that it can be shown as the octet it is."""
    if data.startswith(b"ssh-rsa "):
        line = data.split(b"\n", 1)[0]
        if line.endswith(b"\r"):
            line = line[:-1]  # a CR LF line end
        # As ssh-keygen -l shows it: the blanks before it are no part of
        # it, and those after it are.
        found = _OPENSSH_LINE.match(line)
        comment = line[found.end():] if found else b""
        return comment.decode("utf-8", "surrogateescape") or None
    blob = _openssh_blob(data)
    if blob is None:
        return None
    try:
        (cipher, _, _), at = _ssh_strings(blob, len(_OPENSSH_MAGIC), 3)
        if cipher != b"none" or int.from_bytes(blob[at:at + 4], "big") != 1:
            return None
        _, at = _ssh_strings(blob, at + 4, 1)  # the public key
        (private,), _ = _ssh_strings(blob, at, 1)
        (kind,), at = _ssh_strings(private, 8, 1)  # after the two check numbers
        if kind != b"ssh-rsa":
            return None
        fields, _ = _ssh_strings(private, at, _OPENSSH_RSA_FIELDS + 1)
    except ValueError:
        return None
    return fields[-1].decode("utf-8", "surrogateescape") or None


def key_comment(path: str, key_text: bytes, key: Any) -> Optional[str]:
    """The comment that ssh-keygen -l shows for the key file at `path`, whose
    key text is `key_text` and key `key`: an OpenSSH public key line's own;
    for any other file, that of the OpenSSH public key file PATH.pub beside
    it when that holds the same key (as ssh-keygen looks there first), else
    the file's own (an unencrypted OpenSSH private key file's)."""
    if _key_line(key_text.split(b"\n", 1)[0]) is None:
        beside = _comment_beside(public_file(path), key)
        if beside is not None:
            return beside
    return openssh_comment(key_text)


def _comment_beside(path: str, key: Any) -> Optional[str]:
    """The comment of the OpenSSH public key file at `path` when it is a
    regular file that holds the public half of `key` (and a comment); None
    otherwise, whatever keeps it from being read."""
    try:
        # Not waiting on a FIFO put there: only a regular file is read.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        with open(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            data = f.read(KEY_FILE_LIMIT + 1)
    except OSError:
        return None
    lines = _openssh_lines(data) if len(data) <= KEY_FILE_LIMIT else None
    if not lines or len(lines) != 1 or lines[0] is None or lines[0][0] != b"ssh-rsa":
        return None
    text = _openssh_text(lines[0], path)
    try:
        public = rsa().import_key(text)
    except IMPORT_ERRORS:
        return None
    if (public.n, public.e) != (key.n, key.e):
        return None
    return openssh_comment(text)
