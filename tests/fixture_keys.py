"""Fixed RSA keys for the tests that need some key but do not test making one.

Generating keys was a large part of every CI lane's time, some ten times
larger under emulation (aarch64 on qemu); and with the same keys every run, a
failure shows again with the keys it failed with. The keys live in
fixture_keys.json, which running this file writes afresh:

    python tests/fixture_keys.py

(never edit that file by hand). A size or slot the file does not hold is
generated when asked for, so a test may ask for a new one before the file is
made again. Tests that are about making keys still make their own.
"""
import json
import os

from Crypto.PublicKey import RSA
from Crypto.Util.number import getPrime, inverse

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "fixture_keys.json")

# The keys the file holds. SLOTS: how many distinct keys of each size, for
# key(bits, slot). EXACT: sizes whose key has a modulus of exactly that many
# bits, for key_with_bits(bits); below 1024 bits (what RSA.generate refuses)
# they are made from two primes.
SLOTS = {1024: 21, 2048: 2, 4096: 1}
EXACT = (24, 32, 80, 88, 512, 1020, 1024, 1031, 2048, 2049)

_texts = []


def _stored(kind, bits, slot=None):
    """The file's PEM text for a key, or None."""
    if not _texts:
        try:
            with open(DATA) as f:
                _texts.append(json.load(f))
        except FileNotFoundError:
            _texts.append({"slots": {}, "exact": {}})
    text = _texts[0][kind].get(str(bits))
    if text is not None and slot is not None:
        text = text[slot] if slot < len(text) else None
    return None if text is None else text.encode("ascii")


def generate_with_bits(bits):
    """A new key whose modulus has exactly `bits` bits."""
    while True:
        if bits >= 1024:
            key = RSA.generate(bits)  # it rounds some sizes
            if key.n.bit_length() == bits:
                return key
            continue
        p, q = getPrime(bits // 2), getPrime(bits - bits // 2)
        try:
            d = inverse(65537, (p - 1) * (q - 1))
        except ValueError:
            continue
        if p != q and (p * q).bit_length() == bits:
            return RSA.construct((p * q, 65537, d, p, q))


def key(bits, slot=0):
    """The fixed key `slot` of `bits` bits; a new key when the file holds none there."""
    text = _stored("slots", bits, slot)
    return RSA.generate(bits) if text is None else RSA.import_key(text)


def key_with_bits(bits):
    """The fixed key whose modulus has exactly `bits` bits; a new one when the
    file holds none of that size."""
    text = _stored("exact", bits)
    return generate_with_bits(bits) if text is None else RSA.import_key(text)


def main():
    slots = {bits: [RSA.generate(bits) for _ in range(count)] for bits, count in SLOTS.items()}
    exact = {bits: generate_with_bits(bits) for bits in EXACT}
    moduli = [k.n for keys in slots.values() for k in keys] + [k.n for k in exact.values()]
    assert len(set(moduli)) == len(moduli), "two keys alike: run again"

    def pem(k):
        return k.export_key(format="PEM").decode("ascii")

    texts = {"slots": {str(bits): [pem(k) for k in keys] for bits, keys in slots.items()},
             "exact": {str(bits): pem(k) for bits, k in exact.items()}}
    with open(DATA + ".new", "w") as f:
        json.dump(texts, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(DATA + ".new", DATA)


if __name__ == "__main__":
    main()
