"""Interoperation with independent implementations of the same block format:
OpenSSL (pkeyutl with PKCS #1 v1.5 padding) and Node's crypto module."""
import base64
import shutil
import subprocess

import pytest

from conftest import key_pair

OPENSSL = shutil.which("openssl")
NODE = shutil.which("node")

needs_openssl = pytest.mark.skipif(OPENSSL is None, reason="openssl not installed")
needs_node = pytest.mark.skipif(NODE is None, reason="node not installed")

# Peers insist on at least eight padding octets: data of at most k - 11 octets.
DATA = [b"", b"licence: 10 seats, until 2027-12-31", b"\x00leading and trailing zero\x00",
        "ünïcødé".encode()]


@pytest.fixture(scope="module", params=[1024, 2048])
def kp(request, tmp_path_factory):
    pair = key_pair(request.param)
    folder = tmp_path_factory.mktemp("keys%d" % request.param)
    pair.private_path = folder / "private.pem"
    pair.public_path = folder / "public.pem"
    pair.private_path.write_bytes(pair.key.export_key(format="PEM", pkcs=8))
    pair.public_path.write_bytes(pair.public_pem)
    return pair


def run(args, data):
    proc = subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout


def longest(kp):
    return b"L" * (kp.k - 11)


NODE_PUBLIC_DECRYPT = """
const crypto = require('crypto'), fs = require('fs');
const out = crypto.publicDecrypt(
    {key: fs.readFileSync(process.argv[1]), padding: crypto.constants.RSA_PKCS1_PADDING},
    fs.readFileSync(0));
process.stdout.write(out);
"""

NODE_PRIVATE_ENCRYPT = """
const crypto = require('crypto'), fs = require('fs');
const out = crypto.privateEncrypt(
    {key: fs.readFileSync(process.argv[1]), padding: crypto.constants.RSA_PKCS1_PADDING},
    fs.readFileSync(0));
process.stdout.write(out);
"""


@needs_openssl
class TestOpenSSL:
    def test_reads_our_texts(self, Security, kp):
        for data in DATA + [longest(kp)]:
            text = Security.rsa_pri_encrypt(data, kp.private_pem)
            recovered = run([OPENSSL, "pkeyutl", "-verifyrecover", "-pubin", "-inkey",
                             str(kp.public_path), "-pkeyopt", "rsa_padding_mode:pkcs1"],
                            base64.b64decode(text))
            assert recovered == data

    def test_we_read_its_texts(self, Security, kp):
        # pkeyutl -sign takes at most 64 octets ("looks too long to be a hash").
        for data in DATA + [b"S" * 64]:
            signed = run([OPENSSL, "pkeyutl", "-sign", "-inkey", str(kp.private_path),
                          "-pkeyopt", "rsa_padding_mode:pkcs1"], data)
            assert len(signed) == kp.k
            text = base64.b64encode(signed)
            assert Security.rsa_pub_decrypt(text, kp.public_ssh) == data.decode()
            # Its blocks are ours exactly: same data and key, same text.
            assert text.decode() == Security.rsa_pri_encrypt(data, kp.private_pem)

    def test_refuses_what_we_refuse(self, Security, kp):
        other = key_pair(kp.key.n.bit_length(), 1)
        text = Security.rsa_pri_encrypt(b"message", other.private_pem)
        proc = subprocess.run([OPENSSL, "pkeyutl", "-verifyrecover", "-pubin", "-inkey",
                               str(kp.public_path), "-pkeyopt", "rsa_padding_mode:pkcs1"],
                              input=base64.b64decode(text), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        assert proc.returncode != 0
        # Refused by the block check, or by the dependency when the text's
        # integer is above this modulus.
        with pytest.raises(ValueError, match="^(Invalid cipher_text|Plaintext too large)$"):
            Security.rsa_pub_decrypt(text.encode(), kp.public_ssh)


@needs_node
class TestNode:
    def test_reads_our_texts(self, Security, kp):
        for data in DATA + [longest(kp)]:
            text = Security.rsa_pri_encrypt(data, kp.private_pem)
            recovered = run([NODE, "-e", NODE_PUBLIC_DECRYPT, str(kp.public_path)],
                            base64.b64decode(text))
            assert recovered == data

    def test_we_read_its_texts(self, Security, kp):
        for data in DATA + [longest(kp)]:
            encrypted = run([NODE, "-e", NODE_PRIVATE_ENCRYPT, str(kp.private_path)], data)
            text = base64.b64encode(encrypted)
            assert Security.rsa_pub_decrypt(text, kp.public_ssh) == data.decode()
