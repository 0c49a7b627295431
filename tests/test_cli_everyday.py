"""Everyday use of the command line: moving to a new key (several --key,
--which-key), keygen's comment, -q, private key files open to others, the
sizes that messages name, usage errors under the command's own usage,
progress, and Ctrl-C while the command starts."""
import os
import re
import signal
import subprocess
import sys
import time

import pytest
from Crypto.PublicKey import RSA

from cli_helpers import (ERROR, SSH_KEYGEN, cli, needs_pty, needs_ssh_keygen, ok, on_pty,
                         read_until, refused, spawn_on_pty, without_cpu_note)
from conftest import key_with_bits
from corvenic import _terminal, _texts
from corvenic._errors import Failure
from corvenic.files.reading import read_lines
from corvenic.cli import parser as cli_parser
from corvenic.cli import statuses as cli_statuses


def issue(keys, data):
    return ok("encrypt", "--key", keys, stdin=data).stdout


def fingerprint_of(path):
    return ok("pubkey", "--fingerprint", path).stdout.decode().strip()


class TestKeyRotation:
    """An issuer moves to a new key: texts of the old one still read, with
    both keys given; the first key that reads a text is taken."""

    @pytest.mark.parametrize("command", ["decrypt", "verify"])
    @pytest.mark.parametrize("order", ["old first", "new first"])
    def test_either_order(self, keys, other_keys, command, order):
        old, new = keys + ".pub", other_keys + ".pub"
        given = [old, new] if order == "old first" else [new, old]
        for made_with, data in ((keys, b"old licence"), (other_keys, b"new licence")):
            proc = ok(command, "--key", given[0], "--key", given[1],
                      stdin=issue(made_with, data))
            assert proc.stdout == (data if command == "decrypt" else b"")

    @pytest.mark.parametrize("command, status", [("decrypt", 1), ("verify", 1)])
    def test_no_key_reads_it(self, keys, other_keys, tmp_path, command, status):
        third = str(tmp_path / "third")
        ok("keygen", "--bits", "1024", third)
        err = refused(command, "--key", keys + ".pub", "--key", other_keys + ".pub",
                      stdin=issue(third, b"x"), status=status)
        assert "not made with the private half of any of these 2 keys" in err

    def test_a_key_that_cannot_be_read_among_them(self, keys, tmp_path):
        """verify could not check (2), even when another key would read it."""
        text = issue(keys, b"x")
        missing = str(tmp_path / "missing.pub")
        for given in ([keys + ".pub", missing], [missing, keys + ".pub"]):
            err = refused("verify", "--key", given[0], "--key", given[1], stdin=text,
                          status=cli_statuses.CANNOT_CHECK)
            assert "cannot read key file " + missing in err

    def test_which_key(self, keys, other_keys):
        old, new = keys + ".pub", other_keys + ".pub"
        for command in ("decrypt", "verify"):
            proc = ok(command, "-q", "--which-key", "--key", new, "--key", old,
                      stdin=issue(keys, b"old"))
            # -q silences warnings, not what an option asked for
            assert proc.stderr.decode() == "corvenic: read with {}: {}\n".format(
                old, fingerprint_of(old))

    @pytest.mark.parametrize("jobs", ["1", "3"])
    def test_which_key_in_a_batch(self, keys, other_keys, tmp_path, jobs):
        old, new = keys + ".pub", other_keys + ".pub"
        made = [keys if n % 3 else other_keys for n in range(1, 301)]
        batch = tmp_path / "texts"
        batch.write_bytes(b"".join(issue(k, b"seat %d" % n) for n, k in
                                   enumerate(made[:4], 1)) * 75)
        made = made[:4] * 75
        proc = ok("decrypt", "--lines", "--jobs", jobs, "--which-key", "--key", new,
                  "--key", old, str(batch))
        assert proc.stdout == b"".join(b"seat %d\n" % (n % 4 or 4) for n in range(1, 301))
        names = {keys: "{}: {}".format(old, fingerprint_of(old)),
                 other_keys: "{}: {}".format(new, fingerprint_of(new))}
        assert without_cpu_note(proc.stderr.decode()).splitlines() == [
            "corvenic: line {}: read with {}".format(n, names[k]) for n, k in
            enumerate(made, 1)]

    def test_encrypt_takes_one_key(self, keys, other_keys):
        proc = cli("encrypt", "--key", keys, "--key", other_keys, stdin=b"x")
        assert proc.returncode == 2 and proc.stdout == b""
        assert b"encrypt takes one --key" in proc.stderr


