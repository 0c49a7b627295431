"""The private-key codec: the writer, the strict reader, and the order of checks.

What does not depend on the frame runs against the module and the plain
rendering alike (the `impl` fixture)."""
import base64
import binascii

import pytest
from Crypto.PublicKey import RSA
from hypothesis import given, settings, strategies as st

import reference
from conftest import key_pair, key_with_bits, method_entries, run_python

INVALID = "^Invalid cipher_text$"
# A text made with another key of the same size: refused by the block check,
# or by the dependency when its integer is above this key's modulus.
REFUSED = "^(Invalid cipher_text|Plaintext too large)$"


def round_trip(impl, kp, data):
    text = impl.rsa_pri_encrypt(data, kp.private_pem)
    return text, impl.rsa_pub_decrypt(text.encode("ascii"), kp.public_ssh)


def lengths_for(k):
    return sorted({0, 1, 2, 11, k - 11, k - 4, k - 3})


@pytest.fixture(scope="module", params=[1024, 2048, 2049, 1031], ids=lambda b: "%dbit" % b)
def kp(request):
    return key_with_bits(request.param)


class TestWriter:
    def test_matches_plain_rendering(self, Security, kp):
        for n in lengths_for(kp.k):
            data = bytes((i * 7 + 1) % 256 for i in range(n))
            text = Security.rsa_pri_encrypt(data, kp.private_pem)
            assert text == reference.encrypt(data, kp.private_pem)
            assert type(text) is str and len(text) == 4 * -(-kp.k // 3)

    def test_deterministic(self, impl, kp1024):
        a = impl.rsa_pri_encrypt(b"same", kp1024.private_pem)
        assert a == impl.rsa_pri_encrypt(b"same", kp1024.private_pem)

    def test_key_in_other_encodings(self, impl, kp1024):
        expected = impl.rsa_pri_encrypt(b"x", kp1024.private_pem)
        for fmt in ("DER",):
            assert impl.rsa_pri_encrypt(b"x", kp1024.key.export_key(format=fmt)) == expected
        pkcs8 = kp1024.key.export_key(format="PEM", pkcs=8)
        assert impl.rsa_pri_encrypt(b"x", pkcs8) == expected

    def test_bytes_subclass_accepted(self, impl, kp1024):
        class B(bytes):
            pass

        assert impl.rsa_pri_encrypt(B(b"abc"), B(kp1024.private_pem)) == \
            impl.rsa_pri_encrypt(b"abc", kp1024.private_pem)

    @pytest.mark.parametrize("plaintext, prk", [
        ("text", "KEY"), ("text", b"junk"), (bytearray(b"x"), "KEY"),
        (memoryview(b"x"), "KEY"), (b"x", "PEM"), (b"x", None), (None, "KEY"),
    ])
    def test_assertions(self, impl, kp1024, plaintext, prk):
        prk = kp1024.private_pem if prk == "KEY" else prk
        if prk == "PEM":
            prk = kp1024.private_pem.decode()
        with pytest.raises(AssertionError) as info:
            impl.rsa_pri_encrypt(plaintext, prk)
        assert info.value.args == ()

    @pytest.mark.parametrize("call", ["none", "prk_only"])
    def test_defaults_refused(self, impl, kp1024, call):
        with pytest.raises(AssertionError):
            if call == "none":
                impl.rsa_pri_encrypt()
            else:
                impl.rsa_pri_encrypt(prk=kp1024.private_pem)

    def test_too_long_gets_the_dependency_error(self, Security, kp1024):
        data = b"a" * (kp1024.k - 1)
        with pytest.raises(Exception) as expected:
            reference.encrypt(data, kp1024.private_pem)
        with pytest.raises(Exception) as got:
            Security.rsa_pri_encrypt(data, kp1024.private_pem)
        assert type(got.value) is type(expected.value)
        assert str(got.value) == str(expected.value)
        assert len(method_entries(got.tb, "rsa_pri_encrypt")) == 1

    def test_public_key_fails_in_the_private_operation(self, Security, kp1024):
        with pytest.raises(TypeError) as info:
            Security.rsa_pri_encrypt(b"x", kp1024.public_pem)
        assert "private" in str(info.value)
        frames = [f.name for f in __import__("traceback").extract_tb(info.tb)]
        assert frames.index("corvenic.security.Security.rsa_pri_encrypt") < len(frames) - 1
        assert any("decrypt" in name for name in frames)

    def test_bad_key_text(self, impl):
        with pytest.raises(ValueError) as expected:
            RSA.importKey(b"junk")
        with pytest.raises(ValueError) as got:
            impl.rsa_pri_encrypt(b"x", b"junk")
        assert str(got.value) == str(expected.value)

    def test_passphrase_protected_key_refused_by_import(self, impl, kp1024):
        locked = kp1024.key.export_key(format="PEM", passphrase="secret", pkcs=8,
                                       protection="PBKDF2WithHMAC-SHA1AndAES128-CBC")
        with pytest.raises(ValueError):
            impl.rsa_pri_encrypt(b"x", locked)


@pytest.fixture(scope="module")
def kp4096():
    return key_pair(4096)


class TestFourKilobitKey:
    """The sizes a 4096-bit key gives: k = 512."""

    def test_limits(self, impl, kp4096):
        empty = impl.rsa_pri_encrypt(b"", kp4096.private_pem)
        assert len(empty) == 684
        assert impl.rsa_pub_decrypt(empty.encode(), kp4096.public_ssh) == ""
        for n in (509, 510):
            data = b"z" * n
            assert round_trip(impl, kp4096, data)[1] == data.decode()
        with pytest.raises(ValueError):
            impl.rsa_pri_encrypt(b"z" * 511, kp4096.private_pem)


class TestReader:
    @pytest.mark.parametrize("data", [
        b"", b"a", b"licence: 42 seats", "grüße, 東京".encode(), b"\x00", b"\x00\x00\x00",
        b"ends in zero\x00", b"ab\x00cd", b"\x00leading", b"\x7f\x00\x7f",
        b"\x01\x00\x01\x00",
    ], ids=repr)
    def test_round_trip_keeps_every_octet(self, impl, kp, data):
        _, got = round_trip(impl, kp, data)
        assert got == data.decode()

    def test_longest_data(self, impl, kp):
        for n in (kp.k - 3, kp.k - 2):
            data = bytes([0x41 + i % 26 for i in range(n)])
            try:
                text = impl.rsa_pri_encrypt(data, kp.private_pem)
            except ValueError:
                # k - 2 octets only fit where the block's integer stays below n.
                assert n == kp.k - 2 and kp.key.n.bit_length() % 8 == 1
                continue
            assert impl.rsa_pub_decrypt(text.encode(), kp.public_ssh) == data.decode()

    def test_k_minus_2_form_with_zero_octets(self, impl, kp2048):
        data = b"\x00" + b"q" * (kp2048.k - 4) + b"\x00"
        assert round_trip(impl, kp2048, data)[1] == data.decode()

    def test_public_key_encodings(self, impl, kp1024):
        text = impl.rsa_pri_encrypt(b"hi", kp1024.private_pem).encode()
        for key in (kp1024.public_ssh, kp1024.public_pem, kp1024.private_pem,
                    kp1024.key.publickey().export_key(format="DER")):
            assert impl.rsa_pub_decrypt(text, key) == "hi"

    def test_wrong_key_of_same_size_refused(self, impl):
        signer, other = key_pair(1024, 0), key_pair(1024, 1)
        for i in range(20):
            text = impl.rsa_pri_encrypt(b"message %d" % i, signer.private_pem).encode()
            with pytest.raises(ValueError, match=REFUSED):
                impl.rsa_pub_decrypt(text, other.public_ssh)

    def test_wrong_key_of_other_size_refused(self, impl, kp1024, kp2048):
        text = impl.rsa_pri_encrypt(b"m", kp1024.private_pem).encode()
        with pytest.raises(ValueError, match=INVALID):
            impl.rsa_pub_decrypt(text, kp2048.public_ssh)

    def test_bit_flips_refused(self, impl, kp1024):
        text = impl.rsa_pri_encrypt(b"a licence text", kp1024.private_pem)
        raw = bytearray(base64.b64decode(text))
        for index in (0, 1, 5, 64, 126, 127):
            for bit in (0, 7):
                flipped = bytearray(raw)
                flipped[index] ^= 1 << bit
                tampered = base64.b64encode(bytes(flipped))
                try:
                    got = impl.rsa_pub_decrypt(tampered, kp1024.public_ssh)
                except ValueError:
                    continue  # refused, or above the modulus, or not UTF-8
                pytest.fail("tampered text read as %r" % got)


def _crafted(k):
    """(name, k-octet block, the data it must read as, or None for a refusal)."""
    d = b"payload"
    ps = b"\xff" * (k - 3 - len(d))
    zeros = b"\x00y" * ((k - 2) // 2)
    return [
        ("writer form", b"\x00\x01" + ps + b"\x00" + d, d),
        ("no padding", b"\x00\x01\x00" + b"x" * (k - 3), b"x" * (k - 3)),
        ("data of zeros", b"\x00\x01" + ps + b"\x00" + b"\x00" * len(d), b"\x00" * len(d)),
        ("k-2 form", b"\x01\x00" + b"y" * (k - 2), b"y" * (k - 2)),
        ("k-2 form with zeros", b"\x01\x00" + zeros, zeros),
        ("block type 02", b"\x00\x02" + ps + b"\x00" + d, None),
        ("block type 00", b"\x00\x00" + ps + b"\x00" + d, None),
        ("non-FF in padding", b"\x00\x01" + ps[:-5] + b"\xfe" + ps[-4:] + b"\x00" + d, None),
        ("no separator", b"\x00\x01" + b"\xff" * (k - 2), None),
        ("other octet after padding", b"\x00\x01" + ps + b"\x01" + d, None),
        ("all zero", b"\x00" * k, None),
        ("leading zeros, block later", b"\x00" * (k - 12) + b"\x00\x01\xff\xff\x00" + d, None),
        ("leading 01 01", b"\x01\x01" + b"\xff" * (k - 3) + b"\x00", None),
        ("leading 02 00", b"\x02\x00" + b"z" * (k - 2), None),
    ]


class TestCraftedBlocks:
    @pytest.mark.parametrize("case", [c[0] for c in _crafted(128)])
    def test_block(self, impl, kp1024, case):
        block, data = {c[0]: c[1:] for c in _crafted(kp1024.k)}[case]
        assert len(block) == kp1024.k
        assert reference.parse_block(block) == data
        text = reference.raw_private(block, kp1024.key)
        if data is None:
            with pytest.raises(ValueError, match=INVALID) as info:
                impl.rsa_pub_decrypt(text, kp1024.public_ssh)
            if impl.native:
                assert len(method_entries(info.tb, "rsa_pub_decrypt")) == 1
        else:
            assert impl.rsa_pub_decrypt(text, kp1024.public_ssh) == data.decode()

    # The reader skips the padding in runs of several octets: the run's end
    # (the separator, or a stray octet) at every place across the first runs.
    @pytest.mark.parametrize("octet", [0x00, 0xFE])
    @pytest.mark.parametrize("place", range(2, 76))
    def test_padding_ending_at(self, impl, kp1024, place, octet):
        k = kp1024.k
        block = b"\x00\x01" + b"\xff" * (place - 2) + bytes([octet])
        block += b"y" * (k - len(block))
        data = reference.parse_block(block)
        assert (data is None) == (octet != 0x00)
        text = reference.raw_private(block, kp1024.key)
        if data is None:
            with pytest.raises(ValueError, match=INVALID):
                impl.rsa_pub_decrypt(text, kp1024.public_ssh)
        else:
            assert impl.rsa_pub_decrypt(text, kp1024.public_ssh) == data.decode()

    def test_valid_block_with_non_utf8_data(self, impl, kp1024):
        block = b"\x00\x01" + b"\xff" * (kp1024.k - 5) + b"\x00\xc3\x28"
        text = reference.raw_private(block, kp1024.key)
        with pytest.raises(UnicodeDecodeError) as info:
            impl.rsa_pub_decrypt(text, kp1024.public_ssh)
        with pytest.raises(UnicodeDecodeError) as expected:
            b"\xc3\x28".decode()
        assert str(info.value) == str(expected.value)


class TestOrderOfChecks:
    def test_table(self, impl, kp1024):
        k = kp1024.k
        good_key = kp1024.public_ssh
        short = base64.b64encode(b"\x01" * (k - 1))
        cases = [
            # (cipher_text, key, exception type, message pattern)
            (b"not base64!", b"junk key", binascii.Error, None),
            (b"A", good_key, binascii.Error, None),
            (short, b"junk key", ValueError, "RSA key format is not supported"),
            (short, good_key, ValueError, INVALID),
            (base64.b64encode(b"\x01" * (k + 1)), good_key, ValueError, INVALID),
            (b"", good_key, ValueError, INVALID),
            (base64.b64encode(b"\xff" * k), good_key, ValueError, "^(?!Invalid cipher_text)"),
        ]
        for text, key, exc, pattern in cases:
            with pytest.raises(exc, match=pattern) as info:
                impl.rsa_pub_decrypt(text, key)
            if impl.native:
                assert len(method_entries(info.tb, "rsa_pub_decrypt")) == 1, text

    def test_above_modulus_is_the_dependency_error(self, impl, kp1024):
        with pytest.raises(ValueError) as expected:
            kp1024.key.publickey()._encrypt(int.from_bytes(b"\xff" * kp1024.k, "big"))
        with pytest.raises(ValueError) as got:
            impl.rsa_pub_decrypt(base64.b64encode(b"\xff" * kp1024.k), kp1024.public_ssh)
        assert str(got.value) == str(expected.value)

    @pytest.mark.parametrize("text, key", [
        ("str text", "KEY"), (b"AAAA", "str key"), (bytearray(b"AAAA"), "KEY"),
        (b"AAAA", None), ("", None),
    ])
    def test_assertions(self, impl, kp1024, text, key):
        key = kp1024.public_ssh if key == "KEY" else key
        if key == "str key":
            key = kp1024.public_ssh.decode()
        with pytest.raises(AssertionError):
            impl.rsa_pub_decrypt(text, key)

    def test_no_arguments(self, impl):
        with pytest.raises(AssertionError):
            impl.rsa_pub_decrypt()

    def test_invalid_is_a_fresh_value_error_each_time(self, impl, kp1024):
        errors = []
        for _ in range(2):
            with pytest.raises(ValueError) as info:
                impl.rsa_pub_decrypt(b"", kp1024.public_ssh)
            errors.append(info.value)
        assert type(errors[0]) is ValueError and errors[0].args == ("Invalid cipher_text",)
        assert errors[0] is not errors[1]


def test_without_assertions():
    kp = key_pair(1024)
    proc = run_python("""
        import sys
        import corvenic.security as s
        from Crypto.PublicKey import RSA
        S = s.Security
        prk, pbk = {!r}, {!r}
        def kind(call):
            try:
                return "ok " + repr(call())
            except Exception as e:
                return type(e).__name__
        text = S.rsa_pri_encrypt(bytearray(b"from a bytearray"), prk)
        print(text == S.rsa_pri_encrypt(b"from a bytearray", prk))
        print(kind(lambda: S.rsa_pub_decrypt(text, pbk)))              # str accepted
        print(kind(lambda: S.rsa_pri_encrypt("text", prk)))            # concatenation
        print(kind(lambda: S.rsa_pri_encrypt(None, prk)))              # len()
        print(kind(lambda: S.rsa_pri_encrypt(prk=prk)))                # default ""
        print(kind(lambda: S.rsa_pri_encrypt("text", None)) ==
              kind(lambda: RSA.importKey(None)))                       # import first
        print(kind(lambda: S.rsa_pub_decrypt(text, None)) ==
              kind(lambda: RSA.importKey(None)))
    """.format(kp.private_pem, kp.public_ssh), "-O")
    assert proc.stdout.splitlines() == [
        "True", "ok 'from a bytearray'", "TypeError", "TypeError", "TypeError", "True", "True",
    ]


@st.composite
def blocks(draw, k):
    """k-octet blocks near the two good forms: a prefix, a run of 0xFF, an octet, data."""
    prefix = draw(st.sampled_from([b"\x00\x01", b"\x01\x00", b"\x00\x02", b"\x00\x00"]))
    run = b"\xff" * draw(st.integers(0, k - 2))
    sep = draw(st.sampled_from([b"\x00", b"\x00", b"\x01", b"\xfe", b""]))
    head = (prefix + run + sep)[:k]
    return head + draw(st.binary(min_size=k - len(head), max_size=k - len(head)))


class TestProperties:
    @settings(max_examples=60, deadline=None)
    @given(st.text(max_size=60))
    def test_any_text_round_trips(self, impl, text):
        kp = key_pair(1024)
        data = text.encode("utf-8")
        if len(data) > kp.k - 3:
            return
        assert round_trip(impl, kp, data)[1] == text

    @settings(max_examples=60, deadline=None)
    @given(st.binary(max_size=125))
    def test_any_bytes_come_back_or_fail_to_decode_alike(self, impl, data):
        kp = key_pair(1024)
        text = impl.rsa_pri_encrypt(data, kp.private_pem).encode()
        try:
            expected = data.decode()
        except UnicodeDecodeError as e:
            with pytest.raises(UnicodeDecodeError) as info:
                impl.rsa_pub_decrypt(text, kp.public_ssh)
            assert str(info.value) == str(e)
        else:
            assert impl.rsa_pub_decrypt(text, kp.public_ssh) == expected

    @settings(max_examples=150, deadline=None)
    @given(st.one_of(st.binary(min_size=128, max_size=128), blocks(128)))
    def test_arbitrary_blocks_read_as_the_reference_reads_them(self, impl, block):
        kp = key_pair(1024)
        if int.from_bytes(block, "big") >= kp.key.n:
            return
        text = reference.raw_private(block, kp.key)
        data = reference.parse_block(block)
        if data is None:
            with pytest.raises(ValueError, match=INVALID):
                impl.rsa_pub_decrypt(text, kp.public_ssh)
            return
        try:
            expected = data.decode()
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                impl.rsa_pub_decrypt(text, kp.public_ssh)
        else:
            assert impl.rsa_pub_decrypt(text, kp.public_ssh) == expected


@pytest.mark.parametrize("k", [
    -2 ** 63, -2 ** 63 + 1, -2 ** 63 + 7, -2 ** 62, -2 ** 31, -(2 ** 30) - 1, -1, 2, 2 ** 64,
], ids=str)
def test_k_of_any_size_fails_as_the_rendering_does(Security, rendering, kp1024,
                                                     restore_globals, k):
    # k comes from ceil_div, a module global: whatever it gives, the block is
    # built (or refused) exactly as the host's operators would.
    restore_globals["ceil_div"] = lambda bits, eight: k
    # The rendering runs warm, as a caller's code does: from 3.15 the host
    # specialises its own operators after a run or two, and what they raise
    # for an out-of-range count changes with that.
    for _ in range(3):
        try:
            rendering["rsa_pri_encrypt"](b"data", kp1024.private_pem)
        except Exception:
            pass
    outcomes = []
    for f in (Security.rsa_pri_encrypt, rendering["rsa_pri_encrypt"]):
        try:
            outcomes.append(("result", f(b"data", kp1024.private_pem), None))
        except Exception as e:
            lines = [t.lineno for t in __import__("traceback").extract_tb(e.__traceback__)
                     if t.name.endswith("rsa_pri_encrypt")]
            outcomes.append((type(e), str(e), lines[-1]))
    assert outcomes[0] == outcomes[1]
