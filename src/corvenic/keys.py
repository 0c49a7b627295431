"""Keys for issuing and reading texts from Python: load or make a key, then
``issue`` texts with the private key and ``read`` them with the public key.

Every text is the one that ``corvenic encrypt`` and
``Security.rsa_pri_encrypt`` give for the same data and key, and a text is
read by the command line's rules: one text for one message, in its one
canonical Base64 spelling. The work is done by ``corvenic.security``, which
keeps the keys it imported, so a key object costs its import once.

Key objects are immutable and may be shared between threads.
"""
import os
import threading
import warnings
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Tuple, \
    TypeVar, Union

from . import _keys, _texts
from .files import pair as _pair
from .files.reading import KEY_FILE_LIMIT, KEY_FILE_LIMIT_TEXT
from ._errors import Failure
from .errors import BatchError, DataError, Error, ExposedKeyWarning, KeyFileError, NotGenuine, \
    PassphraseError, WeakKeyWarning

# Where a key comes from: a file's path, or the key text itself.
Source = Union[str, bytes, "os.PathLike[str]"]
Passphrase = Union[str, bytes]
Data = Union[str, bytes]

# Held while a key makes what it makes when first asked for.
_MAKING = threading.Lock()

# What replaces an existing file, as save()'s refusals name it.
_FORCE = "force=True"

# How an error names a key that came as text rather than from a file.
_KEY_TEXT = "the key text"

T = TypeVar("T")
R = TypeVar("R")


# ------------------------------------------------------------- key sources


def _passphrase(passphrase: Optional[Passphrase], new: bool) -> Optional[bytes]:
    """A passphrase as the octets it stands for: a str as UTF-8, as typed.
    One that holds a NUL is refused, as OpenSSL and C programs end it there:
    a new one (`new`) with ValueError, as an argument no key can take, one
    for opening a key with PassphraseError."""
    if passphrase is None:
        return None
    if isinstance(passphrase, str):
        passphrase = passphrase.encode("utf-8", "surrogateescape")
    elif not isinstance(passphrase, (bytes, bytearray, memoryview)):
        raise TypeError("a passphrase is bytes or str, not {}".format(
            type(passphrase).__name__))
    passphrase = bytes(passphrase)
    if not passphrase:
        raise ValueError("an empty passphrase")
    try:
        _keys.refuse_nul(passphrase)
    except Failure as e:
        raise (ValueError if new else PassphraseError)(str(e)) from None
    return passphrase


def _path(path: "Union[str, os.PathLike[str]]") -> str:
    """A path as a str; an empty one is refused, as the command line refuses
    an empty file name."""
    name = os.fspath(path)
    if not isinstance(name, str):
        name = os.fsdecode(name)
    if not name:
        raise ValueError("an empty path")
    return name


# Where a refusal of key text of several keys sends the caller.
_EACH_KEY = "load each on its own"


def _read_source(source: Source) -> Tuple[str, Optional[str], bytes]:
    """(name for errors, path or None, key text) of a key source: key text
    given as bytes holds to the command line's key file rules, as a file's
    content does."""
    try:
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
            if len(data) > KEY_FILE_LIMIT:
                raise Failure("{} is larger than {}: too large to be a key".format(
                    _KEY_TEXT, KEY_FILE_LIMIT_TEXT))
            return _KEY_TEXT, None, _keys.key_text(data, _KEY_TEXT, _EACH_KEY)
        path = _source_path(source)
        return path, path, _keys.read_key_file(path, _EACH_KEY)
    except Failure as e:
        raise KeyFileError(str(e)) from None


def _source_path(source: "Union[str, os.PathLike[str]]") -> str:
    if isinstance(source, str) and ("\n" in source or source.startswith("-----BEGIN")
                                    or source.startswith("ssh-rsa ")):
        raise TypeError("key text is given as bytes (a str is the path of a key file)")
    try:
        return _path(source)
    except TypeError:
        raise TypeError("a key is a path (str or os.PathLike) or key text (bytes), not {}"
                        .format(type(source).__name__)) from None