class TestKeygenComment:
    @pytest.mark.parametrize("comment", ["issuer@example.org", "licences 2027 – €", ""])
    def test_written_on_the_public_line(self, tmp_path, comment):
        path = str(tmp_path / "k")
        proc = ok("keygen", "--bits", "1024", "-C", comment, path)
        line = open(path + ".pub", "rb").read()
        blob = RSA.import_key(open(path, "rb").read()).publickey().export_key(format="OpenSSH")
        assert line == blob + (b" " + comment.encode() if comment else b"") + b"\n"
        shown = fingerprint_of(path + ".pub")
        assert shown.endswith(" {} (RSA)".format(comment or "no comment"))
        assert "fingerprint: {}\n".format(shown) in proc.stdout.decode()

    @needs_ssh_keygen
    def test_as_ssh_keygen_reads_it(self, tmp_path):
        path = str(tmp_path / "k")
        ok("keygen", "--bits", "1024", "--comment", "ops@example.org", path)
        theirs = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", path + ".pub"],
                                stdout=subprocess.PIPE, check=True).stdout.decode()
        assert theirs.split()[2] == "ops@example.org"
        assert theirs.strip() == fingerprint_of(path + ".pub")

    @needs_ssh_keygen
    @pytest.mark.parametrize("comment", ["  two  spaces ", " leading", "trailing  ", "   ",
                                         "a\u00a0b\u00a0"], ids=repr)
    def test_shown_as_ssh_keygen_shows_it(self, tmp_path, comment):
        """keygen's summary and pubkey --fingerprint show the comment as
        ssh-keygen -l shows PATH.pub's: blanks before it are no part of it,
        blanks after it are."""
        path = str(tmp_path / "k")
        proc = ok("keygen", "--bits", "1024", "-C", comment, path)
        theirs = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", path + ".pub"],
                                stdout=subprocess.PIPE, check=True).stdout.decode()
        assert theirs.endswith(" (RSA)\n"), theirs
        assert "fingerprint: {}".format(theirs) in proc.stdout.decode()
        assert fingerprint_of(path + ".pub") + "\n" == theirs

    @pytest.mark.parametrize("comment", ["two\nlines", "cr\r", "tab\there", "\x1b[31mred",
                                         "nul\x00", "del\x7f", "c1\x85", "sep\u2028",
                                         os.fsdecode(b"not utf-8 \xff")], ids=repr)
    def test_refused(self, tmp_path, comment):
        if "\x00" in comment:  # no argument can hold one: the parser's type, directly
            with pytest.raises(Exception, match="control character"):
                cli_parser._comment(comment)
            return
        proc = cli("keygen", "--bits", "1024", "-C", comment, str(tmp_path / "k"))
        err = proc.stderr.decode(errors="replace")
        assert proc.returncode == 2 and os.listdir(str(tmp_path)) == [], err
        assert err.startswith("usage: corvenic keygen") and "comment" in err


class TestQuiet:
    @pytest.mark.parametrize("where", ["before the command", "after it"])
    def test_warnings_and_summary_silenced(self, keys, tmp_path, where):
        def args(command, *rest):
            return (["-q", command] if where == "before the command" else [command, "-q"]) \
                + list(rest)

        proc = ok(*args("keygen", "--bits", "1024", str(tmp_path / "k")))
        assert proc.stderr == b"" and (tmp_path / "k.pub").exists()
        long = b"w" * 120  # weak key, and longer than the peers take
        proc = ok(*args("encrypt", "--key", keys), stdin=long)
        assert proc.stderr == b""
        loud = ok("encrypt", "--key", keys, stdin=long)
        assert proc.stdout == loud.stdout and loud.stderr.count(b"warning") == 2

    def test_errors_still_said(self, tmp_path):
        err = refused("-q", "encrypt", "--key", str(tmp_path / "none"), stdin=b"x")
        assert "cannot read key file" in err

    def test_every_command_takes_it(self):
        for command in sorted(cli_parser.EXAMPLES):
            assert "-q, --quiet" in ok(command, "-h").stdout.decode()


