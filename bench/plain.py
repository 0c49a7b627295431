"""The module written in plain Python: the one rendering that the benchmarks
and the differential tests both use.

Its lines are laid out as the module numbers its own: the imports on 1-5, the
class from 13, each method's "def" on the line of the module's own code
object (read from the module, not restated here), and each statement of a
method on its own line after the docstring, as the module counts them. So a
failure in the rendering points at the same line as the module's traceback
entry. The docstring and the metadata are read from the module too.

`bind(namespace)` returns the four functions with `namespace` as their
globals, so they look up exactly the same names, in the same place, as the
extension's methods do; the namespace itself is left unchanged.
"""
import re
import types

TEMPLATE = '''\
import base64
import Crypto
from Crypto.Cipher import PKCS1_OAEP
from Crypto.Util.number import ceil_div, bytes_to_long, long_to_bytes
from Crypto.PublicKey import RSA

__author__ = {author!r}
__date__ = {date!r}
__contact__ = {contact!r}
__copyright__ = {copyright!r}


class Security:

    def rsa_pri_encrypt(plaintext='', prk=None):
        """{doc}"""
        assert isinstance(plaintext, bytes)
        assert isinstance(prk, bytes)
        signer = PKCS1_OAEP.new(RSA.importKey(prk))
        mod_bits = Crypto.Util.number.size(signer._key.n)
        k_byte_len = ceil_div(mod_bits, 8)
        ps = b'\\xff' * (k_byte_len - len(plaintext) - 3)
        db = b'\\x00\\x01' + ps + b'\\x00' + plaintext
        db_int = bytes_to_long(db)
        m_int = signer._key._decrypt(db_int)
        signature = long_to_bytes(m_int, k_byte_len)
        return base64.b64encode(signature).decode()

    def rsa_pub_decrypt(cipher_text='', pbk=None):
        assert isinstance(cipher_text, bytes)
        assert isinstance(pbk, bytes)
        cipher_text = base64.b64decode(cipher_text)
        verifier = PKCS1_OAEP.new(RSA.importKey(pbk))
        mod_bits = Crypto.Util.number.size(verifier._key.n)
        k_byte_len = ceil_div(mod_bits, 8)
        if len(cipher_text) != k_byte_len:
            raise ValueError("Invalid cipher_text")
        signature_int = bytes_to_long(cipher_text)
        plain_text_int = verifier._key._encrypt(signature_int)
        plain_text = long_to_bytes(plain_text_int, k_byte_len)
        pos = 2 if plain_text[:2] == b'\\x01\\x00' else len(plain_text) - len(plain_text[2:].lstrip(b'\\xff')) + 1 if plain_text[:2] == b'\\x00\\x01' else 0
        if plain_text[pos - 1:pos] != b'\\x00':
            raise ValueError("Invalid cipher_text")
        return plain_text[pos:].decode()

    def generate_rsa_private(length=4096, export_format='PEM'):
        private = RSA.generate(length)
        private_pem = private.exportKey(format=export_format)
        return private, private_pem

    def generate_rsa_public(private=None, export_format='OpenSSH'):
        assert isinstance(private, RSA.RsaKey)
        public = private.publickey()
        public_openssh = public.exportKey(format=export_format)
        return public, public_openssh


__test__ = {{}}
'''

FILENAME = "plain rendering"


def source():
    """The rendering's text, with the module's docstring, metadata and lines."""
    import corvenic.security as module

    text = TEMPLATE.format(doc=module.Security.rsa_pri_encrypt.__doc__,
                           author=module.__author__, date=module.__date__,
                           contact=module.__contact__, copyright=module.__copyright__)
    out = []
    for line in text.split("\n"):
        method = re.match(r"    def (\w+)\(", line)
        if method:
            target = getattr(module.Security, method.group(1)).__code__.co_firstlineno
            if len(out) + 1 > target:
                raise ValueError("the module puts {}() on line {}, among the lines of what "
                                 "comes before it".format(method.group(1), target))
            out += [""] * (target - 1 - len(out))
        out.append(line)
    return "\n".join(out)


_CLASS = []


def _rendered_class():
    if not _CLASS:
        scratch = {}
        exec(compile(source(), FILENAME, "exec"), scratch)
        _CLASS.append(scratch["Security"])
    return _CLASS[0]


def functions():
    """The four functions with the rendering's own globals: its imports."""
    return {name: f for name, f in vars(_rendered_class()).items()
            if isinstance(f, types.FunctionType)}


def bind(namespace):
    """The four functions, in the class's order, with `namespace` as globals."""
    bound = {}
    for name, f in functions().items():
        g = types.FunctionType(f.__code__, namespace, f.__name__, f.__defaults__)
        g.__qualname__ = f.__qualname__
        g.__doc__ = f.__doc__
        bound[name] = g
    return bound
