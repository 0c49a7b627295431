"""The text rules in-process: which spellings of a text are read, and the
reader made once for a set of keys against reading with the keys each time."""
import base64
import binascii
import itertools
import pickle

import pytest

from corvenic import _texts
from corvenic.security import Security

NOT_BASE64 = "the text is not Base64"
NOT_CANONICAL = "the text is not in canonical Base64"
NO_TEXT = "no text to read"


def plain_rule(raw):
    """The rule without shortcuts: whitespace let go, strict Base64 that
    encodes back to itself; a message fragment for a refusal."""
    compact = raw.translate(None, _texts.WHITESPACE)
    if not compact:
        return NO_TEXT
    try:
        decoded = base64.b64decode(compact, validate=True)
    except (binascii.Error, ValueError):
        return NOT_BASE64
    return compact if base64.b64encode(decoded) == compact else NOT_CANONICAL


def outcome(raw):
    return attempt(_texts.canonical_text, raw)


@pytest.mark.parametrize("raw, expected", [
    (b"QUJD", b"QUJD"),
    (b"QUI=", b"QUI="),
    (b"QQ==", b"QQ=="),
    (b"QUJD\n", b"QUJD"),
    (b"\tQU JD\r\n", b"QUJD"),
    (b"QU\nI=", b"QUI="),
    (b"QUJ=", NOT_CANONICAL),  # unused bits that are not zero
    (b"QR==", NOT_CANONICAL),
    (b"QR==\n", NOT_CANONICAL),
    (b"QQ", NOT_BASE64),  # padding left out
    (b"QQ=", NOT_BASE64),
    (b"QQ===", NOT_BASE64),
    (b"QQ==QQ==", NOT_BASE64),  # two texts run together
    (b"====", NOT_BASE64),
    (b"Q", NOT_BASE64),
    (b"QUJD@", NOT_BASE64),
    (b"QU-_", NOT_BASE64),  # the URL alphabet
    (b"QUJD\x00", NOT_BASE64),
    (b"QUJD\xc3\xa9", NOT_BASE64),
    (b"", NO_TEXT),
    (b" \n\t\r\v\f", NO_TEXT),
])
def test_spellings(raw, expected):
    got = outcome(raw)
    if isinstance(expected, bytes):
        assert got == expected
    else:
        assert isinstance(got, str) and got.startswith(expected)
    assert plain_rule(raw) == expected


def test_every_short_spelling_as_the_plain_rule():
    # Every string of up to four characters from a set that holds each kind:
    # letters whose unused bits are zero or not, padding, whitespace, and
    # what Base64 does not hold.
    alphabet = [b"A", b"Q", b"R", b"g", b"/", b"=", b"\n", b" ", b"@", b"-"]
    for n in range(5):
        for chars in itertools.product(alphabet, repeat=n):
            raw = b"".join(chars)
            want = plain_rule(raw)
            got = outcome(raw)
            assert got == want if isinstance(want, bytes) else got.startswith(want), raw


@pytest.fixture(scope="module")
def keys():
    made = []
    for _ in range(2):
        key, pem = Security.generate_rsa_private(1024)
        public = key.publickey().export_key(format="PEM")
        made.append((pem, _texts.PreparedKey(_texts.READ, public, 128, 1024)))
    return made


def test_a_reader_reads_with_the_first_key_that_reads_and_pickles_as_its_keys(keys):
    (first_pem, first), (second_pem, second) = keys
    wrapped = Security.rsa_pri_encrypt(b"w", second_pem).encode()
    texts = {  # name: (raw, data, the key that made it)
        "first": (Security.rsa_pri_encrypt(b"one", first_pem).encode(), b"one", first),
        "second": (Security.rsa_pri_encrypt(b"two", second_pem).encode() + b"\n", b"two",
                   second),
        "wrapped": (b"\n".join(wrapped[i:i + 64] for i in range(0, len(wrapped), 64)),
                    b"w", second),
        "neither": (base64.b64encode(b"\x01" * 128), None, None),
        "too long": (b" " * _texts.longest_text_input(128) + b"A", None, None),
        "empty": (b"", None, None),
    }
    for key_set in [(first,), (second,), (first, second), (second, first)]:
        reader = _texts.Reader(key_set)
        again = pickle.loads(pickle.dumps(reader))
        assert isinstance(again, _texts.Reader) and again.keys == key_set
        these = "this key" if len(key_set) == 1 else "these keys"
        for name, (raw, data, maker) in texts.items():
            if maker in key_set:
                expected = (key_set.index(maker), data)
            elif name == "neither" or data is not None:
                expected = ("the text was not made with the private half of this key (1024 "
                            "bits), or it is damaged" if len(key_set) == 1 else
                            "the text was not made with the private half of any of these 2 "
                            "keys, or it is damaged")
            elif name == "too long":
                expected = ("the input is longer than a text of {} can be ({} octets at "
                            "most, with whitespace)".format(these,
                                                            _texts.longest_text_input(128)))
            else:
                expected = NO_TEXT
            for read in (lambda r: _texts.read(key_set, r), reader.read, again.read):
                assert attempt(read, raw) == expected, (key_set, name)
            assert attempt(lambda r: _texts.convert_line_keyed(reader, 7, r), raw) == (
                (expected[0], expected[1] + b"\n") if isinstance(expected, tuple)
                else "line 7: " + expected)
            if isinstance(expected, tuple):
                assert reader.read_str(raw) == (expected[0], expected[1].decode())


def attempt(read, raw):
    try:
        return read(raw)
    except _texts.Failure as e:
        return str(e)