class TestPrivateKeyOpenToOthers:
    WARNING = ("corvenic: warning: the private key file {} is open to others (mode {:04o}); "
               "keep it to yourself: chmod 600 {}\n")

    @pytest.fixture
    def copy(self, keys, locked, tmp_path):
        def make(which, mode):
            source = {"plain": keys, "public": keys + ".pub", "protected": locked[0]}[which]
            path = tmp_path / which
            path.write_bytes(open(source, "rb").read())
            os.chmod(str(path), mode)
            return str(path)
        return make

    @pytest.mark.parametrize("mode", [0o644, 0o640, 0o604, 0o620, 0o600, 0o400])
    def test_warned_not_refused(self, copy, keys, mode):
        path = copy("plain", mode)
        warning = self.WARNING.format(path, mode, path) if mode & 0o077 else ""
        for args in (["encrypt", "--key", path], ["pubkey", path]):
            proc = ok(*args, "-q")
            assert proc.stdout and proc.stderr == b""
            proc = ok(*args, stdin=b"x")
            assert warning in proc.stderr.decode()
            assert proc.stderr.decode().count("open to others") == (1 if warning else 0)
        text = issue(keys, b"x")
        proc = ok("decrypt", "--key", path, stdin=text)
        assert proc.stdout == b"x" and proc.stderr.decode() == warning

    def test_a_protected_one_too(self, copy, locked):
        path = copy("protected", 0o644)
        proc = ok("pubkey", "--passphrase-file", locked[1], path)
        assert proc.stderr.decode() == self.WARNING.format(path, 0o644, path)

    def test_not_a_public_key(self, copy, keys):
        path = copy("public", 0o644)
        proc = ok("decrypt", "--key", path, stdin=issue(keys, b"x"))
        assert proc.stderr == b""

    def test_not_someone_elses(self, copy):
        """As ssh: a file that is not ours is not ours to fix."""
        if os.geteuid() != 0:
            pytest.skip("needs root, to give the file to another user")
        path = copy("plain", 0o644)
        os.chown(path, 65534, -1)
        assert ok("pubkey", path).stderr == b""

    def test_said_after_a_refusal_never(self, copy):
        """A refusal stays one line."""
        path = copy("plain", 0o644)
        refused("encrypt", "--key", path, stdin=b"\xff")


class TestPassphraseFileWithACarriageReturn:
    @pytest.mark.parametrize("content, hint", [
        (b"right\r\n", "ends in a carriage return"),
        (b"right\r", "ends in a carriage return"),
        (b"ri\rght\n", "holds a carriage return"),
        (b"wrong\n", None),
    ], ids=repr)
    def test_hint(self, kp1024, tmp_path, content, hint):
        path = tmp_path / "key"
        # A small scrypt, so that each try of the passphrase is quick.
        path.write_bytes(kp1024.key.export_key(format="PEM", passphrase=b"right", pkcs=8,
                                               protection="scryptAndAES128-CBC",
                                               prot_params={"iteration_count": 1 << 10}))
        secret = tmp_path / "secret"
        secret.write_bytes(content)
        err = refused("pubkey", "--passphrase-file", str(secret), str(path))
        assert "wrong passphrase" in err
        if hint is None:
            assert "carriage return" not in err
        else:
            assert "the first line of {} {}".format(secret, hint) in err
            assert "CR LF" in err