def _import(name: str, data: bytes, passphrase: Optional[bytes], how: str) -> Any:
    """The key object of a protected key text, opened with `passphrase`
    (`how` says how to give the one it needs)."""
    if passphrase is None:
        raise _keys.needs_passphrase(name, how)
    return _keys.open_protected(name, data, passphrase)


# What opens a protected key text: called with (name, text) only for such a
# text, so that a passphrase is asked for only when one is needed.
Unlock = Callable[[str, bytes], Any]


class _Opened:
    """What a key text opened to (a plain class: a NamedTuple costs the
    command's start more)."""

    __slots__ = ("key", "text", "held_private")

    def __init__(self, key: Any, text: bytes, held_private: bool) -> None:
        self.key = key  # the key object: the private key, or the public half
        self.text = text  # the plain key text the module is given
        self.held_private = held_private  # whether the text held a private key


def _by_module(name: str, data: bytes, numbers: Tuple[int, int],
               sized: bool) -> Optional[_Opened]:
    """A plain private key text imported by the module alone, which keeps
    it; None where the numbers read from its structure do not make a key,
    or turn out not to be the key's: then the text is imported here too."""
    try:
        public = _keys.rsa().construct(numbers)
    except (ValueError, TypeError):
        return None
    if sized:
        # Before the module uses it: on a modulus this small, the private-key
        # operation can fail at random (its blinding value may share a
        # factor with the modulus).
        _checked_size(name, public)
    try:
        text = _texts.security().rsa_pri_encrypt(b"", data)
    except MemoryError:
        raise
    except Exception as e:
        # The key's own fault, which an import of it names; numbers read
        # wrongly, which the import's own then replace; or else the module's
        # refusal of the key's operation.
        key = _keys.import_plain(name, data)
        if (key.n, key.e) != numbers:
            return None
        raise _texts.module_error(e) from None
    if not _keys.signed_by(text, *numbers):
        return None
    return _Opened(public, data, True)


def _open(name: str, data: bytes, unlock: Unlock, private: bool,
          sized: bool = True) -> _Opened:
    """The key in a key text: for `private`, the private key, which the
    module then keeps; else the public half.

    A plain private key text is read once, by the module: its structure
    gives the public numbers, and the module's import checks the key and
    keeps it. Raises Failure (PassphraseFailure for a protected key that
    does not open)."""
    if _keys.shows_encryption(data):
        key = unlock(name, data)
    else:
        numbers = _keys.private_numbers(data) if private else None
        opened = None if numbers is None else _by_module(name, data, numbers, sized)
        if opened is not None:
            return opened
        key = _keys.import_plain(name, data)
    if private and not key.has_private():
        raise _keys._public_only(name)
    if sized:
        _checked_size(name, key)
    if private:
        return _Opened(key, key.export_key(format="PEM"), True)
    public = key.publickey()
    return _Opened(public, public.export_key(format="PEM"), key.has_private())


def _load(path: str, data: bytes, unlock: Unlock, private: bool,
          exposed: Callable[[str], None], comment: bool = True,
          sized: bool = True) -> "Union[PrivateKey, PublicKey]":
    """The key of the key file at `path` whose content is `data`: a
    PrivateKey for `private`, else a PublicKey (of any form, its public half
    taken). A private key file that others may read is told to `exposed`.
    Without `comment`, the key's comment is not looked for (no KEY.pub is
    read) and is None. Without `sized`, a key too small for any data is
    taken too (its public half is shown, never used). Raises Failure."""
    opened = _open(path, data, unlock, private, sized)
    if opened.held_private:
        told = _keys.exposure(path)
        if told is not None:
            exposed(told)
    found = _keys.key_comment(path, data, opened.key) if comment else None
    return _key_of(opened, found, private)


def _load_file(path: str, unlock: Unlock, private: bool, exposed: Callable[[str], None],
               comment: bool = True, sized: bool = True) -> "Union[PrivateKey, PublicKey]":
    """The key of the key file at `path`, as _load() gives it; the file is
    read once."""
    return _load(path, _keys.read_key_file(path), unlock, private, exposed, comment, sized)


