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
# and r = 8 take 16 MiB, within what OpenSSL (and so Node) allow by default
# (32 MiB); p = 5 brings the work up to that of N = 2**17 with p = 1.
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


def _may_be_protected(data: bytes) -> bool:
    """Whether a key text that does not import as it is could be a protected
    private key (PEM of any kind but a public key, or DER)."""
    if data[:1] == b"\x30":
        return True
    label = _PEM_LABEL.match(data)
    return label is not None and b"PUBLIC" not in label.group(1)


def import_key(path: str, data: bytes, passphrase_file: Optional[str]) -> Any:
    """The RSA key in a key file's `data`. Tried as it is first; when that
    fails and the file may be protected, again with the passphrase (from the
    file, or asked on the terminal)."""
    RSA = rsa()
    try:
        return RSA.import_key(data)
    except Exception:
        pass
    if not _may_be_protected(data):
        raise Failure("{} is not an RSA key file (PEM, DER or OpenSSH)".format(path))
    if passphrase_file is not None:
        passphrase = passphrase_from_file(passphrase_file)
    else:
        try:
            passphrase = ask("Passphrase for {}: ".format(path))
        except NoTerminal:
            raise Failure("cannot open {}: it is damaged, or protected and needs a "
                          "passphrase: give it with --passphrase-file FILE".format(path))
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
