"""Passphrases from a passphrase file or the terminal, for the keys a
command opens and the new key keygen protects."""
from typing import Any, Optional

from .._errors import Failure
from .._keys import PassphraseFailure, needs_passphrase, open_protected
from .._terminal import NoTerminal, ask
from ..files.reading import KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT, read_file


def passphrase_from_file(path: str) -> bytes:
    """The file's first line, up to its line feed. As OpenSSL's -passin file:
    reads it, so that one passphrase file serves both: a carriage return
    before the line feed is part of the passphrase."""
    data = read_file(path, "passphrase file", KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT)
    passphrase = data.split(b"\n", 1)[0]
    if not passphrase:
        raise Failure("passphrase file {} has an empty first line".format(path))
    if b"\x00" in passphrase:
        raise Failure("the first line of passphrase file {} holds a NUL octet, where "
                      "OpenSSL ends a passphrase (so the two would open the key with "
                      "different ones); use a passphrase without one".format(path))
    return passphrase


def unlock(path: str, data: bytes, passphrase_file: Optional[str]) -> Any:
    """The key object of a protected key file, opened with the passphrase
    (from the file, or asked on the terminal)."""
    if passphrase_file is not None:
        passphrase = passphrase_from_file(passphrase_file)
    else:
        try:
            passphrase = ask("Passphrase for {}: ".format(path))
        except NoTerminal:
            raise needs_passphrase(path, "give it with --passphrase-file FILE")
    try:
        return open_protected(path, data, passphrase)
    except PassphraseFailure as e:
        if passphrase_file is None or b"\r" not in passphrase:
            raise
        message = str(e)
    raise PassphraseFailure(
        "{}; the first line of {} {}, which is part of the passphrase as read (a file saved "
        "with CR LF line ends?)".format(
            message, passphrase_file, "ends in a carriage return" if passphrase.endswith(b"\r")
            else "holds a carriage return"))