def _line(key: "Union[PrivateKey, PublicKey]", comment: Optional[str] = None) -> str:
    """The line ``ssh-keygen -l -E sha256`` prints for the key: with its own
    comment, or `comment`."""
    public = key.public_key() if isinstance(key, PrivateKey) else key
    return _keys.fingerprint_line(public.bits, public.fingerprint,
                                  public.comment if comment is None else comment)


def _key_of(opened: _Opened, comment: Optional[str],
            private: bool) -> "Union[PrivateKey, PublicKey]":
    if private:
        return PrivateKey._new(opened.key, opened.text, comment)
    return PublicKey._new(opened.key, comment)


def _checked_size(name: str, key: Any) -> None:
    _keys.refuse_too_small(name, _keys.octets(key), _keys.bits(key))


def _format(format: str) -> str:
    try:
        return _keys.format_named(format)
    except ValueError as e:
        raise ValueError("format: {}".format(e)) from None


def _octets(value: Data, what: str) -> bytes:
    if type(value) is bytes:
        return value
    if isinstance(value, str):
        # Lone surrogates pass as what they would be, so that the rules
        # below refuse them as they refuse any other octets.
        return value.encode("utf-8", "surrogatepass")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError("{} is str or bytes, not {}".format(what, type(value).__name__))


def _cannot_change(self: object, name: str, value: object = None) -> None:
    raise AttributeError("{} objects cannot be changed".format(type(self).__name__))


# --------------------------------------------------------------- the rules


def _issue(prepared: _texts.PreparedKey, data: bytes) -> str:
    try:
        return _texts.issue(prepared, data).decode("ascii")
    except Failure as e:
        message = str(e)
    try:
        data.decode("utf-8")
        fits = len(data) <= _texts.data_limit(prepared.k)
    except UnicodeDecodeError:
        fits = False
    # What the data is refused for is the caller's to fix; anything else is
    # the module's refusal of the key's own operation.
    raise (Error if fits else DataError)(message)


def _read(reader: _texts.Reader, raw: bytes) -> Tuple[int, str]:
    try:
        return reader.read_str(_texts.without_bom(raw))
    except Failure as e:
        raise NotGenuine(str(e)) from None


def _genuine(reader: _texts.Reader, text: Data) -> bool:
    try:
        _read(reader, _octets(text, "a text"))
    except NotGenuine:
        return False
    return True


def _read_all(reader: _texts.Reader, texts: Iterable[Data], jobs: int) -> List[str]:
    _check_jobs(jobs)
    return [data for _, data in _batch(reader, texts, "a text", jobs, _read_item)]


class _ItemFailed(Failure):
    """One item of a batch failed: its index and its error, which cross
    from a worker process as they are."""

    def __init__(self, index: int, error: Exception) -> None:
        super().__init__(index, error)
        self.index, self.error = index, error


def _issue_item(prepared: _texts.PreparedKey, index: int, data: bytes) -> str:
    try:
        return _issue(prepared, data)
    except Error as e:
        raise _ItemFailed(index, e) from None


def _read_item(reader: _texts.Reader, index: int, raw: bytes) -> Tuple[int, str]:
    try:
        return _read(reader, raw)
    except Error as e:
        raise _ItemFailed(index, e) from None


def _items(values: Iterable[Data], what: str) -> Iterator[Tuple[int, bytes]]:
    for index, value in enumerate(values):
        try:
            yield index, _octets(value, what)
        except TypeError as e:
            raise _ItemFailed(index, e) from None


def _check_jobs(jobs: int) -> None:
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise TypeError("jobs is an int, not {}".format(type(jobs).__name__))
    if jobs < 0:
        raise ValueError("jobs must be 0 (one process for each CPU) or more, not {}"
                         .format(jobs))


def _batch(key: T, values: Iterable[Data], what: str, jobs: int,
           operation: Any) -> List[Any]:
    """Every item's result, in order, or BatchError for the first that fails;
    `jobs` already checked (_check_jobs), before anything else the call does."""
    from . import _jobs

    def told(message: str) -> None:
        warnings.warn(message, RuntimeWarning, stacklevel=4)

    try:
        results: List[Any] = _jobs.run(key, _items(values, what), jobs,
                                       operation=operation, warn=told)
    except _ItemFailed as e:
        raise BatchError("item {}: {}".format(e.index, e.error), e.index) from e.error
    except Failure as e:  # the batch's own machinery: a worker that died
        raise Error(str(e)) from None
    return results