class TestSizesInBits:
    """Messages name a key's size in bits, exactly, as OpenSSL and keygen do."""

    @pytest.fixture
    def odd(self):
        return key_with_bits(1020).key  # 128 octets, but not 1024 bits

    @pytest.mark.parametrize("form", ["PEM PKCS#1", "PEM PKCS#8", "DER PKCS#1", "DER PKCS#8",
                                      "OpenSSH", "protected"])
    def test_the_weak_key_warning(self, odd, tmp_path, form):
        path = tmp_path / "key"
        args = []
        if form == "OpenSSH":
            if SSH_KEYGEN is None:
                pytest.skip("ssh-keygen not installed")
            subprocess.run([SSH_KEYGEN, "-q", "-t", "rsa", "-b", "1028", "-N", "", "-f",
                            str(path)], check=True)
            bits = 1028
        else:
            bits = 1020
            fmt, pkcs = form.split()[-2:] if form != "protected" else ("PEM", "PKCS#8")
            extra = {}
            if form == "protected":
                (tmp_path / "pw").write_bytes(b"pw\n")
                args = ["--passphrase-file", str(tmp_path / "pw")]
                extra = {"passphrase": b"pw", "protection": "scryptAndAES128-CBC",
                         "prot_params": {"iteration_count": 1 << 10}}  # quick to open
            path.write_bytes(odd.export_key(format=fmt, pkcs=int(pkcs[-1]), **extra))
        os.chmod(str(path), 0o600)
        proc = ok("encrypt", "--key", str(path), *args, stdin=b"x")
        assert proc.stderr.decode() == (
            "corvenic: warning: this key has {} bits, fewer than 2048: it is weak; use a key "
            "of 2048 bits or more for anything that matters\n".format(bits))

    def test_a_text_of_another_key(self, keys, other_keys):
        err = refused("decrypt", "--key", other_keys + ".pub", stdin=issue(keys, b"x"))
        assert "not made with the private half of this key (1024 bits)" in err

    def test_too_long_data(self, keys, k):
        err = refused("encrypt", "--key", keys, stdin=b"y" * (k - 2))
        assert err == ("corvenic: error: the data is longer than {} octets, the most that a "
                       "1024-bit key takes\n".format(k - 3))

    @pytest.mark.parametrize("bits, data, says", [
        (88, b"x", "a 88-bit key is too small for OpenSSL, Node and Java: they refuse any "
                   "text of it that holds data"),
        (80, b"", "a 80-bit key is too small for OpenSSL, Node and Java: they refuse every "
                  "text of it"),
    ])
    def test_keys_too_small_for_the_peers(self, tmp_path, bits, data, says):
        path = tmp_path / "tiny"
        path.write_bytes(key_with_bits(bits).key.export_key(format="PEM"))
        os.chmod(str(path), 0o600)
        said = ok("encrypt", "--key", str(path), stdin=data).stderr.decode().splitlines()
        assert said[0] == "corvenic: warning: " + says
        assert not any("octets" in line for line in said), said

    def test_a_key_that_holds_no_data(self, tmp_path):
        path = tmp_path / "tiny"
        path.write_bytes(key_with_bits(24).key.export_key(format="PEM"))
        os.chmod(str(path), 0o600)
        err = refused("encrypt", "--key", str(path), stdin=b"x")
        assert err == ("corvenic: error: {} is too small a key: at 24 bits, no data fits in "
                       "its texts (a text needs 3 octets more than its data)\n".format(path))

    def test_a_file_too_large_to_be_a_key(self, tmp_path):
        big = tmp_path / "big"
        big.write_bytes(b"-" * ((1 << 20) + 1))
        assert refused("pubkey", str(big)) == (
            "corvenic: error: key file {} is larger than 1 MiB: too large to be a key "
            "file\n".format(big))


