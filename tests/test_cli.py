"""The corvenic command, driven as a user drives it: subprocesses, pipes, files."""
import argparse
import base64
import os
import subprocess
import sys

import pytest
from Crypto.PublicKey import RSA

import corvenic
import corvenic.cli as cli_module
from corvenic import _texts
from cli_helpers import ERROR, cli, mode, ok
from corvenic.cli import parser as cli_parser


class TestKeygen:
    def test_quiet_progress_off_a_terminal(self, tmp_path):
        proc = ok("keygen", "--bits", "1024", str(tmp_path / "k"))
        # Standard output holds the summary, nothing drawn.
        assert b"generating" not in proc.stderr + proc.stdout
        assert proc.stdout.startswith(b"private key: ")

    def test_files_and_modes(self, keys):
        private = RSA.import_key(open(keys, "rb").read())
        public = RSA.import_key(open(keys + ".pub", "rb").read())
        assert private.has_private() and private.n.bit_length() == 1024
        assert public.n == private.n and not public.has_private()
        assert open(keys + ".pub", "rb").read().startswith(b"ssh-rsa ")
        assert mode(keys) == 0o600

    def test_refuses_to_overwrite(self, keys):
        before = open(keys, "rb").read(), open(keys + ".pub", "rb").read()
        proc = cli("keygen", "--bits", "1024", keys)
        assert proc.returncode == 1 and ERROR.match(proc.stderr.decode())
        assert "--force" in proc.stderr.decode() and proc.stdout == b""
        assert (open(keys, "rb").read(), open(keys + ".pub", "rb").read()) == before

    def test_refuses_when_only_the_public_file_exists(self, tmp_path):
        (tmp_path / "k.pub").write_bytes(b"keep me")
        proc = cli("keygen", "--bits", "1024", str(tmp_path / "k"))
        assert proc.returncode == 1 and not (tmp_path / "k").exists()
        assert (tmp_path / "k.pub").read_bytes() == b"keep me"

    def test_force_replaces_with_private_mode(self, tmp_path):
        path = tmp_path / "k"
        path.write_bytes(b"old")
        os.chmod(str(path), 0o644)
        (tmp_path / "k.pub").write_bytes(b"old")
        ok("keygen", "--bits", "1024", "--force", str(path))
        assert mode(str(path)) == 0o600
        assert RSA.import_key(path.read_bytes()).has_private()
        assert not [p for p in os.listdir(str(tmp_path)) if p.startswith(".corvenic-")]

    def test_does_not_follow_a_symlink(self, tmp_path):
        target = tmp_path / "elsewhere"
        target.write_bytes(b"precious")
        os.symlink(str(target), str(tmp_path / "k"))
        proc = cli("keygen", "--bits", "1024", str(tmp_path / "k"))
        assert proc.returncode == 1 and target.read_bytes() == b"precious"

    def test_refuses_a_missing_directory(self, tmp_path):
        proc = cli("keygen", "--bits", "1024", str(tmp_path / "no" / "k"))
        assert proc.returncode == 1 and ERROR.match(proc.stderr.decode())
        assert "no such directory" in proc.stderr.decode()
        assert os.listdir(str(tmp_path)) == []


class TestRoundTrip:
    @pytest.mark.parametrize("data", [
        b"", b"licence: 10 seats\n", b"\x00nul\x00inside\x00", "grüße\n\n".encode(),
        b"x" * 125,
    ], ids=repr)
    def test_through_pipes(self, keys, data):
        text = ok("encrypt", "--key", keys, stdin=data).stdout
        assert text.endswith(b"\n") and len(text) == 4 * 43 + 1
        assert ok("decrypt", "--key", keys + ".pub", stdin=text).stdout == data

    def test_through_files_and_whitespace(self, keys, tmp_path):
        (tmp_path / "in").write_bytes(b"from a file")
        text = ok("encrypt", "--key", keys, str(tmp_path / "in")).stdout
        (tmp_path / "text").write_bytes(b"\n  " + text.strip() + b"  \r\n\n")
        out = ok("decrypt", "--key", keys + ".pub", str(tmp_path / "text")).stdout
        assert out == b"from a file"

    def test_same_as_the_module(self, keys, Security):
        text = ok("encrypt", "--key", keys, stdin=b"abc").stdout.strip()
        pem = RSA.import_key(open(keys, "rb").read()).export_key(format="PEM")
        assert text.decode() == Security.rsa_pri_encrypt(b"abc", pem)

    def test_private_key_file_also_reads(self, keys):
        text = ok("encrypt", "--key", keys, stdin=b"m").stdout
        assert ok("decrypt", "--key", keys, stdin=text).stdout == b"m"

    @pytest.mark.parametrize("fmt, start", [(None, b"ssh-rsa "), ("OpenSSH", b"ssh-rsa "),
                                            ("PEM", b"-----BEGIN PUBLIC KEY-----")])
    def test_pubkey(self, keys, fmt, start):
        out = ok("pubkey", *(["--format", fmt] if fmt else []), keys).stdout
        assert out.startswith(start) and out.endswith(b"\n")
        assert RSA.import_key(out).n == RSA.import_key(open(keys, "rb").read()).n


