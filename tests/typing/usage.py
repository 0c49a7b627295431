"""Checked by mypy, not run: what a typed caller of the module writes."""
import os
import pathlib
from typing import List, Optional, Tuple

from Crypto.PublicKey import RSA

import corvenic

from corvenic.security import Security


def issue(message: str) -> str:
    key, pem = Security.generate_rsa_private(2048)
    public: RSA.RsaKey
    public, openssh = Security.generate_rsa_public(key, export_format="OpenSSH")
    text: str = Security.rsa_pri_encrypt(message.encode("utf-8"), pem)
    data: str = Security.rsa_pub_decrypt(text.encode("ascii"), openssh)
    return data


def forget_keys() -> int:
    corvenic.clear_key_cache()
    info: corvenic.KeyCacheInfo = corvenic.key_cache_info()
    return info.capacity - info.keys if info.enabled else 0


def licence_server(key_file: str, passphrase: bytes, orders: List[str]) -> List[str]:
    key: corvenic.PrivateKey = corvenic.load_private_key(key_file, passphrase=passphrase)
    public: corvenic.PublicKey = key.public_key()
    texts: List[str] = key.issue_many(orders, jobs=2)
    one: str = key.issue(b"licence: 10 seats")
    assert public.verify(one) and public.read(one.encode("ascii")) == "licence: 10 seats"
    bits: int = key.bits
    fingerprint: str = key.fingerprint + public.fingerprint + (public.comment or "")
    pem: bytes = key.private_bytes("secret") + key.public_bytes(format="PEM")
    key.save(pathlib.Path("issuer"), passphrase=passphrase, comment="shop", force=True)
    return texts + [fingerprint, str(bits), pem.decode()]


def rotation(old: "os.PathLike[str]", new: bytes, texts: List[bytes]) -> Tuple[str, ...]:
    ring = corvenic.KeyRing([corvenic.load_public_key(new), corvenic.load_public_key(old),
                             corvenic.generate(2048)])
    try:
        data, key = ring.read_with_key(texts[0])
    except corvenic.NotGenuine:
        return ()
    except corvenic.PassphraseError as e:
        error: corvenic.KeyFileError = e
        raise error
    try:
        many: List[str] = ring.read_many(texts, jobs=0)
    except corvenic.BatchError as e:
        index: int = e.index
        cause: Optional[BaseException] = e.__cause__
        return (str(index), str(cause))
    base: corvenic.Error = corvenic.DataError("x")
    value: ValueError = corvenic.NotGenuine("y")
    return (data, key.fingerprint, str(ring.verify(texts[0])), str(base), str(value)) + \
        tuple(many)
