"""What the command reads: INPUT and standard input are never the key or the
passphrase file (by any name), standard input serves one input only, a key
file holds one key, OpenSSH public key lines as ssh-keygen splits them,
passphrases without NUL, the comment of a private key's fingerprint, and
file names that are empty."""
import argparse
import base64
import os
import re
import subprocess
import sys

import pytest
from Crypto.PublicKey import RSA

import corvenic.cli as cli_module
from corvenic.cli.commands import keygen as cli_keygen
from cli_helpers import ERROR, SSH_KEYGEN, cli, needs_ssh_keygen, ok, refused
from conftest import key_pair
from corvenic.security import Security
from corvenic.cli import statuses as cli_statuses
from corvenic._errors import Failure

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "README.md")


def run(args, stdin=None, cwd=None):
    """The command with standard input from the file `stdin` (a path), or a
    pipe carrying the bytes `stdin`."""
    command = [sys.executable, "-m", "corvenic"] + list(args)
    if isinstance(stdin, str):
        with open(stdin, "rb") as f:
            return subprocess.run(command, stdin=f, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=cwd, start_new_session=True)
    return subprocess.run(command, input=stdin or b"", stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=cwd, start_new_session=True)


def text_of(pair, data=b"x"):
    """A text made with the key, in this process (no command run)."""
    return Security.rsa_pri_encrypt(data, pair.private_pem).encode("ascii") + b"\n"


def one_error(proc, status=1):
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == status, err
    assert proc.stdout == b"", proc.stdout
    assert ERROR.match(err), err
    return err


_protected = []


def protected_pem(pair):
    """The key protected with s3cret, made once; a small scrypt, so that each
    run opens it quickly."""
    if not _protected:
        _protected.append(pair.key.export_key(
            format="PEM", passphrase=b"s3cret", pkcs=8, protection="scryptAndAES128-CBC",
            prot_params={"iteration_count": 1 << 10}))
    return _protected[0]


@pytest.fixture
def files(tmp_path):
    """A plain 1024-bit private key and its public line, a protected key and
    its passphrase file, and a data file, in a folder of their own."""
    pair = key_pair(1024, 3)
    (tmp_path / "k").write_bytes(pair.private_pem + b"\n")
    (tmp_path / "k.pub").write_bytes(pair.public_ssh + b"\n")
    os.chmod(str(tmp_path / "k"), 0o600)
    (tmp_path / "pass").write_bytes(b"s3cret\n")
    (tmp_path / "pk").write_bytes(protected_pem(pair))
    os.chmod(str(tmp_path / "pk"), 0o600)
    (tmp_path / "data").write_bytes(b"hello\n")
    return tmp_path


# How INPUT may name a file F: (INPUT, where standard input comes from, how
# the error names the input).
SPELLINGS = {
    "its name": (["F"], None, "INPUT F"),
    "a symbolic link": (["link"], None, "INPUT link"),
    "/dev/stdin": (["/dev/stdin"], "F", "INPUT /dev/stdin"),
    "/proc/self/fd/0": (["/proc/self/fd/0"], "F", "INPUT /proc/self/fd/0"),
    "standard input itself": ([], "F", "standard input"),
    "-": (["-"], "F", "standard input"),
}
# The file F, and the command that reads it as the key or the passphrase.
READ_AS = {
    "key file": ("k", ["encrypt", "--lines", "--key", "k"]),
    "passphrase file": ("pass", ["encrypt", "--key", "pk", "--passphrase-file", "pass"]),
}


