"""Plain-Python renderings of the codec, used as oracles by the tests.

`encrypt` is the straightforward rendering of the writer's steps; `decrypt`
reads blocks the way the module must: strictly, keeping zero octets.
"""
import base64

from Crypto.Util.number import bytes_to_long, ceil_div, long_to_bytes, size
from Crypto.PublicKey import RSA


def k_of(key):
    return ceil_div(size(key.n), 8)


def encrypt(plaintext, private_pem):
    key = RSA.importKey(private_pem)
    k = k_of(key)
    ps = b"\xff" * (k - len(plaintext) - 3)
    db = b"\x00\x01" + ps + b"\x00" + plaintext
    return base64.b64encode(long_to_bytes(key._decrypt(bytes_to_long(db)), k)).decode()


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
