"""Checked by mypy, not run: what a typed caller of the module writes."""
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
