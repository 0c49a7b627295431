"""corvenic: short messages issued with an RSA private key, read with the public key.

The work is done by the extension module ``corvenic.security``; importing
this package does not load it (nor PyCryptodome), so ``corvenic --help``
stays fast.
"""
import sys
from typing import Any, NamedTuple

__version__ = "0.1.0"


class KeyCacheInfo(NamedTuple):
    """What ``corvenic.security`` keeps of imported keys right now."""

    keys: int  # imported keys kept, private ones included
    capacity: int  # the most it keeps; the least recently used goes first
    enabled: bool  # False when CORVENIC_KEY_CACHE=0 was set at import


def _function_type() -> Any:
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


def key_cache_info() -> KeyCacheInfo:
    """How many imported keys are kept now, the bound, and whether keeping is on."""
    keys, capacity, enabled = _function_type()._kept_keys()[:3]
    return KeyCacheInfo(keys, capacity, enabled)


__all__ = ["__version__", "KeyCacheInfo", "clear_key_cache", "key_cache_info"]
