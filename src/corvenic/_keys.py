"""Key files and passphrases for the corvenic command.

A passphrase is bytes from end to end (UTF-8 as typed or as stored in its
file), so that PyCryptodome never re-encodes it, and it never reaches a
message: every failure of an import or export that was given one is turned
into a fixed text.
"""
import base64
import hashlib
import os
import re
from typing import Any, Optional

from ._files import KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT, Failure, read_file

# New protected keys: encrypted PKCS #8 with scrypt and AES-256-CBC. N = 2**14
# and r = 8 take 16 MiB (128 * r * N), within what OpenSSL (and so Node) allow
# by default (32 MiB); p = 5 runs that five times over, 5 * 2**14 rounds: more
# work than N = 2**16 with p = 1, though less than N = 2**17 (0.625 of it).
PROTECTION = "scryptAndAES256-CBC"
PROTECTION_PARAMS = {"iteration_count": 1 << 14, "block_size": 8, "parallelization": 5}

# The first release whose RSA export takes prot_params (and so PROTECTION_PARAMS).
PROTECTION_NEEDS = "3.20.0"

_PEM_LABEL = re.compile(rb"-----BEGIN ([A-Z0-9 ]+)-----")


def rsa() -> Any:
    from Crypto.PublicKey import RSA

    return RSA


def octets(key: Any) -> int:
    return (int(key.n).bit_length() + 7) // 8


class NoTerminal(Failure):
    pass


def ask(prompt: str) -> bytes:
    """A passphrase typed on the terminal, never echoed, as the bytes typed.
    Never read from standard input, which may carry the data."""
    try:
        fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        raise NoTerminal("a passphrase is needed but there is no terminal to ask on")
    try:
        import termios

        try:
            old = termios.tcgetattr(fd)
        except termios.error:
            raise NoTerminal("a passphrase is needed but there is no terminal to ask on")
        quiet = list(old)
        quiet[3] &= ~termios.ECHO
        # Echo goes off before the prompt shows, so nothing typed after it is echoed.
        termios.tcsetattr(fd, termios.TCSAFLUSH, quiet)
        try:
            os.write(fd, os.fsencode(prompt))
            line = b""
            while not line.endswith(b"\n"):
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                line += chunk
        finally:
            termios.tcsetattr(fd, termios.TCSADRAIN, old)
            os.write(fd, b"\n")
    finally:
        os.close(fd)
    passphrase = line.rstrip(b"\r\n")
    if not passphrase:
        raise Failure("no passphrase given")
    return passphrase


def passphrase_from_file(path: str) -> bytes:
    """The file's first line, up to its line feed. As OpenSSL's -passin file:
    reads it, so that one passphrase file serves both: a carriage return
    before the line feed is part of the passphrase."""
    data = read_file(path, "passphrase file", KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT)
    passphrase = data.split(b"\n", 1)[0]
    if not passphrase:
        raise Failure("passphrase file {} has an empty first line".format(path))
    return passphrase


def read_key_file(path: str) -> bytes:
    return read_file(path, "key file", KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT)


_OPENSSH_MAGIC = b"openssh-key-v1\x00"


def _openssh_cipher(data: bytes) -> Optional[bytes]:
    """The cipher name of an OpenSSH private key file; None when the file is
    not one, or too damaged to say."""
    body = data.split(b"-----BEGIN OPENSSH PRIVATE KEY-----", 1)[1]
    body = body.split(b"-----END", 1)[0]
    try:
        blob = base64.b64decode(b"".join(body.split()))
    except (ValueError, TypeError):
        return None
    if not blob.startswith(_OPENSSH_MAGIC) or len(blob) < len(_OPENSSH_MAGIC) + 4:
        return None
    at = len(_OPENSSH_MAGIC)
    size = int.from_bytes(blob[at:at + 4], "big")
    name = blob[at + 4:at + 4 + size]
    return name if len(name) == size else None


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


def _shows_encryption(data: bytes) -> bool:
    """Whether a key file that does not import as it is shows that it is
    encrypted; only then is a passphrase worth asking for (an unprotected key
    of another kind, or a damaged one, is simply not an RSA key file)."""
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


def import_key(path: str, data: bytes, passphrase_file: Optional[str]) -> Any:
    """The RSA key in a key file's `data`. Tried as it is first; when that
    fails and the file may be protected, again with the passphrase (from the
    file, or asked on the terminal)."""
    RSA = rsa()
    try:
        return RSA.import_key(data)
    except Exception:
        pass
    if not _shows_encryption(data):
        raise Failure("{} is not an RSA key file (PEM, DER or OpenSSH)".format(path))
    if passphrase_file is not None:
        passphrase = passphrase_from_file(passphrase_file)
    else:
        try:
            passphrase = ask("Passphrase for {}: ".format(path))
        except NoTerminal:
            raise Failure("cannot open {}: it is protected and needs a passphrase: "
                          "give it with --passphrase-file FILE".format(path))
    try:
        return RSA.import_key(data, passphrase)
    except Exception:
        pass  # the exception may hold part of the passphrase: never show it
    raise Failure("cannot open {}: wrong passphrase, or the key file is damaged".format(path))


def load_key(path: str, passphrase_file: Optional[str]) -> Any:
    return import_key(path, read_key_file(path), passphrase_file)


def require_protection() -> None:
    """Refuses, before any work, where PyCryptodome cannot protect a key as we do."""
    import inspect

    if "prot_params" not in inspect.signature(rsa().RsaKey.export_key).parameters:
        import Crypto

        raise Failure("protecting a key with a passphrase needs PyCryptodome {} or "
                      "newer (this is {})".format(PROTECTION_NEEDS, Crypto.__version__))


def protect(key: Any, passphrase: bytes) -> bytes:
    """The private key as PEM, encrypted with the passphrase."""
    require_protection()
    try:
        pem: bytes = key.export_key(format="PEM", passphrase=passphrase, pkcs=8,
                                    protection=PROTECTION, prot_params=PROTECTION_PARAMS)
    except Exception:
        raise Failure("cannot protect the key with this passphrase") from None
    return pem


def fingerprint(key: Any, comment: Optional[str] = None) -> str:
    """The line that `ssh-keygen -l -E sha256` prints for this key's public
    half: bits, SHA256: and the unpadded Base64 of the SHA-256 of the key
    blob, the comment, (RSA)."""
    line = key.publickey().export_key(format="OpenSSH")
    blob = base64.b64decode(line.split(b" ")[1])
    digest = base64.b64encode(hashlib.sha256(blob).digest()).rstrip(b"=").decode()
    return "{} SHA256:{} {} (RSA)".format(int(key.n).bit_length(), digest,
                                          comment or "no comment")


def openssh_comment(data: bytes) -> Optional[str]:
    """The comment of an OpenSSH public key line (what follows the key)."""
    if not data.startswith(b"ssh-rsa "):
        return None
    fields = data.split(b"\n", 1)[0].strip().split(None, 2)
    if len(fields) < 3:
        return None
    return fields[2].decode("utf-8", "replace")