class TestInputIsTheKeyOrThePassphrase:
    """Issued as texts, they could be read back by anyone with the public key."""

    @pytest.mark.parametrize("spelling", sorted(SPELLINGS))
    @pytest.mark.parametrize("what", sorted(READ_AS))
    def test_refused_by_any_name(self, files, what, spelling):
        name, command = READ_AS[what]
        given, stdin, where = SPELLINGS[spelling]
        os.symlink(name, str(files / "link"))
        args = command + [name if arg == "F" else arg for arg in given]
        proc = run(args, stdin=None if stdin is None else str(files / name), cwd=str(files))
        err = one_error(proc)
        assert "{} is the {} {}".format(where.replace("F", name), what, name) in err, err

    @pytest.mark.parametrize("command, status", [
        (["encrypt", "--key", "k", "k"], 1),
        (["decrypt", "--key", "k.pub", "k.pub"], 1),
        (["decrypt", "--lines", "--key", "k.pub", "--key", "k", "k"], 1),
        (["verify", "--key", "k.pub", "k.pub"], cli_statuses.CANNOT_CHECK),
        (["verify", "--key", "pk", "--passphrase-file", "pass", "pass"],
         cli_statuses.CANNOT_CHECK),
    ])
    def test_every_command_that_reads_input(self, files, command, status):
        err = one_error(run(command, cwd=str(files)), status)
        assert "INPUT {} is the ".format(command[-1]) in err, err

    def test_before_any_work(self, files):
        """Refused before the passphrase is read: a wrong one does not matter."""
        (files / "wrong").write_bytes(b"not it\n")
        err = one_error(run(["encrypt", "--key", "pk", "--passphrase-file", "wrong", "pk"],
                            cwd=str(files)))
        assert "INPUT pk is the key file pk" in err, err

    def test_another_file_with_the_same_content_is_data(self, files):
        """Identity, not content, decides."""
        (files / "copy").write_bytes((files / "pass").read_bytes())
        text = ok("encrypt", "--key", str(files / "pk"), "--passphrase-file",
                  str(files / "pass"), str(files / "copy")).stdout
        assert text == text_of(key_pair(1024, 3), b"s3cret\n")


class TestStandardInputServesOneInput:
    """Read whole by the first that reads it, a pipe left nothing for the
    data; a file on standard input gave the passphrase to the data too."""

    @pytest.mark.parametrize("args, stdin, said", [
        (["encrypt", "--key", "pk", "--passphrase-file", "/dev/stdin"], b"s3cret\nhello",
         "standard input is the passphrase file /dev/stdin"),
        (["encrypt", "--lines", "--key", "pk", "--passphrase-file", "/dev/stdin"],
         b"s3cret\nhello\n", "standard input is the passphrase file /dev/stdin"),
        (["encrypt", "--key", "pk", "--passphrase-file", "/proc/self/fd/0"], "both",
         "standard input is the passphrase file /proc/self/fd/0"),
        (["encrypt", "--key", "/dev/stdin"], "k", "standard input is the key file /dev/stdin"),
        (["encrypt", "--key", "/dev/stdin"], b"KEY", "standard input is the key file /dev/stdin"),
        (["decrypt", "--key", "/dev/stdin"], b"PUB", "standard input is the key file /dev/stdin"),
        (["pubkey", "--passphrase-file", "/dev/stdin", "/dev/stdin"], b"PROTECTED",
         "the key file /dev/stdin and the passphrase file /dev/stdin are both standard input"),
        (["decrypt", "--key", "/dev/stdin", "--key", "/dev/fd/0", "data"], b"PUB",
         "the key file /dev/stdin and the key file /dev/fd/0 are both standard input"),
    ], ids=repr)
    def test_refused(self, files, args, stdin, said):
        (files / "both").write_bytes(b"s3cret\nhello")
        content = {b"KEY": (files / "k").read_bytes(), b"PUB": (files / "k.pub").read_bytes(),
                   b"PROTECTED": (files / "pk").read_bytes()}
        if isinstance(stdin, str):
            stdin = str(files / stdin)
        proc = run(args, stdin=content.get(stdin, stdin), cwd=str(files))
        err = one_error(proc)
        assert said in err, err
        if not isinstance(stdin, str):  # a pipe: read once, by the first
            assert "can serve one input only" in err, err

    @pytest.mark.parametrize("args, stdin", [
        (["encrypt", "--key", "/dev/stdin", "data"], b"KEY"),
        (["encrypt", "--key", "pk", "--passphrase-file", "/dev/stdin", "data"], b"s3cret\n"),
        (["pubkey", "--passphrase-file", "/dev/stdin", "pk"], b"s3cret\n"),
        # A file on standard input: each name opens it afresh.
        (["decrypt", "--key", "/dev/stdin", "--key", "/dev/fd/0", "text"], "k.pub"),
    ], ids=repr)
    def test_one_input_on_it_is_read(self, files, args, stdin):
        (files / "text").write_bytes(text_of(key_pair(1024, 3), b"hello"))
        if isinstance(stdin, str):
            stdin = str(files / stdin)
        elif stdin == b"KEY":
            stdin = (files / "k").read_bytes()
        proc = run(args, stdin=stdin, cwd=str(files))
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout


