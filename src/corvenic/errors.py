"""The errors of corvenic's Python API.

Every error the API raises on purpose is a ``corvenic.Error``; the kinds
below tell what went wrong, so that a caller can catch exactly what it can
act on. Errors of the caller's own making (an argument of the wrong type, a
size out of range) stay ``TypeError`` and ``ValueError``.
"""


class Error(Exception):
    """The base of every corvenic error."""


class NotGenuine(Error, ValueError):
    """The text was not made with the private half of this key (or of any
    of the keys given), or it was changed, or it is not a text at all: not
    Base64, not in its one canonical spelling, the wrong length."""


class KeyFileError(Error):
    """A key cannot be read (no such file, not readable, too large), is not
    an RSA key in a form corvenic reads, is the wrong half for the work (a
    public key where the private key is needed), or its pair cannot be
    written."""


class PassphraseError(KeyFileError):
    """The key is protected by a passphrase, and none was given, or the one
    given does not open it (or the protected key is damaged)."""


class DataError(Error, ValueError):
    """The data cannot be issued: longer than the key takes, or bytes that
    are not UTF-8 text (which could never be read back)."""


class BatchError(Error):
    """One item of a batch failed, so the batch gives nothing.

    ``index`` is the first failing item, counted from 0; that item's error
    (a :class:`DataError`, :class:`NotGenuine`, ``TypeError``...) is this
    error's ``__cause__``.
    """

    def __init__(self, message: str, index: int) -> None:
        super().__init__(message, index)
        self.index = index

    def __str__(self) -> str:
        return str(self.args[0])


class ExposedKeyWarning(UserWarning):
    """A private key file that other users may read or change (group or
    other permission bits), as ssh warns of; keep it with ``chmod 600``."""


class WeakKeyWarning(UserWarning):
    """A key of fewer than 2048 bits, made with :func:`corvenic.generate` or
    issued with: fine for a test, weak for anything that matters (a
    well-funded attacker can factor it). ``keygen`` and ``encrypt`` say the
    same."""


__all__ = ["Error", "NotGenuine", "KeyFileError", "PassphraseError", "DataError",
           "BatchError", "ExposedKeyWarning", "WeakKeyWarning"]
