"""The command line's texts: batches, verify, texts that travel (wrapped, canonical,
bounded, with a byte order mark), the peers' limit."""
import base64
import subprocess
import sys

import pytest

from cli_helpers import cli, ok, refused
from corvenic import _texts


def issue(keys, data):
    return ok("encrypt", "--key", keys, stdin=data).stdout


def module_text(keys, data):
    """A text of any data, made by the module itself (the command line refuses
    some of these data)."""
    from corvenic.security import Security
    return Security.rsa_pri_encrypt(data, open(keys, "rb").read()).encode() + b"\n"


class TestBatches:
    @pytest.mark.parametrize("batch, lines", [
        (b"", []),
        (b"one", [b"one"]),
        (b"one\n", [b"one"]),
        (b"a\nb\r\n\nlast", [b"a", b"b", b"", b"last"]),
        ("grüße\n\x00zero\x00\n".encode(), ["grüße".encode(), b"\x00zero\x00"]),
    ], ids=repr)
    def test_one_text_per_line_in_order(self, keys, batch, lines):
        texts = ok("encrypt", "--lines", "--key", keys, stdin=batch).stdout
        assert texts.split(b"\n")[:-1] == [issue(keys, line).strip() for line in lines]
        back = ok("decrypt", "--lines", "--key", keys + ".pub", stdin=texts).stdout
        assert back == b"".join(line + b"\n" for line in lines)

    @pytest.mark.parametrize("command, batch, line, message", [
        ("encrypt", b"fine\n<TOO LONG>\nfine\n", 2, "longer than <LIMIT> octets"),
        ("encrypt", b"fine\nfine\n\xff\xfe\n", 3, "not UTF-8"),
        ("encrypt", b"carriage\rreturn\n", 1, "carriage return"),
        ("decrypt", b"<GOOD>\n<GOOD>\n@@@@\n", 3, "not Base64"),
        ("decrypt", b"<GOOD>\n\n<GOOD>\n", 2, "no text"),
        ("decrypt", b"<GOOD>\n<OTHER>\n", 2, "not made with"),
        ("decrypt", b"<GOOD>\n<BREAK>\n", 2, "line break"),
        ("decrypt", b"<GOOD>\n<CR>\n", 2, "line break"),
        ("decrypt", b"<GOOD>\n<LONG>\n", 2, "longer than a text"),
    ])
    def test_all_or_nothing(self, keys, other_keys, k, command, batch, line, message):
        # (made only where the batch holds them: each is a run of the command)
        texts = {b"<GOOD>": lambda: issue(keys, b"good").strip(),
                 b"<OTHER>": lambda: issue(other_keys, b"x").strip(),
                 b"<BREAK>": lambda: issue(keys, b"two\nlines").strip(),
                 b"<CR>": lambda: issue(keys, b"cr\r").strip(),
                 b"<LONG>": lambda: b" " * _texts.longest_text_input(k) + b"AAAA",
                 b"<TOO LONG>": lambda: b"y" * (_texts.data_limit(k) + 1)}
        message = message.replace("<LIMIT>", str(_texts.data_limit(k)))
        for name, text in texts.items():  # <NAME> is no Base64: never inside a text
            if name in batch:
                batch = batch.replace(name, text())
        key = keys + ".pub" if command == "decrypt" else keys
        err = refused(command, "--lines", "--key", key, stdin=batch)
        assert err.startswith("corvenic: error: line {}: ".format(line)) and message in err

    @pytest.mark.parametrize("batch, status, lines", [
        (b"<A>\n<B>\n\n", 0, [b"a", b"b"]),
        (b"<A>\r\n<B>\r\n\r\n", 0, [b"a", b"b"]),
        (b"<A>\n<B>\n\n\n", "line 3: ", None),
        (b"<A>\n<B>\n \n", "line 3: ", None),
        (b"\n", 0, []),
        (b"\r\n", 0, []),
        (b"", 0, []),
        (b"\xef\xbb\xbf<A>\n<B>\n", 0, [b"a", b"b"]),
        (b"<A>\n\xef\xbb\xbf<B>\n", "line 2: ", None),
    ], ids=repr)
    def test_a_final_empty_line_and_a_byte_order_mark(self, keys, batch, status, lines):
        """One empty line at the very end is let go, and a byte order mark
        before the first text is skipped; anything else stays refused."""
        batch = batch.replace(b"<A>", issue(keys, b"a").strip()).replace(
            b"<B>", issue(keys, b"b").strip())
        args = ["decrypt", "--lines", "--key", keys + ".pub"]
        if status == 0:
            assert ok(*args, stdin=batch).stdout == b"".join(l + b"\n" for l in lines)
        else:
            assert refused(*args, stdin=batch).startswith("corvenic: error: " + status)

    @pytest.mark.parametrize("command", ["encrypt", "decrypt"])
    def test_a_byte_order_mark_before_the_first_line_is_no_data(self, keys, command):
        """One rule for both: the mark that an editor puts before a file's first
        line is skipped, before the first line only."""
        lines = [b"a", b"\xef\xbb\xbfb"]
        if command == "encrypt":
            texts = ok("encrypt", "--lines", "--key", keys,
                       stdin=b"\xef\xbb\xbf" + b"\n".join(lines)).stdout.split()
            assert texts == [issue(keys, line).strip() for line in lines]
        else:
            batch = b"\xef\xbb\xbf" + issue(keys, b"a") + issue(keys, b"b")
            assert ok("decrypt", "--lines", "--key", keys + ".pub", stdin=batch).stdout \
                == b"a\nb\n"

    def test_a_line_break_is_fine_without_lines(self, keys):
        text = issue(keys, b"two\nlines")
        assert ok("decrypt", "--key", keys + ".pub", stdin=text).stdout == b"two\nlines"

    def test_the_key_text_is_read_once(self, keys, tmp_path):
        """The key text is imported once for the whole run (by the module, which
        keeps it); the command does not import it itself."""
        code = (
            "import sys\nfrom Crypto.PublicKey import RSA\n"
            "seen = []\nreal = RSA.importKey\n"
            "def spy(text, *a, **kw):\n    seen.append(text)\n    return real(text, *a, **kw)\n"
            "RSA.importKey = RSA.import_key = spy\n"
            "import corvenic.cli as c\n"
            "status = c.main(['encrypt', '--lines', '--key', %r])\n"
            "print(status, len(seen), seen[0] == open(%r, 'rb').read(),"
            " file=sys.stderr)\n" % (keys, keys))
        proc = subprocess.run([sys.executable, "-c", code],
                              input=b"a\nb\nc\n", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        assert proc.stderr.split()[-3:] == [b"0", b"1", b"True"], proc.stderr
        assert len(proc.stdout.splitlines()) == 3


class TestVerify:
    @pytest.mark.parametrize("case, status, message", [
        ("genuine", 0, None),
        ("wrapped", 0, None),
        ("other key", 1, "not made with"),
        ("tampered", 1, "not made with"),
        ("not base64", 1, "not Base64"),
        ("empty", 1, "no text"),
        ("not utf-8 data", 1, "not UTF-8"),
    ])
    def test_status_and_reason(self, keys, other_keys, tmp_path, case, status, message):
        text = issue(keys, b"licence: 5 seats")
        raw = bytearray(base64.b64decode(text))
        raw[50] ^= 1
        stdin = {
            "genuine": text,
            "wrapped": b"\n".join(text[i:i + 64] for i in range(0, len(text), 64)),
            "other key": issue(other_keys, b"licence: 5 seats"),
            "tampered": base64.b64encode(bytes(raw)),
            "not base64": b"!!!!",
            "empty": b"\n",
            "not utf-8 data": module_text(keys, b"\xff\xfe"),
        }[case]
        (tmp_path / "text").write_bytes(stdin)
        for args, given in (([], stdin), ([str(tmp_path / "text")], b"")):
            proc = cli("verify", "--key", keys + ".pub", *args, stdin=given)
            assert (proc.returncode, proc.stdout) == (status, b"")
            if message is None:
                assert proc.stderr == b""
            else:
                assert message in proc.stderr.decode()
                assert proc.stderr.decode().count("\n") == 1


class TestTextsThatTravel:
    @pytest.mark.parametrize("wrap", [
        lambda t: b"\n".join(t[i:i + 76] for i in range(0, len(t), 76)) + b"\n",
        lambda t: b"\r\n".join(t[i:i + 64] for i in range(0, len(t), 64)) + b"\r\n",
        lambda t: b"\t".join(t[i:i + 1] for i in range(len(t))),
        lambda t: b"  \n\n" + t + b"\n\n  ",
        lambda t: b"\xef\xbb\xbf" + t + b"\n",  # a byte order mark, as editors save it
    ])
    def test_whitespace_anywhere(self, keys, wrap):
        text = issue(keys, b"wrapped").strip()
        assert ok("decrypt", "--key", keys + ".pub", stdin=wrap(text)).stdout == b"wrapped"

    def test_only_the_canonical_spelling(self, keys, k):
        """One message, one text: another spelling of the same octets is refused."""
        text = issue(keys, b"m").strip()
        assert k % 3 != 0  # so that the last character has unused bits
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        body = text.rstrip(b"=")
        last = alphabet.index(body[-1:])
        spare = 2 if k % 3 == 2 else 4  # bits of the last character that carry nothing
        for low in range(1, 1 << spare):
            variant = body[:-1] + alphabet[last | low:(last | low) + 1] + text[len(body):]
            assert base64.b64decode(variant) == base64.b64decode(text)
            err = refused("decrypt", "--key", keys + ".pub", stdin=variant)
            assert "canonical" in err
        err = refused("decrypt", "--key", keys + ".pub", stdin=body)
        assert "Base64" in err

    def test_input_longer_than_a_text_is_refused_whole(self, keys, k):
        text = issue(keys, b"bounded").strip()
        longest = _texts.longest_text_input(k)
        fits = text + b" " * (longest - len(text))
        assert ok("decrypt", "--key", keys + ".pub", stdin=fits).stdout == b"bounded"
        with_bom = b"\xef\xbb\xbf" + fits  # the mark does not count against the bound
        assert ok("decrypt", "--key", keys + ".pub", stdin=with_bom).stdout == b"bounded"
        for stdin in (fits + b" ", text + b"\n" * 70000 + b"junk",
                      b"\n" * (64 * 1024) + text):
            err = refused("decrypt", "--key", keys + ".pub", stdin=stdin)
            assert "longer than a text" in err


class TestPeersLimit:
    @pytest.mark.parametrize("extra, warned", [(-1, False), (0, False), (1, True),
                                               (8, True)])
    def test_warning_above_k_minus_11(self, keys, k, extra, warned):
        data = b"p" * (k - _texts.PEER_PADDING_MIN + extra)
        proc = ok("encrypt", "--key", keys, stdin=data)
        assert ok("decrypt", "--key", keys + ".pub", stdin=proc.stdout).stdout == data
        peers = [line for line in proc.stderr.decode().splitlines()
                 if "OpenSSL, Node and Java" in line]
        assert len(peers) == (1 if warned else 0)
        if warned:
            assert peers[0].startswith("corvenic: warning: ")

    def test_warning_names_the_lines(self, keys, k):
        long = b"q" * (k - _texts.PEER_PADDING_MIN + 1)
        proc = ok("encrypt", "--lines", "--key", keys, stdin=b"short\n" + long + b"\n" + long)
        assert "line 2 and 1 more" in proc.stderr.decode()