def openssh_line(key, sep=b" ", comment=b"", before=b""):
    kind, blob = key.publickey().export_key(format="OpenSSH").split(b" ")
    return kind + sep + blob + (before + comment if comment else b"")


def ssh_string(field):
    return len(field).to_bytes(4, "big") + field


def openssh_private_of_two(a, b):
    """An OpenSSH private key file that says it holds both keys (as the
    format allows; ssh-keygen writes one)."""
    publics = [base64.b64decode(openssh_line(k).split(b" ")[1]) for k in (a, b)]
    blob = (b"openssh-key-v1\x00" + ssh_string(b"none") + ssh_string(b"none")
            + ssh_string(b"") + (2).to_bytes(4, "big") + b"".join(map(ssh_string, publics))
            + ssh_string(b"\x00" * 16))
    body = base64.b64encode(blob)
    return (b"-----BEGIN OPENSSH PRIVATE KEY-----\n"
            + b"\n".join(body[i:i + 70] for i in range(0, len(body), 70))
            + b"\n-----END OPENSSH PRIVATE KEY-----\n")


def ed25519_line():
    blob = b"".join(len(f).to_bytes(4, "big") + f for f in (b"ssh-ed25519", b"\x07" * 32))
    return b"ssh-ed25519 " + base64.b64encode(blob)


class TestKeyFilesWithMoreThanOneKey:
    @pytest.fixture
    def two(self):
        return key_pair(1024, 4).key, key_pair(1024, 5).key

    # What a file holds, made from two keys a and b.
    FORMS = {
        "two OpenSSH lines": lambda a, b: openssh_line(a) + b"\n" + openssh_line(b) + b"\n",
        "two OpenSSH lines with comments": lambda a, b: (
            openssh_line(a, comment=b"a", before=b" ") + b"\n"
            + openssh_line(b, comment=b"b", before=b" ") + b"\n"),
        "a line with a comment, one without": lambda a, b: (
            openssh_line(a, comment=b"a", before=b" ") + b"\n\n" + openssh_line(b)),
        "an RSA line and an Ed25519 line": lambda a, b: (
            openssh_line(a, comment=b"a", before=b" ") + b"\r\n" + ed25519_line() + b"\r\n"),
        "two PEM private keys": lambda a, b: a.export_key() + b"\n" + b.export_key() + b"\n",
        "two PEM public keys": lambda a, b: (a.publickey().export_key() + b"\n"
                                             + b.publickey().export_key()),
        "a PEM private key and its public key": lambda a, b: (
            a.export_key() + b"\n" + a.publickey().export_key() + b"\n"),
        "two DER private keys": lambda a, b: (a.export_key(format="DER")
                                              + b.export_key(format="DER")),
        "two DER public keys": lambda a, b: (a.publickey().export_key(format="DER")
                                             + b.publickey().export_key(format="DER")),
        "an OpenSSH private key file of two keys": openssh_private_of_two,
    }

    @pytest.mark.parametrize("form", sorted(FORMS))
    def test_refused_saying_so(self, tmp_path, two, form):
        path = tmp_path / "two"
        path.write_bytes(self.FORMS[form](*two))
        err = refused("pubkey", str(path))
        assert err == ("corvenic: error: {} holds 2 keys, and a key file holds one: put each "
                       "key in a file of its own (each takes its own --key)\n".format(path))

    def test_by_every_command(self, tmp_path, two):
        path = tmp_path / "two"
        path.write_bytes(self.FORMS["two OpenSSH lines with comments"](*two))
        for args, status in ((["decrypt"], 1), (["verify"], cli_statuses.CANNOT_CHECK),
                             (["encrypt"], 1)):
            err = refused(*args, "--key", str(path), stdin=b"x", status=status)
            assert "holds 2 keys" in err

    @pytest.mark.parametrize("content, said", [
        (lambda a: openssh_line(a, comment=b"a", before=b" ") + b"\nnot a key\n",
         "not an RSA key file"),
        (lambda a: ed25519_line() + b"\n", "not an RSA key file"),
        (lambda a: b"\n \t\n", "not an RSA key file"),
    ], ids=["a line that is no key after it", "an Ed25519 line", "blank lines"])
    def test_other_lines(self, tmp_path, two, content, said):
        path = tmp_path / "odd.pub"
        path.write_bytes(content(two[0]))
        assert said in refused("pubkey", str(path))


