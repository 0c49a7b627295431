"""The four method bodies written in plain Python, for comparison.

`bind(namespace)` returns functions whose globals are `namespace`, so they look
up exactly the same names, in the same place, as the extension's methods do.
"""

SOURCE = '''
def rsa_pri_encrypt(plaintext='', prk=None):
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
    if plain_text[:2] == b'\\x00\\x01':
        rest = plain_text[2:].lstrip(b'\\xff')
        if rest[:1] != b'\\x00':
            raise ValueError("Invalid cipher_text")
        plain_text = rest[1:]
    elif plain_text[:2] == b'\\x01\\x00':
        plain_text = plain_text[2:]
    else:
        raise ValueError("Invalid cipher_text")
    return plain_text.decode()


def generate_rsa_private(length=4096, export_format='PEM'):
    private = RSA.generate(length)
    private_pem = private.exportKey(format=export_format)
    return private, private_pem


def generate_rsa_public(private=None, export_format='OpenSSH'):
    assert isinstance(private, RSA.RsaKey)
    public = private.publickey()
    public_openssh = public.exportKey(format=export_format)
    return public, public_openssh
'''


def bind(namespace):
    """The four functions, compiled with `namespace` as their globals."""
    code = compile(SOURCE, "bench/plain.py", "exec")
    exec(code, namespace)
    return {name: namespace.pop(name) for name in
            ("rsa_pri_encrypt", "rsa_pub_decrypt", "generate_rsa_private",
             "generate_rsa_public")}