# --------------------------------------------------------------- the keys


class _Key:
    """What both halves of a key hold: the key object and the key as the
    text rules take it, set once when made and never changed."""

    __slots__ = ("_key", "_prepared")
    _key: Any
    _prepared: _texts.PreparedKey
    __setattr__ = _cannot_change
    __delattr__ = _cannot_change

    def _set(self, *values: Tuple[str, object]) -> None:
        for name, value in values:
            object.__setattr__(self, name, value)

    @property
    def bits(self) -> int:
        """The size of the key: the bits of its modulus (2048, 4096...)."""
        return self._prepared.bits


class PublicKey(_Key):
    """The public half of an RSA key: reads and checks texts.

    Made by :func:`load_public_key` or :meth:`PrivateKey.public_key`.
    Immutable, safe to share between threads, and picklable.
    """

    __slots__ = ("_reader", "_fingerprint", "_comment")
    _reader: _texts.Reader  # the key alone, as the text rules read with it
    _fingerprint: Optional[str]  # worked out when first asked for (hashlib loads OpenSSL)
    _comment: Optional[str]

    def __init__(self) -> None:
        raise TypeError("a PublicKey comes from corvenic.load_public_key() or "
                        "PrivateKey.public_key()")

    @classmethod
    def _new(cls, key: Any, comment: Optional[str]) -> "PublicKey":
        self = object.__new__(cls)
        public = key.publickey()
        # The public half alone: it imports fast, and the module keeps it.
        text = public.export_key(format="PEM")
        prepared = _texts.PreparedKey(_texts.READ, text, _keys.octets(public),
                                      _keys.bits(public))
        self._set(("_key", public), ("_prepared", prepared),
                  ("_reader", _texts.Reader((prepared,))), ("_fingerprint", None),
                  ("_comment", comment))
        return self

    @property
    def fingerprint(self) -> str:
        """``SHA256:`` and the digest of the key, as ``ssh-keygen -l -E sha256``
        shows it."""
        found = self._fingerprint
        if found is None:
            # Two threads may both work it out: the same value, set twice.
            found = _keys.digest(self._key)
            object.__setattr__(self, "_fingerprint", found)
        return found

    @property
    def comment(self) -> Optional[str]:
        """The comment of the key, or None: its OpenSSH line's, or that of
        the public key file KEY.pub beside the key file KEY it was loaded
        from (as ``corvenic pubkey --fingerprint`` shows it)."""
        return self._comment

    def read(self, text: Data) -> str:
        """The data of a text this key's private half issued.

        Whitespace around and inside the text is let go; anything else that
        is not the one canonical text of a message raises
        :class:`NotGenuine`.
        """
        return _read(self._reader, _octets(text, "a text"))[1]

    def verify(self, text: Data) -> bool:
        """Whether the text is genuine: one that :meth:`read` reads."""
        return _genuine(self._reader, text)

    def read_many(self, texts: Iterable[Data], *, jobs: int = 1) -> List[str]:
        """The data of every text, in order, as :meth:`read` gives each: all
        of them, or :class:`BatchError` for the first that fails.

        ``jobs`` worker processes share the work (0: one for each CPU).
        """
        return _read_all(self._reader, texts, jobs)

    def public_bytes(self, format: str = "OpenSSH") -> bytes:
        """The key as ``corvenic pubkey`` writes it: ``"OpenSSH"`` (one
        ``ssh-rsa`` line) or ``"PEM"``, ending in a line feed."""
        from . import security

        exported: bytes = security.Security.generate_rsa_public(self._key, _format(format))[1]
        return exported + b"\n"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PublicKey):
            return NotImplemented
        return (self._key.n, self._key.e) == (other._key.n, other._key.e)

    def __hash__(self) -> int:
        return hash((self._key.n, self._key.e))

    def __repr__(self) -> str:
        return "<corvenic.PublicKey {} bits {}>".format(self.bits, self.fingerprint)

    def __reduce__(self) -> Tuple[Any, Tuple[bytes, Optional[str]]]:
        return _public_key_from, (self._prepared.key_text, self._comment)