class TestUsageOfTheCommand:
    @pytest.mark.parametrize("unknown", [True, False])
    @pytest.mark.parametrize("command", sorted(cli_parser.EXAMPLES))
    def test_unknown_arguments_under_the_commands_usage(self, keys, command, unknown):
        """An option the command does not take is named alone (not the words
        around it); words beyond the last argument are named as such."""
        args = {"keygen": ["k"], "pubkey": [keys],
                "completion": ["bash"]}.get(command, ["--key", keys, "in"])
        proc = cli(command, *args, *(["--bogus"] if unknown else []), "extra", "more")
        err = proc.stderr.decode()
        assert proc.returncode == 2 and proc.stdout == b"", err
        assert err.startswith("usage: corvenic {} ".format(command)), err
        assert err.endswith("corvenic {}: error: {}\n".format(
            command, "{} does not take --bogus".format(command) if unknown
            else "unrecognized arguments: extra more")), err

    @pytest.mark.parametrize("args, said", [
        # The option's value is not taken for INPUT, nor INPUT for a stray word.
        (["verify", "--jobs", "2", "--key", "PUB", "PUB"], "verify does not take --jobs"),
        (["pubkey", "--jobs", "3", "KEY"], "pubkey does not take --jobs"),
        # Before the options the command needs.
        (["verify", "--bogus"], "verify does not take --bogus"),
        (["encrypt", "--key=KEY", "--x=3", "-Z"], "encrypt does not take --x, -Z"),
        # Values that look like options stay values, as argparse reads them.
        (["keygen", "--bits", "-5", "k"], "argument --bits: must be from 1024 to 16384 "
                                          "(got -5)"),
        (["decrypt", "--key", "PUB", "-o", "-x"], "argument -o/--output: expected one "
                                                  "argument"),
        (["keygen", "--pass", "k"], "ambiguous option: --pass could match --passphrase, "
                                    "--passphrase-file"),
    ])
    def test_what_is_named(self, keys, args, said):
        args = [{"KEY": keys, "PUB": keys + ".pub"}.get(arg, arg) for arg in args]
        proc = cli(*args)
        err = proc.stderr.decode()
        assert proc.returncode == 2 and proc.stdout == b"", err
        assert err.startswith("usage: corvenic {} ".format(args[0])), err
        assert err.endswith("corvenic {}: error: {}\n".format(args[0], said)), err

    def test_abbreviations_and_words_after_two_dashes(self, keys):
        text = ok("encrypt", "--ke", keys, "--li", "--jo", "2", stdin=b"a\n").stdout
        assert ok("decrypt", "--key", keys + ".pub", "--", "-", stdin=text).stdout == b"a"

    def test_before_the_command_under_the_top_usage(self, keys):
        proc = cli("--bogus", "pubkey", keys)
        err = proc.stderr.decode()
        assert proc.returncode == 2 and err.startswith("usage: corvenic [-h]"), err
        assert err.endswith("corvenic: error: unrecognized arguments: --bogus\n"), err


class TestProgress:
    @pytest.mark.parametrize("content", [
        b"", b"a", b"a\n", b"a\nb", b"a\nb\n", b"a\n\n", b"a\r\n\r\n", b"\n", b"\r\n",
        b"\n\n", b"a\n\r", b"\xef\xbb\xbfa\nb\n", b"x" * 3000 + b"\n" + b"y" * 10,
    ], ids=repr)
    @pytest.mark.parametrize("operation", [_texts.ISSUE, _texts.READ])
    def test_the_total_is_the_lines_of_the_batch(self, tmp_path, monkeypatch, content,
                                                  operation):
        """Counted from the file, in blocks (small ones here), as many as the
        batch works."""
        source = tmp_path / "batch"
        source.write_bytes(content)
        key = _texts.PreparedKey(operation, b"", 1 << 20, 8 << 20)
        try:
            worked = len(list(_texts.batch_lines(key, read_lines(str(source), 1 << 20, ""))))
        except Failure:
            assert operation == _texts.READ  # an empty line that a line follows
            return

        monkeypatch.setattr(_terminal.Progress, "COUNT_BLOCK", 7)
        progress = _terminal.Progress("x", None)
        fd = os.open(str(source), os.O_RDONLY)
        size = os.fstat(fd).st_size
        if size:
            progress._count(fd, 0, size, operation == _texts.READ)
            assert progress.total == worked
        else:
            os.close(fd)  # an empty file: no total (nothing to show it for)

    @needs_pty
    @pytest.mark.parametrize("source", ["INPUT", "standard input from a file",
                                        "standard input from a pipe"])
    def test_shown_with_its_total(self, keys, tmp_path, source):
        data = tmp_path / "data"
        count = 3000
        data.write_bytes(b"".join(b"line %d\n" % n for n in range(count)))
        out = str(tmp_path / "out")
        if source == "INPUT":
            transcript = on_pty(["encrypt", "--lines", "--key", keys, "-o", out,
                                 str(data)], [])
        else:
            shell = "< {}" if source.endswith("file") else "cat {} |"
            script = ("{} {} -m corvenic encrypt --lines --key {} -o {}".format(
                shell.format(data), sys.executable, keys, out) if "<" in shell else
                "cat {} | {} -m corvenic encrypt --lines --key {} -o {}".format(
                    data, sys.executable, keys, out))
            transcript = _on_pty_shell(script)
        totals = set(re.findall(r"\rencrypting: \d+ of (\d+) lines", transcript))
        counts = re.findall(r"\rencrypting: \d+ ", transcript)
        assert counts, transcript
        if source.endswith("pipe"):
            assert totals == set(), transcript  # a pipe cannot be counted ahead
        else:
            assert totals == {str(count)}, transcript
        assert len(open(out, "rb").read().splitlines()) == count

    @needs_pty
    def test_keygen_shows_the_time_it_takes(self, tmp_path):
        pid, fd = spawn_on_pty(["keygen", "--bits", "16384", str(tmp_path / "k")])
        try:
            seen = read_until(fd, b" 1s", timeout=30)
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        finally:
            os.close(fd)
        assert re.search(rb"\rgenerating a 16384-bit RSA key [|/\\-] 1s", seen), seen[-300:]

    @pytest.mark.parametrize("seconds, shown", [(1, "1s"), (59, "59s"), (60, "1m00s"),
                                                (3599, "59m59s"), (3723, "1h02m03s")])
    def test_elapsed(self, seconds, shown):
        assert _terminal.elapsed(seconds) == shown