class TestOpenSSHLines:
    """Split at spaces or tabs, as ssh-keygen splits them."""

    @pytest.mark.parametrize("sep, before, comment, after", [
        (b" ", b"\t", b"ops@example.org", b"\n"),
        (b"\t", b"\t", b"ops@example.org", b"\n"),
        (b" \t ", b" \t", b"two  words ", b"\r\n"),
        (b"\t", b"", b"", b"\n\n\n"),
        (b" ", b" ", b"last", b""),
    ], ids=repr)
    def test_read(self, tmp_path, sep, before, comment, after):
        pair = key_pair(1024, 6)
        path = tmp_path / "k.pub"
        path.write_bytes(openssh_line(pair.key, sep, comment, before) + after)
        shown = ok("pubkey", "--fingerprint", str(path)).stdout.decode()
        assert shown.endswith(" {} (RSA)\n".format(comment.decode() or "no comment")), shown
        if SSH_KEYGEN is not None and b"\r" not in after:  # it keeps a CR in the comment
            theirs = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", str(path)],
                                    stdout=subprocess.PIPE, check=True).stdout.decode()
            assert shown == theirs
        assert ok("pubkey", str(path)).stdout == pair.public_ssh + b"\n"
        proc = ok("verify", "--which-key", "--key", str(path), stdin=text_of(pair))
        assert proc.stderr.decode() == "corvenic: read with {}: {}".format(path, shown)


class TestNulInAPassphrase:
    """OpenSSL ends a passphrase at its NUL: one file would give the two
    different passphrases."""

    @pytest.mark.parametrize("command", ["keygen", "pubkey"])
    def test_refused(self, files, command):
        (files / "nul").write_bytes(b"s3\x00cret\n")
        target = ["new"] if command == "keygen" else ["pk"]
        err = one_error(run([command, "--passphrase-file", "nul"] + target, cwd=str(files)))
        assert err.startswith("corvenic: error: the first line of passphrase file nul holds "
                              "a NUL octet, where OpenSSL ends a passphrase"), err
        assert not (files / "new").exists() and not (files / "new.pub").exists()

    def test_past_the_first_line_it_is_no_part_of_it(self, files):
        (files / "after").write_bytes(b"s3cret\n\x00\n")
        assert ok("pubkey", "--passphrase-file", str(files / "after"),
                  str(files / "pk")).stdout == (files / "k.pub").read_bytes()

    def test_typed_for_a_new_key(self, monkeypatch):
        from corvenic.cli.commands.keygen import _new_passphrase
        monkeypatch.setattr(cli_keygen, "ask", lambda prompt: b"a\x00b")
        args = argparse.Namespace(passphrase_file=None, passphrase=True)
        with pytest.raises(Failure, match="NUL"):
            _new_passphrase(args)