def _public_key_from(text: bytes, comment: Optional[str]) -> PublicKey:
    return PublicKey._new(_keys.rsa().import_key(text), comment)


class PrivateKey(_Key):
    """An RSA private key: issues texts.

    Made by :func:`generate` or :func:`load_private_key`. Immutable and safe
    to share between threads; it cannot be pickled, so that no secret
    reaches a cache or a queue by accident.
    """

    __slots__ = ("_public", "_comment")
    _public: Optional[PublicKey]  # made when first asked for: issuing needs none
    _comment: Optional[str]

    def __init__(self) -> None:
        raise TypeError("a PrivateKey comes from corvenic.generate() or "
                        "corvenic.load_private_key()")

    @classmethod
    def _new(cls, key: Any, text: bytes, comment: Optional[str]) -> "PrivateKey":
        """`key` is the key object, or its public half where the module alone
        has imported the key; `text` is plain key text, never protected:
        what the module imports."""
        self = object.__new__(cls)
        prepared = _texts.PreparedKey(_texts.ISSUE, text, _keys.octets(key), _keys.bits(key))
        self._set(("_key", key), ("_prepared", prepared),
                  ("_public", None), ("_comment", comment))
        return self

    @property
    def fingerprint(self) -> str:
        """``SHA256:`` and the digest of the public half, as
        ``ssh-keygen -l -E sha256`` shows it."""
        return self.public_key().fingerprint

    def public_key(self) -> PublicKey:
        """The public half, which reads what this key issues."""
        public = self._public
        if public is None:
            with _MAKING:  # one object, whichever thread asks first
                public = self._public
                if public is None:
                    public = PublicKey._new(self._key, self._comment)
                    object.__setattr__(self, "_public", public)
        return public

    def issue(self, data: Data) -> str:
        """The text of `data` (a str is issued as its UTF-8), without a line end.

        :class:`DataError` for data longer than the key takes
        (``bits // 8 - 3`` octets, less a part octet) or bytes that are not
        UTF-8. A key of fewer than 2048 bits issues with a
        :class:`WeakKeyWarning`.
        """
        octets = _octets(data, "data")
        _warn_if_weak(self._prepared.bits, _texts.weak_issuing_key)  # once the call is taken
        return _issue(self._prepared, octets)

    def issue_many(self, items: Iterable[Data], *, jobs: int = 1) -> List[str]:
        """The text of every item, in order, as :meth:`issue` gives each:
        all of them, or :class:`BatchError` for the first that fails.

        ``jobs`` worker processes share the work (0: one for each CPU); the
        key reaches them through a pipe, never a file. A key of fewer than
        2048 bits issues with one :class:`WeakKeyWarning` for the call.
        """
        _check_jobs(jobs)
        _warn_if_weak(self._prepared.bits, _texts.weak_issuing_key)  # once the call is taken
        return _batch(self._prepared, items, "data", jobs, _issue_item)

    def private_bytes(self, passphrase: Optional[Passphrase] = None) -> bytes:
        """The private key as PEM, ending in a line feed, as ``keygen`` writes
        it: protected with `passphrase` (scrypt and AES-256) when one is given.
        ``ValueError`` for a passphrase that is empty or holds a NUL (where
        OpenSSL and ssh would end it, and read another)."""
        return self._private_text(passphrase) + b"\n"

    def _private_text(self, passphrase: Optional[Passphrase]) -> bytes:
        secret = _passphrase(passphrase, new=True)
        key = self._key
        if not key.has_private():  # imported by the module only, until now
            key = _keys.rsa().import_key(self._prepared.key_text)
        if secret is None:
            pem: bytes = key.export_key(format="PEM")
            return pem
        try:
            return _keys.protect(key, secret)
        except Failure as e:
            raise PassphraseError(str(e)) from None

    def public_bytes(self, format: str = "OpenSSH") -> bytes:
        """The public half, as :meth:`PublicKey.public_bytes` gives it."""
        return self.public_key().public_bytes(format)

    def save(self, path: "Union[str, os.PathLike[str]]", *,
             passphrase: Optional[Passphrase] = None, comment: Optional[str] = None,
             force: bool = False) -> None:
        """Writes the key pair as ``corvenic keygen`` does: the private key to
        `path` (mode 0600, protected when `passphrase` is given) and the
        public key to `path` + ``".pub"`` (OpenSSH, with `comment`, or the
        key's own comment), both or neither.

        An existing file is replaced only with ``force=True`` (the old pair
        comes back if the new one cannot be put in place). Two programs that
        save to one place save one after the other. :class:`KeyFileError`
        when the pair cannot be written; ``ValueError`` for an empty path, a
        comment that is not one line of text, or a passphrase that
        :meth:`private_bytes` refuses.
        """
        names = _keys.pair_names(_path(path))
        if comment is None:
            comment = self._comment
        elif not isinstance(comment, str):
            raise TypeError("a comment is str, not {}".format(type(comment).__name__))
        else:
            _keys.checked_comment(comment)
        private = self._private_text(passphrase)
        try:
            targets = _pair.pair_targets(names, replace=bool(force), force=_FORCE)
            self._write_pair(names, targets, private, comment, bool(force), _FORCE)
        except Failure as e:
            raise KeyFileError(str(e)) from None

    def _write_pair(self, names: Sequence[str], targets: Sequence[str], private: bytes,
                    comment: Optional[str], replace: bool,
                    force: str = _pair.FORCE) -> List[_pair.PairFile]:
        """Writes the private key text `private` and the public key line to
        `targets` (found by pair_targets() for `names`), both or neither;
        raises Failure."""
        public = self.public_bytes("OpenSSH")[:-1]
        files = _keys.pair_files(names, targets, private, public, comment, force)
        _pair.write_pair(files, replace)
        return files

    def __repr__(self) -> str:
        return "<corvenic.PrivateKey {} bits {}>".format(self.bits, self.fingerprint)

    def __reduce_ex__(self, protocol: object) -> Any:
        raise TypeError("a PrivateKey cannot be pickled: save it with a passphrase, or "
                        "send its public_key()")

    def __copy__(self) -> "PrivateKey":
        return self  # immutable

    def __deepcopy__(self, memo: object) -> "PrivateKey":
        return self


