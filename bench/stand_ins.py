"""Trivial Python stand-ins for every module global the methods read, so that
only the module's own work runs: the frame benchmark (bench/run.py) and the
leak checks (tests/leakcheck.py) both bind these.

`stand_ins(**override)` gives a fresh set of globals, with any of them
replaced; the objects they hand out are the module-level ones below.
"""
import types

K = 256  # octets of the stand-in modulus
DATA = b"hello"
BLOCK = b"\x00\x01" + b"\xff" * (K - 3 - len(DATA)) + b"\x00" + DATA
DECODED = b"\x01" * K
EXPORTED = b"exported key"


class StubKey:
    n = 1 << (8 * K - 1)

    def _decrypt(self, x):
        return x

    def _encrypt(self, y):
        return y

    def publickey(self):
        return self

    def exportKey(self, format):
        return EXPORTED


KEY = StubKey()
CIPHER = types.SimpleNamespace(_key=KEY)


def stand_ins(**override):
    """The globals: PKCS1_OAEP, RSA, Crypto, ceil_div, bytes_to_long,
    long_to_bytes and base64, each trivial."""
    number = types.SimpleNamespace(size=lambda n: 8 * K)
    values = {
        "PKCS1_OAEP": types.SimpleNamespace(new=lambda key: CIPHER),
        "RSA": types.SimpleNamespace(RsaKey=StubKey, importKey=lambda text: KEY,
                                     generate=lambda length: KEY),
        "Crypto": types.SimpleNamespace(Util=types.SimpleNamespace(number=number)),
        "ceil_div": lambda a, b: K,
        "bytes_to_long": lambda b: 1,
        "long_to_bytes": lambda i, k: BLOCK,
        "base64": types.SimpleNamespace(b64encode=lambda b: b"QUJD",
                                        b64decode=lambda t: DECODED),
    }
    values.update(override)
    return values
