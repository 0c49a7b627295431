"""Property-based fuzzing of the reader and the writer.

Only the exceptions of the module's checks, the host and the dependency come
out; a text that the private key did not make is never read as a message.
The run is short by default; for a long one:

    CORVENIC_FUZZ_EXAMPLES=20000 pytest tests/test_fuzz.py
"""
import base64
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import key_pair, run_python

EXAMPLES = int(os.environ.get("CORVENIC_FUZZ_EXAMPLES", "150"))
fuzz = settings(max_examples=EXAMPLES, deadline=None,
                suppress_health_check=[HealthCheck.too_slow])

# What may come out: the assertions, the Base64 decoder's and the text
# decoder's errors (ValueError subclasses), the dependency's refusals of key
# text and integers, the host's TypeError for wrong types.
EXPECTED = (AssertionError, ValueError, TypeError, IndexError)


@pytest.fixture(scope="module")
def kp():
    return key_pair(1024)


def mutations(base):
    """Texts made from `base`: truncated, extended, bit-flipped, spliced."""
    return st.one_of(
        st.integers(0, len(base)).map(lambda n: base[:n]),
        st.binary(max_size=8).map(lambda extra: base + extra),
        st.tuples(st.integers(0, max(0, len(base) - 1)), st.integers(0, 7)).map(
            lambda p: base[:p[0]] + bytes([base[p[0]] ^ (1 << p[1])]) + base[p[0] + 1:]
            if base else base),
        st.tuples(st.integers(0, len(base)), st.binary(max_size=16)).map(
            lambda p: base[:p[0]] + p[1] + base[p[0]:]),
    )


def reads_only_what_was_made(Security, kp, text, key):
    """Calls the reader; a success must be the very text the writer makes."""
    try:
        data = Security.rsa_pub_decrypt(text, key)
    except EXPECTED:
        return
    raw = base64.b64decode(text)
    again = Security.rsa_pri_encrypt(data.encode("utf-8"), kp.private_pem)
    assert base64.b64decode(again) == raw, "read a text the private key did not make"


class TestReader:
    @fuzz
    @given(data=st.data())
    def test_texts(self, Security, kp, data):
        valid = Security.rsa_pri_encrypt(b"a genuine message", kp.private_pem).encode()
        raw = base64.b64decode(valid)
        text = data.draw(st.one_of(
            st.binary(max_size=200),
            st.binary(min_size=kp.k, max_size=kp.k).map(base64.b64encode),
            mutations(valid),
            mutations(raw).map(base64.b64encode),
        ))
        reads_only_what_was_made(Security, kp, text, kp.public_ssh)

    @fuzz
    @given(data=st.data())
    def test_key_text(self, Security, kp, data):
        text = Security.rsa_pri_encrypt(b"m", kp.private_pem).encode()
        key = data.draw(st.one_of(st.binary(max_size=300), mutations(kp.public_ssh),
                                  mutations(kp.public_pem)))
        try:
            got = Security.rsa_pub_decrypt(text, key)
        except EXPECTED:
            return
        # A mutated key that still reads as this key gives the real message.
        assert got == "m"

    @fuzz
    @given(st.one_of(st.none(), st.integers(), st.text(max_size=5), st.lists(st.integers()),
                     st.builds(bytearray, st.binary(max_size=5)), st.floats()))
    def test_wrong_types(self, Security, kp, value):
        with pytest.raises(AssertionError):
            Security.rsa_pub_decrypt(value, kp.public_ssh)
        with pytest.raises(AssertionError):
            Security.rsa_pub_decrypt(b"AAAA", value)


class TestWriter:
    @fuzz
    @given(st.binary(max_size=140))
    def test_data(self, Security, kp, data):
        try:
            text = Security.rsa_pri_encrypt(data, kp.private_pem)
        except EXPECTED:
            assert len(data) > kp.k - 3
            return
        raw = base64.b64decode(text)
        assert len(raw) == kp.k
        reads_only_what_was_made(Security, kp, text.encode(), kp.public_ssh)

    @fuzz
    @given(data=st.data())
    def test_key_text(self, Security, kp, data):
        key = data.draw(st.one_of(st.binary(max_size=300), mutations(kp.private_pem)))
        try:
            text = Security.rsa_pri_encrypt(b"m", key)
        except EXPECTED:
            return
        assert Security.rsa_pub_decrypt(text.encode(), key) == "m"

    @fuzz
    @given(st.one_of(st.none(), st.integers(), st.text(max_size=5),
                     st.builds(memoryview, st.binary(max_size=5)), st.floats()))
    def test_wrong_types(self, Security, kp, value):
        with pytest.raises(AssertionError):
            Security.rsa_pri_encrypt(value, kp.private_pem)
        with pytest.raises(AssertionError):
            Security.rsa_pri_encrypt(b"x", value)


def test_wrong_types_without_assertions(kp):
    # Every pairing of odd values reaches the host or the dependency, which refuse
    # it with their own exceptions; nothing crashes and nothing else comes out.
    proc = run_python("""
        import itertools
        import corvenic.security as s
        prk, pbk = {!r}, {!r}
        text = s.Security.rsa_pri_encrypt(b"m", prk)
        class Weird(bytes):
            def __len__(self): return -1
            def __radd__(self, other): raise RuntimeError("radd")
        values = [None, 0, -1, 2**70, 1.5, "", "text", text, b"", bytearray(b"x"),
                  memoryview(b"x"), [], {{}}, object(), Weird(b"w"), prk, pbk,
                  text.encode()]
        allowed = (ValueError, TypeError, IndexError, AttributeError, RuntimeError)
        outcomes = set()
        for f in (s.Security.rsa_pri_encrypt, s.Security.rsa_pub_decrypt):
            for a, b in itertools.product(values, repeat=2):
                try:
                    f(a, b)
                    outcomes.add("ok")
                except allowed as e:
                    outcomes.add(type(e).__name__)
        print(" ".join(sorted(outcomes)))
    """.format(kp.private_pem, kp.public_ssh), "-O")
    outcomes = proc.stdout.split()
    assert "ok" in outcomes and "TypeError" in outcomes
    assert "SystemError" not in proc.stderr


class TestKeptKeyTexts:
    """The reader of key texts that decides whether a kept key is used again
    runs on any octets: while a patched import returns one real key for any
    text, a text is kept and checked against that key at its next call. The
    results are those of the patched import, kept or not, and nothing in the
    reader may read out of bounds (the sanitizer run sees that)."""

    @fuzz
    @given(data=st.data())
    def test_any_text_that_imports(self, Security, kp, data, monkeypatch_module):
        import corvenic

        forms = [kp.private_pem, kp.key.export_key("DER"), kp.public_ssh, kp.public_pem,
                 kp.key.export_key("PEM", pkcs=8), kp.key.publickey().export_key("DER")]
        base = data.draw(st.sampled_from(forms))
        text = data.draw(mutations(base))
        corvenic.clear_key_cache()
        answers = []
        for _ in range(2):
            try:
                answers.append(Security.rsa_pri_encrypt(b"x", text))
            except EXPECTED as e:
                answers.append(type(e))
        assert answers[0] == answers[1]


@pytest.fixture(scope="module")
def monkeypatch_module(kp):
    """Every key text imports as `kp`'s private key (its DER and PEM paths and
    the OpenSSH line's), for the whole class."""
    from Crypto.PublicKey import RSA

    mp = pytest.MonkeyPatch()
    everything = lambda *args, **kwargs: kp.key  # noqa: E731
    mp.setattr(RSA, "_import_keyDER", everything)
    mp.setattr(RSA, "construct", everything)
    yield mp
    mp.undo()