class KeyRing:
    """Several public keys, tried in order: the first that reads a text
    reads it, as ``--key`` given more than once. For moving to a new key:
    put the new key first, and texts of the old one still read.
    """

    __slots__ = ("_keys", "_reader")
    _keys: Tuple[PublicKey, ...]
    _reader: _texts.Reader
    __setattr__ = _cannot_change
    __delattr__ = _cannot_change

    def __init__(self, keys: Iterable[Union[PublicKey, PrivateKey]]) -> None:
        found: List[PublicKey] = []
        for key in keys:
            if isinstance(key, PrivateKey):
                key = key.public_key()
            if not isinstance(key, PublicKey):
                raise TypeError("a KeyRing holds PublicKey objects, not {}".format(
                    type(key).__name__))
            found.append(key)
        if not found:
            raise ValueError("a KeyRing needs at least one key")
        object.__setattr__(self, "_keys", tuple(found))
        object.__setattr__(self, "_reader", _texts.Reader([key._prepared for key in found]))

    @property
    def keys(self) -> Tuple[PublicKey, ...]:
        """The keys, in the order they are tried."""
        return self._keys

    def __len__(self) -> int:
        return len(self._keys)

    def __iter__(self) -> Iterator[PublicKey]:
        return iter(self._keys)

    def read(self, text: Data) -> str:
        """The data of a text that one of the keys' private halves issued;
        :class:`NotGenuine` when none of them reads it."""
        return self.read_with_key(text)[0]

    def read_with_key(self, text: Data) -> Tuple[str, PublicKey]:
        """The data of the text and the key that read it: the first in order."""
        index, data = _read(self._reader, _octets(text, "a text"))
        return data, self._keys[index]

    def verify(self, text: Data) -> bool:
        """Whether one of the keys reads the text."""
        return _genuine(self._reader, text)

    def read_many(self, texts: Iterable[Data], *, jobs: int = 1) -> List[str]:
        """The data of every text, in order, each read by the first key that
        reads it: all of them, or :class:`BatchError` for the first that
        fails. ``jobs`` as :meth:`PublicKey.read_many` takes it."""
        return _read_all(self._reader, texts, jobs)

    def __repr__(self) -> str:
        return "<corvenic.KeyRing of {}>".format(", ".join(
            "{} bits {}".format(key.bits, key.fingerprint) for key in self._keys))

    def __reduce__(self) -> Tuple[Any, Tuple[Tuple[PublicKey, ...]]]:
        return KeyRing, (self._keys,)


