"""Which key texts are kept: every form RSA.importKey reads, each kept after
one import; and a key is kept for a text only when it is the key at its place
in the text's structure, whatever a patched helper inside the dependency
returned."""
import base64

import pytest
from Crypto.PublicKey import RSA

import corvenic
from conftest import key_pair
from test_keycache import DATA, calls_of_import, kept
from test_secret_octets import openssh_private


@pytest.fixture(autouse=True)
def empty_cache():
    corvenic.clear_key_cache()
    yield
    corvenic.clear_key_cache()


def pem_lines(text, change):
    """A PEM text with each body line (not the armour) passed through `change`."""
    lines = text.split(b"\n")
    return b"\n".join([lines[0]] + [change(line) for line in lines[1:-1]] + [lines[-1]])


def one_body_line(text):
    lines = text.split(b"\n")
    return b"\n".join([lines[0], b"".join(lines[1:-1]), lines[-1]])


def with_header(text, header=b"Comment: issued by the build farm"):
    first, rest = text.split(b"\n", 1)
    return first + b"\n" + header + b"\n" + rest


def renderings(key):
    """Private and public texts of `key` in the forms that importKey reads,
    each with the method that takes it."""
    pem = key.export_key("PEM")
    forms = {
        "PKCS#1 PEM": pem,
        "PKCS#8 PEM": key.export_key("PEM", pkcs=8),
        "PKCS#1 DER": key.export_key("DER"),
        "PKCS#8 DER": key.export_key("DER", pkcs=8),
        "PEM with a header line": with_header(pem),
        "PEM with two header lines": with_header(with_header(pem), b"Proc-Note: x"),
        "PEM with trailing spaces": pem_lines(pem, lambda l: l + b"  "),
        "PEM with indented lines": pem_lines(pem, lambda l: b"    " + l),
        "PEM with CR LF": pem.replace(b"\n", b"\r\n"),
        "PEM as one body line": one_body_line(pem),
    }
    forms["OpenSSH private"] = openssh_private(key)
    public = key.publickey()
    public_forms = {
        "OpenSSH line": public.export_key("OpenSSH"),
        "OpenSSH line with a comment": public.export_key("OpenSSH") + b" ops@host",
        "SubjectPublicKeyInfo PEM": public.export_key("PEM"),
        "SubjectPublicKeyInfo DER": public.export_key("DER"),
        "PKCS#1 public PEM": public.export_key("PEM", pkcs=1)
        if "pkcs" in RSA.RsaKey.export_key.__code__.co_varnames else None,
    }
    return forms, {k: v for k, v in public_forms.items() if v is not None}


KEY = key_pair(1024)
PRIVATE_FORMS, PUBLIC_FORMS = renderings(KEY.key)


def readable(text):
    try:
        RSA.importKey(text)
        return True
    except (ValueError, IndexError, TypeError):
        return False


@pytest.mark.parametrize("form", sorted(PRIVATE_FORMS))
def test_every_private_form_is_kept(Security, form):
    text = PRIVATE_FORMS[form]
    if not readable(text):
        pytest.skip("this PyCryptodome does not read it")
    expected = Security.rsa_pri_encrypt(DATA, KEY.private_pem)
    assert Security.rsa_pri_encrypt(DATA, text) == expected
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, text)) == 0


@pytest.mark.parametrize("form", sorted(PUBLIC_FORMS))
def test_every_public_form_is_kept(Security, form):
    text = PUBLIC_FORMS[form]
    issued = Security.rsa_pri_encrypt(DATA, KEY.private_pem).encode()
    assert Security.rsa_pub_decrypt(issued, text) == DATA.decode()
    assert calls_of_import(lambda: Security.rsa_pub_decrypt(issued, text)) == 0


def raw_modulus(key):
    return key.n.to_bytes((key.n.bit_length() + 7) // 8, "big")


def comment_with(modulus_octets):
    """A header line that holds these octets as they are (no line break in them)."""
    return b"Comment: " + modulus_octets.replace(b"\n", b"")


# A patched helper inside the dependency returns another key B for key A's
# text; B's numbers are written somewhere in A's text, but not at the place
# of A's key in its structure. What the patch returns serves that call only.
ELSEWHERE = {
    "B's modulus in a header line": lambda a, b: with_header(
        a.export_key("PEM"), comment_with(raw_modulus(b))),
    "B's modulus, Base64, in a header line": lambda a, b: with_header(
        a.export_key("PEM"), b"Comment: " + base64.b64encode(raw_modulus(b))),
}


@pytest.mark.parametrize("where", sorted(ELSEWHERE))
def test_a_patched_import_that_returns_another_key_is_never_kept(Security, monkeypatch,
                                                                 where):
    a, b = key_pair(1024, 0).key, key_pair(1024, 1).key
    text = ELSEWHERE[where](a, b)
    if not readable(text):
        pytest.skip("this PyCryptodome does not read it")
    from_a = Security.rsa_pri_encrypt(DATA, a.export_key("DER"))
    from_b = Security.rsa_pri_encrypt(DATA, b.export_key("DER"))
    calls = []

    def patched(*args, **kwargs):
        calls.append(1)
        return b
    # The helper that importKey hands PEM and DER to.
    monkeypatch.setattr(RSA, "_import_keyDER", patched)
    assert Security.rsa_pri_encrypt(DATA, text) == from_b
    monkeypatch.undo()
    assert calls
    assert Security.rsa_pri_encrypt(DATA, text) == from_a


def test_a_text_is_kept_with_the_numbers_at_their_place(Security, monkeypatch):
    # The same patch, returning a key with A's own modulus and exponent, of
    # the dependency's class: that is the key of the text, and it is kept.
    a = key_pair(1024, 0).key
    text = with_header(a.export_key("PEM"))
    if not readable(text):
        pytest.skip("this PyCryptodome does not read header lines")
    copy = RSA.construct((a.n, a.e, a.d, a.p, a.q))
    monkeypatch.setattr(RSA, "_import_keyDER", lambda *args, **kwargs: copy)
    Security.rsa_pri_encrypt(DATA, text)
    monkeypatch.undo()
    assert kept() == 1
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, text)) == 0


@pytest.mark.parametrize("returned", ["its public half", "another class"])
def test_a_key_of_another_kind_or_class_is_never_served(Security, monkeypatch, returned):
    a = key_pair(1024, 0).key
    text = a.export_key("PEM")
    expected = Security.rsa_pri_encrypt(DATA, a.export_key("DER"))
    if returned == "its public half":
        other = a.publickey()
    else:
        class Imitation:
            n, e = a.n, a.e

            def has_private(self):
                return True

            def _encrypt(self, x):
                return a._encrypt(x)
        other = Imitation()
    corvenic.clear_key_cache()
    monkeypatch.setattr(RSA, "_import_keyDER", lambda *args, **kwargs: other)
    try:
        Security.rsa_pub_decrypt(expected.encode(), text)
    except Exception:
        pass
    monkeypatch.undo()
    assert Security.rsa_pri_encrypt(DATA, text) == expected


def test_a_pem_with_many_header_lines_is_read_but_never_served(Security):
    # Every header line costs a pass over the text: past a few, not kept.
    text = KEY.private_pem
    for i in range(40):
        text = with_header(text, b"X-Line-%d: x" % i)
    if not readable(text):
        pytest.skip("this PyCryptodome does not read header lines")
    expected = Security.rsa_pri_encrypt(DATA, KEY.private_pem)
    assert Security.rsa_pri_encrypt(DATA, text) == expected
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, text)) == 3
