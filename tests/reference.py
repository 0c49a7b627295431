"""Oracles for the tests: the plain rendering of the module (bench/plain.py,
the same one the benchmarks time) and plain readings of blocks.

`encrypt` is the rendering's writer with the real dependency; `parse_block`
reads blocks the way the module must: strictly, keeping zero octets.
"""
import base64
import os
import sys

from Crypto.Util.number import bytes_to_long, ceil_div, long_to_bytes, size

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))
import plain  # noqa: E402

FILENAME = plain.FILENAME
bind = plain.bind
functions = plain.functions
encrypt = plain.functions()["rsa_pri_encrypt"]


def k_of(key):
    return ceil_div(size(key.n), 8)


def raw_private(block, key):
    """Puts any k-octet block through the private-key operation, as Base64 bytes."""
    k = k_of(key)
    return base64.b64encode(long_to_bytes(key._decrypt(bytes_to_long(block)), k))


def parse_block(block):
    """The data of a block in one of the two forms the writer makes, else None."""
    if block[:2] == b"\x00\x01":
        rest = block[2:].lstrip(b"\xff")
        return rest[1:] if rest[:1] == b"\x00" else None
    if block[:2] == b"\x01\x00":
        return block[2:]
    return None