def _tampered(keys):
    text = ok("encrypt", "--key", keys, stdin=b"message").stdout.strip()
    raw = bytearray(base64.b64decode(text))
    raw[40] ^= 0x10
    return base64.b64encode(bytes(raw)) + b"\n"


class TestRefusals:
    @pytest.mark.parametrize("case", [
        "too long", "not utf-8", "missing key", "junk key", "public key to encrypt",
        "tampered", "not base64", "wrong key", "empty text", "non-ascii text", "short text",
    ])
    def test_one_line_and_status_1(self, keys, other_keys, tmp_path, case):
        other = other_keys
        junk = tmp_path / "junk"
        junk.write_bytes(b"this is no key")
        cases = {
            "too long": (["encrypt", "--key", keys], b"y" * 126, "longer than 125 octets"),
            "not utf-8": (["encrypt", "--key", keys], b"\xff\xfe", "not UTF-8"),
            "missing key": (["encrypt", "--key", str(tmp_path / "none")], b"x",
                            "cannot read key file"),
            "junk key": (["decrypt", "--key", str(junk)], b"AAAA", "not an RSA key file"),
            "public key to encrypt": (["encrypt", "--key", keys + ".pub"], b"x",
                                      "holds a public key"),
            "tampered": (["decrypt", "--key", keys + ".pub"], None, "not made with"),
            "not base64": (["decrypt", "--key", keys + ".pub"], b"@@@@", "not Base64"),
            "wrong key": (["decrypt", "--key", other + ".pub"], None, "not made with"),
            "empty text": (["decrypt", "--key", keys + ".pub"], b"  \n", "no text"),
            "non-ascii text": (["decrypt", "--key", keys + ".pub"], "é".encode(),
                               "not Base64"),
            "short text": (["decrypt", "--key", keys + ".pub"], b"AAAA", "not made with"),
        }
        args, stdin, message = cases[case]
        if stdin is None:
            stdin = _tampered(keys) if case == "tampered" else \
                ok("encrypt", "--key", keys, stdin=b"message").stdout
        proc = cli(*args, stdin=stdin)
        err = proc.stderr.decode()
        assert (proc.returncode, proc.stdout) == (1, b""), err
        assert ERROR.match(err) and message in err
        assert "Traceback" not in err

    @pytest.mark.parametrize("args", [[], ["bogus"], ["encrypt"], ["decrypt"],
                                      ["keygen"], ["keygen", "--bits", "many", "k"],
                                      ["pubkey", "--format", "DER", "k"],
                                      ["keygen", "--passphrase", "--passphrase-file", "f", "k"],
                                      ["encrypt", "--key"], ["verify", "--lines", "--key", "k"]] + [
        ["keygen", "--bits", str(bits), "k"]
        for bits in (cli_parser.MIN_BITS - 1, cli_parser.MAX_BITS + 1, 0, -2048)])
    def test_usage_errors_exit_2(self, args):
        proc = cli(*args)
        assert proc.returncode == 2 and proc.stdout == b""
        assert b"usage:" in proc.stderr


