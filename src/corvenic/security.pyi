"""Type information for the extension module corvenic.security."""
import base64 as base64
from typing import Any, Dict, Tuple

import Crypto as Crypto
from Crypto.Cipher import PKCS1_OAEP as PKCS1_OAEP
from Crypto.PublicKey import RSA as RSA
from Crypto.Util.number import bytes_to_long as bytes_to_long
from Crypto.Util.number import ceil_div as ceil_div
from Crypto.Util.number import long_to_bytes as long_to_bytes

__author__: str
__date__: str
__contact__: str
__copyright__: str
__test__: Dict[str, Any]

class Security:
    @staticmethod
    def rsa_pri_encrypt(plaintext: bytes = ..., prk: bytes = ...) -> str:
        """Base64 text of `plaintext` in a PKCS #1 v1.5 type 01 block, made with
        the private key text `prk`."""
    @staticmethod
    def rsa_pub_decrypt(cipher_text: bytes = ..., pbk: bytes = ...) -> str:
        """The data of a text made by rsa_pri_encrypt, read with the public key
        text `pbk`; ValueError("Invalid cipher_text") for any other text."""
    @staticmethod
    def generate_rsa_private(
        length: int = ..., export_format: str = ...
    ) -> Tuple[RSA.RsaKey, bytes]: ...
    @staticmethod
    def generate_rsa_public(
        private: RSA.RsaKey = ..., export_format: str = ...
    ) -> Tuple[RSA.RsaKey, bytes]: ...
