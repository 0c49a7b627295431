"""What ``corvenic.key_cache_info()`` returns (apart from the package's
``__init__`` so that loading the package imports nothing)."""
from typing import NamedTuple


class KeyCacheInfo(NamedTuple):
    """What ``corvenic.security`` keeps of imported keys right now."""

    keys: int  # imported keys kept, private ones included
    capacity: int  # the most it keeps; the least recently used goes first
    enabled: bool  # False when CORVENIC_KEY_CACHE=0 was set at import
