"""corvenic: short messages issued with an RSA private key, read with the public key.

The work is done by the extension module ``corvenic.security``; importing
this package does not load it (nor PyCryptodome), so ``corvenic --help``
stays fast.
"""
import sys

# Loading the package imports nothing (not even typing): the command's entry
# point runs right after it, and until then a Ctrl-C is a traceback.
TYPE_CHECKING = False
# Where each name of the package lives; a name is imported when first used.
_LAZY = {
    "KeyCacheInfo": "_cache_info",
    "generate": "keys", "load_private_key": "keys", "load_public_key": "keys",
    "PrivateKey": "keys", "PublicKey": "keys", "KeyRing": "keys",
    "Error": "errors", "NotGenuine": "errors", "KeyFileError": "errors",
    "PassphraseError": "errors", "DataError": "errors", "BatchError": "errors",
    "ExposedKeyWarning": "errors", "WeakKeyWarning": "errors",
}
if TYPE_CHECKING:
    from typing import Any, List

    # "as": names this package exports, for type checkers.
    from ._cache_info import KeyCacheInfo as KeyCacheInfo
    from .errors import BatchError as BatchError, DataError as DataError, Error as Error, \
        ExposedKeyWarning as ExposedKeyWarning, KeyFileError as KeyFileError, \
        NotGenuine as NotGenuine, PassphraseError as PassphraseError, \
        WeakKeyWarning as WeakKeyWarning
    from .keys import KeyRing as KeyRing, PrivateKey as PrivateKey, PublicKey as PublicKey, \
        generate as generate, load_private_key as load_private_key, \
        load_public_key as load_public_key
else:
    class _Package(type(sys)):
        """The package's module type: a name of _LAZY is imported on its first
        use. (A class of its own rather than a module __getattr__, which 3.6
        does not have, so that every version loads the same way.)"""

        def __getattr__(self, name: str) -> "Any":
            module = _LAZY.get(name)
            if module is None:
                raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
            import importlib

            value = getattr(importlib.import_module("." + module, __name__), name)
            setattr(self, name, value)  # found at once from now on
            return value

        def __dir__(self) -> "List[str]":
            return sorted(set(vars(self)) | set(_LAZY))

    sys.modules[__name__].__class__ = _Package

__version__ = "0.1.0"


def _function_type() -> "Any":
    # The cache is reached through the module's function type, so that the
    # namespace of corvenic.security keeps exactly its own names.
    from . import security

    return type(security.Security.rsa_pri_encrypt)


def clear_key_cache() -> None:
    """Drops every imported key that ``corvenic.security`` keeps between calls.

    The next call with a key text imports it again. Nothing is kept before the
    module is first imported, so this does not import it.
    """
    # The module stays loaded once imported, even when taken out of
    # sys.modules; then it is still bound here.
    if "corvenic.security" in sys.modules or "security" in globals():
        _function_type()._drop_kept_keys()


def key_cache_info() -> "KeyCacheInfo":
    """How many imported keys are kept now, the bound, and whether keeping is on."""
    from ._cache_info import KeyCacheInfo

    keys, capacity, enabled = _function_type()._kept_keys()[:3]
    return KeyCacheInfo(keys, capacity, enabled)


__all__ = ["__version__", "clear_key_cache", "key_cache_info"] + sorted(_LAZY)