class TestFingerprintComment:
    """Of a private key file: the comment of KEY.pub beside it, when that
    holds the same key, as ssh-keygen takes it."""

    @pytest.mark.parametrize("beside, shown, protected", [
        ("same key, a comment", "ops@example.org", False),
        ("same key, a comment", "ops@example.org", True),
        ("same key, a tab before the comment", "ops@example.org", False),
        ("same key, no comment", "no comment", False),
        ("another key, a comment", "no comment", False),
        ("another key, a comment", "no comment", True),
        ("two keys", "no comment", False),
        ("a FIFO", "no comment", False),
        ("nothing", "no comment", False),
    ])
    def test_shown(self, files, beside, shown, protected):
        own, other = key_pair(1024, 3).key, key_pair(1024, 4).key
        public = files / ("pk.pub" if protected else "k.pub")
        lines = {
            "same key, a comment": openssh_line(own, comment=b"ops@example.org", before=b" "),
            "same key, a tab before the comment": openssh_line(own, comment=b"ops@example.org",
                                                               before=b"\t"),
            "same key, no comment": openssh_line(own),
            "another key, a comment": openssh_line(other, comment=b"ops@example.org",
                                                   before=b" "),
            "two keys": openssh_line(own, comment=b"a", before=b" ") + b"\n"
                        + openssh_line(other, comment=b"b", before=b" "),
        }
        if public.exists():
            public.unlink()
        if beside == "a FIFO":
            os.mkfifo(str(public))  # never waited on
        elif beside != "nothing":
            public.write_bytes(lines[beside] + b"\n")
        key = str(files / ("pk" if protected else "k"))
        extra = ["--passphrase-file", str(files / "pass")] if protected else []
        line = ok("pubkey", "--fingerprint", *extra, key).stdout.decode()
        assert line.endswith(" {} (RSA)\n".format(shown)), line
        said = ok("decrypt", "--which-key", "--key", key, *extra,
                  stdin=text_of(key_pair(1024, 3))).stderr.decode()
        assert said == "corvenic: read with {}: {}".format(key, line), said

    @needs_ssh_keygen
    def test_as_ssh_keygen_shows_it(self, files):
        (files / "k.pub").write_bytes(openssh_line(key_pair(1024, 3).key, comment=b"c d",
                                                   before=b" ") + b"\n")
        theirs = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", str(files / "k")],
                                stdout=subprocess.PIPE, check=True).stdout
        assert ok("pubkey", "--fingerprint", str(files / "k")).stdout == theirs

    @needs_ssh_keygen
    def test_before_the_private_files_own(self, tmp_path):
        path = str(tmp_path / "s")
        subprocess.run([SSH_KEYGEN, "-q", "-t", "rsa", "-b", "1024", "-N", "", "-C", "own",
                        "-f", path], check=True)
        ours = ok("pubkey", "--fingerprint", path).stdout
        assert ours.endswith(b" own (RSA)\n")
        line = open(path + ".pub", "rb").read().split(b" ")
        open(path + ".pub", "wb").write(b" ".join(line[:2]) + b" beside\n")
        theirs = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", path],
                                stdout=subprocess.PIPE, check=True).stdout
        assert ok("pubkey", "--fingerprint", path).stdout == theirs
        assert theirs.endswith(b" beside (RSA)\n")