def _on_pty_shell(script):
    """A shell line run with its standard error on a new pseudo-terminal."""
    import pty
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv("/bin/sh", ["/bin/sh", "-c", script])
        finally:
            os._exit(127)
    out = read_until(fd, b"\x00never\x00", timeout=120)
    _, code = os.waitpid(pid, 0)
    os.close(fd)
    assert os.WIFEXITED(code) and os.WEXITSTATUS(code) == 0, out
    return out.decode(errors="replace")


# Ctrl-C while the command's modules load: a finder that sends SIGINT when
# one of them is imported.
SIGINT_AT_IMPORT = r'''
import os, signal, sys

class Interrupting:
    def __init__(self, module):
        self.module = module

    def find_spec(self, name, path=None, target=None):
        if name == self.module:
            os.kill(os.getpid(), signal.SIGINT)
        return None

sys.meta_path.insert(0, Interrupting(sys.argv[1]))
sys.argv[1:] = sys.argv[2:]
if sys.argv[1] == "python -m":
    import runpy
    sys.argv[1:] = sys.argv[2:]
    runpy.run_module("corvenic", run_name="__main__", alter_sys=True)
else:
    from corvenic._entry import main
    sys.argv[1:] = sys.argv[2:]
    sys.exit(main())
'''


class TestCtrlCWhileStarting:
    @pytest.mark.parametrize("module", ["corvenic.cli", "corvenic.files.output", "argparse"])
    @pytest.mark.parametrize("how", ["python -m", "console script"])
    def test_ends_by_sigint_without_a_traceback(self, keys, tmp_path, module, how):
        out = tmp_path / "out"
        proc = subprocess.run([sys.executable, "-c", SIGINT_AT_IMPORT, module, how,
                               "encrypt", "--key", keys, "-o", str(out)], input=b"x",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=60)
        assert proc.returncode == -signal.SIGINT, proc.stderr
        assert proc.stderr == b"" and proc.stdout == b""  # no line end: not a terminal
        assert os.listdir(str(tmp_path)) == []

    def test_the_console_script_is_that_entry(self):
        import configparser
        setup = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "setup.cfg")
        if not os.path.exists(setup):
            pytest.skip("no setup.cfg beside the tests")
        config = configparser.ConfigParser()
        config.read(setup)
        assert config["options.entry_points"]["console_scripts"].split() == \
            ["corvenic", "=", "corvenic._entry:main"]