class TestHelp:
    @pytest.mark.parametrize("command", sorted(cli_parser.EXAMPLES))
    def test_each_command(self, command):
        out = ok(command, "-h").stdout.decode()
        assert out.startswith("usage: corvenic " + command)
        example = out[out.index("example: "):]
        assert "corvenic " + command in example

    def test_key_examples_work_on_a_fresh_machine(self, tmp_path):
        """The keygen and pubkey examples run as given, in an empty directory
        with an empty home."""
        for command in ("keygen", "pubkey"):
            words = cli_parser.EXAMPLES[command].split()
            assert words[:2] == ["example:", "corvenic"] and words[2] == command
            proc = cli(*words[2:], cwd=str(tmp_path), env={"HOME": str(tmp_path / "home")})
            assert proc.returncode == 0, (command, proc.stderr)
        assert RSA.import_key(proc.stdout).n == RSA.import_key(
            (tmp_path / "issuer").read_bytes()).n

    def test_encrypt_says_the_data_must_be_utf8(self):
        out = " ".join(ok("encrypt", "-h").stdout.decode().split())
        assert "must be UTF-8" in out

    def test_version_and_console_script(self):
        assert ok("--version").stdout.decode().strip() == "corvenic " + corvenic.__version__
        script = os.path.join(os.path.dirname(sys.executable), "corvenic")
        if os.path.exists(script):
            proc = subprocess.run([script, "--version"], stdout=subprocess.PIPE)
            assert proc.stdout.decode().strip() == "corvenic " + corvenic.__version__

    def test_help_does_not_load_the_extension(self):
        code = ("import sys, corvenic.cli as c\n"
                "try:\n    c.main(['--help'])\nexcept SystemExit:\n    pass\n"
                "print('corvenic.security' in sys.modules, 'Crypto' in sys.modules)")
        out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE)
        assert out.stdout.decode().split()[-2:] == ["False", "False"]


class TestTextThatCannotBeWritten:
    """Help and version text is the command's output: one that is lost is a
    failure, as for `ls --help > /dev/full`."""

    @pytest.mark.parametrize("args", [["-h"], ["--version"], ["keygen", "-h"]])
    def test_full_disk(self, args):
        with open("/dev/full", "wb") as full:
            proc = cli(*args, stdout=full)
        assert proc.returncode == 1
        assert proc.stderr.decode() == "corvenic: error: cannot write standard output: " \
                                       "{}\n".format(os.strerror(28))

    @pytest.mark.parametrize("args", [["-h"], ["--version"]])
    def test_closed_standard_output(self, args):
        proc = cli(*args, stdout=None, preexec_fn=lambda: os.close(1))
        assert proc.returncode == 1
        assert proc.stderr.decode() == "corvenic: error: standard output is closed\n"

    @pytest.mark.parametrize("args", [["bogus"], ["keygen"], ["encrypt", "--key"]])
    def test_usage_error_with_standard_error_closed(self, args):
        proc = cli(*args, preexec_fn=lambda: os.close(2))
        assert proc.returncode == 2 and proc.stdout == b""


class TestEmptyNames:
    @pytest.mark.parametrize("args", [["keygen", ""], ["pubkey", "-o", "", "KEY"],
                                      ["encrypt", "--key", "KEY", "-o", ""],
                                      ["decrypt", "--key", "KEY", "--passphrase-file", ""]])
    def test_a_usage_error(self, keys, args):
        proc = cli(*[keys if a == "KEY" else a for a in args])
        err = proc.stderr.decode()
        assert proc.returncode == 2 and proc.stdout == b"", err
        assert err.splitlines()[-1].endswith(": an empty file name"), err


class TestOptions:
    def parsers(self):
        parser = cli_module.build_parser()
        sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
        return [parser] + list(sub.choices.values())

    def test_every_option_has_a_help_line(self):
        for parser in self.parsers():
            for action in parser._actions:
                assert action.help and action.help.strip(), (parser.prog, action.dest)

    @pytest.mark.parametrize("command", ["encrypt", "decrypt"])
    def test_encrypt_and_decrypt_say_what_it_is_for(self, command):
        out = " ".join(ok(command, "-h").stdout.decode().split())
        assert "authenticity, not secrecy" in out and "Anyone with the public key" in out
        assert "k - {} octets".format(_texts.PADDING_MIN) in out

    @pytest.mark.parametrize("given", ["pem", "PEM", "Pem", "openssh", "OPENSSH", "OpenSSH"])
    def test_format_in_any_case(self, keys, given):
        out = ok("pubkey", "--format", given, keys).stdout
        assert out.startswith(b"-----BEGIN PUBLIC KEY" if given.lower() == "pem"
                              else b"ssh-rsa ")

    @pytest.mark.parametrize("bits, warned", [(1024, True), (2048, False)])
    def test_weak_key_warning(self, tmp_path, bits, warned):
        proc = ok("keygen", "--bits", str(bits), str(tmp_path / "k"))
        assert ("warning: a {}-bit key is weak".format(bits) in proc.stderr.decode()) == warned
        # Said once, by the command: not again as the API's Python warning.
        assert proc.stderr.decode().count("is weak") == int(warned)