class TestUsage:
    @pytest.mark.parametrize("fmt", ["PEM", "OpenSSH", "pem"])
    def test_fingerprint_takes_no_format(self, files, fmt):
        proc = cli("pubkey", "--fingerprint", "--format", fmt, str(files / "k"))
        err = proc.stderr.decode()
        assert proc.returncode == cli_statuses.USAGE and proc.stdout == b"", err
        assert err.startswith("usage: corvenic pubkey"), err
        assert err.endswith("corvenic pubkey: error: --fingerprint prints no key, so it "
                            "takes no --format\n"), err

    def test_which_key_help_names_lines_only_where_there_are_batches(self):
        parser = cli_module.build_parser()
        sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
        seen = 0
        for name, command in sub.choices.items():
            options = {o: a for a in command._actions for o in a.option_strings}
            if "--which-key" not in options:
                continue
            seen += 1
            assert ("--lines" in options["--which-key"].help) == ("--lines" in options), name
        assert seen == 2

    # Every option or argument that names a file, with an empty name.
    EMPTY = [
        ["keygen", ""], ["keygen", "--passphrase-file", "", "k"],
        ["pubkey", ""], ["pubkey", "--passphrase-file", "", "K"], ["pubkey", "-o", "", "K"],
        ["encrypt", "--key", ""], ["encrypt", "--key", "K", ""],
        ["encrypt", "--key", "K", "--passphrase-file", ""], ["encrypt", "--key", "K", "-o", ""],
        ["decrypt", "--key", ""], ["decrypt", "--key", "K", "--key", ""],
        ["decrypt", "--key", "K", ""], ["decrypt", "--key", "K", "--passphrase-file", ""],
        ["decrypt", "--key", "K", "-o", ""],
        ["verify", "--key", ""], ["verify", "--key", "K", ""],
        ["verify", "--key", "K", "--passphrase-file", ""],
    ]

    @pytest.mark.parametrize("args", EMPTY, ids=" ".join)
    def test_an_empty_name_is_a_usage_error(self, capsys, args):
        with pytest.raises(SystemExit) as exit:
            cli_module.build_parser().parse_args(args)
        assert exit.value.code == cli_statuses.USAGE
        err = capsys.readouterr().err
        assert err.startswith("usage: corvenic {}".format(args[0])), err
        assert err.endswith(": an empty file name\n"), err

    @pytest.mark.parametrize("command", ["encrypt", "verify"])
    def test_as_the_command_says_it(self, command):
        proc = cli(command, "--key", "")
        assert proc.returncode == cli_statuses.USAGE and proc.stdout == b"", proc.stderr
        assert proc.stderr.endswith(b"error: argument --key: an empty file name\n")


class TestKeygenPassphraseFile:
    def test_missing_is_said_as_such(self, tmp_path):
        err = one_error(run(["keygen", "--bits", "1024", "--passphrase-file", "pw.txt",
                             "pw.txt"], cwd=str(tmp_path)))
        assert err.startswith("corvenic: error: cannot read passphrase file pw.txt: "), err
        assert os.listdir(str(tmp_path)) == []

    @pytest.mark.parametrize("target", ["pw.txt", "link"])
    def test_never_the_pair(self, tmp_path, target):
        (tmp_path / "pw.txt").write_bytes(b"s3cret\n")
        os.symlink("pw.txt", str(tmp_path / "link"))
        err = one_error(run(["keygen", "--bits", "1024", "--force", "--passphrase-file",
                             "pw.txt", target], cwd=str(tmp_path)))
        assert "{} is the passphrase file pw.txt".format(target) in err, err
        assert (tmp_path / "pw.txt").read_bytes() == b"s3cret\n"


def test_the_readme_gives_the_messages_for_texts_it_does_not_read(keys):
    """Troubleshooting lists what the command says for a text that is not in
    the canonical spelling."""
    text = ok("encrypt", "--key", keys, stdin=b"x").stdout.strip()
    padded = text.rstrip(b"=")
    last = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    index = last.index(padded[-1:])
    bent = padded[:-1] + last[index ^ 1:(index ^ 1) + 1] + text[len(padded):]
    err = refused("decrypt", "--key", keys + ".pub", stdin=bent)
    message = err[len("corvenic: error: "):].strip()
    if not os.path.exists(README):
        pytest.skip("no README beside the tests")
    readme = open(README, encoding="utf-8").read()
    troubles = " ".join(readme.split("## Troubleshooting", 1)[1].split("\n## ", 1)[0].split())
    assert "`{}`".format(message) in troubles, message