# ------------------------------------------------------------ the makers


def generate(bits: int = 4096) -> PrivateKey:
    """A new RSA private key of `bits` bits (1024 to 16384), as ``corvenic
    keygen`` makes it. Takes seconds at 4096 bits. Under 2048 bits the key is
    weak: it is made, with a :class:`WeakKeyWarning`."""
    key = _generate(bits)
    _warn_if_weak(bits, _texts.weak_new_key)
    return key


def _warn_if_weak(bits: int, text: Callable[[int], str]) -> None:
    if bits < _texts.WEAK_BITS:
        warnings.warn(text(bits), WeakKeyWarning, stacklevel=3)  # the caller's line


def _generate(bits: int) -> PrivateKey:
    """generate() without the warning: keygen says it its own way."""
    if isinstance(bits, bool) or not isinstance(bits, int):
        raise TypeError("bits is an int, not {}".format(type(bits).__name__))
    try:
        _keys.checked_bits(bits)
    except ValueError as e:
        raise ValueError("bits {}".format(e)) from None
    key, pem = _texts.security().generate_rsa_private(bits)
    return PrivateKey._new(key, pem, None)


def load_private_key(source: Source, *,
                     passphrase: Optional[Passphrase] = None) -> PrivateKey:
    """The private key in a key file (`source` a path: str or os.PathLike)
    or in key text (`source` bytes): PEM (PKCS #1 or PKCS #8), DER or
    OpenSSH, protected or not, as the command line reads them.

    A protected key needs `passphrase` (bytes, or str as UTF-8):
    :class:`PassphraseError` without it, with a wrong one, or with one that
    holds a NUL (which no key corvenic reads can have); a key that is not
    protected needs none, and one given is not used. ``ValueError`` for an
    empty path or passphrase.
    :class:`KeyFileError` when the key cannot be read, is not RSA, or is a
    public key. A key file that others may read gives an
    :class:`ExposedKeyWarning`.
    """
    secret = _passphrase(passphrase, new=False)
    key = _from_source(source, lambda name, data: _import(name, data, secret,
                                                            "give it with passphrase="), True)
    assert isinstance(key, PrivateKey)
    return key


def load_public_key(source: Source) -> PublicKey:
    """The public key in a key file (`source` a path) or key text (bytes):
    an OpenSSH ``ssh-rsa`` line, PEM, DER, or any form of a private key that
    is not protected (its public half is taken).

    :class:`KeyFileError` when the key cannot be read or is not RSA;
    :class:`PassphraseError` for a protected private key (open it with
    :func:`load_private_key` and take its ``public_key()``).
    """
    how = "load it with load_private_key(..., passphrase=...).public_key()"
    key = _from_source(source, lambda name, data: _import(name, data, None, how), False)
    assert isinstance(key, PublicKey)
    return key


def _from_source(source: Source, unlock: Unlock, private: bool) -> "Union[PrivateKey, PublicKey]":
    name, path, data = _read_source(source)

    def exposed(text: str) -> None:
        warnings.warn(text, ExposedKeyWarning, stacklevel=5)  # the caller's line

    try:
        if path is not None:
            return _load(path, data, unlock, private, exposed)
        opened = _open(name, data, unlock, private)
        return _key_of(opened, _keys.openssh_comment(data), private)
    except _keys.PassphraseFailure as e:
        raise PassphraseError(str(e)) from None
    except Failure as e:
        raise KeyFileError(str(e)) from None


__all__ = ["PrivateKey", "PublicKey", "KeyRing", "generate", "load_private_key",
           "load_public_key"]
