"""corvenic: short messages issued with an RSA private key, read with the public key.

The work is done by the extension module ``corvenic.security``; importing
this package does not load it (nor PyCryptodome), so ``corvenic --help``
stays fast.
"""
import sys

# Loading the package imports nothing (not even typing): the command's entry
# point runs right after it, and until then a Ctrl-C is a traceback.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from ._cache_info import KeyCacheInfo
elif sys.version_info >= (3, 7):
    def __getattr__(name: str) -> "Any":
        if name == "KeyCacheInfo":
            from ._cache_info import KeyCacheInfo
            return KeyCacheInfo
        raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))
else:  # no module __getattr__ before 3.7
    from ._cache_info import KeyCacheInfo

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


__all__ = ["__version__", "KeyCacheInfo", "clear_key_cache", "key_cache_info"]
