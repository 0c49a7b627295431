"""What the corvenic command shows of what it read: comments and file names
reach a terminal escaped, never as controls it would obey; and how its
messages end: a closed pipe, Ctrl-C, keygen's summary."""
import errno
import os
import pty
import signal
import subprocess
import sys

import pytest

import corvenic.security as security
from cli_helpers import cli, needs_pty, ok, on_pty, read_until, spawn_on_pty
from conftest import key_pair
from corvenic._keys import fingerprint
from test_cli_everyday import SIGINT_AT_IMPORT
from test_secret_octets import openssh_private

# Octets a comment or a file name may hold, and how every message shows them.
FOREIGN = [
    ("title", b"a\x1b]0;owned\x07b", "a\\033]0;owned\\007b"),
    ("clear", b"\x1b[2Jx", "\\033[2Jx"),
    # Shows another key's fingerprint over this one's, on a terminal.
    ("spoof", b"x\r2048 SHA256:" + b"A" * 43 + b" trusted@example (RSA)\x1b[K",
     "x\\r2048 SHA256:" + "A" * 43 + " trusted@example (RSA)\\033[K"),
    ("line feed", b"two\nlines", "two\\nlines"),
    ("tab", b"a\tb", "a\\tb"),
    ("nul", b"nul\x00x", "nul\\000x"),
    ("del", b"del\x7f", "del\\177"),
    ("c1", "csi\u009b2J".encode(), "csi\\302\\2332J"),
    ("not utf-8", b"bad \xff\xfe\xc3", "bad \\377\\376\\303"),
    ("utf-8", "café ключ €".encode(), "café ключ €"),
    ("backslash", b"back\\slash", "back\\slash"),
]
IDS = [case[0] for case in FOREIGN]
# No argument can hold a NUL, nor a file name.
NAMES = [case for case in FOREIGN if b"\0" not in case[1]]
# What the output says in place of a comment, to be replaced by its shown form.
MARK = "\u2603"
# A locale in which valid UTF-8 is shown as it is.
UTF8 = {"LC_ALL": "C.UTF-8"}


def _key_file(folder, slot, comment):
    """A key file with `comment`: a public key line, or, for a comment that
    no line can hold (a line feed), an unencrypted OpenSSH private key file."""
    pair = key_pair(1024, slot)
    if b"\n" in comment:
        path, data = folder / "k{}".format(slot), openssh_private(pair.key, comment)
    else:
        path, data = folder / "k{}.pub".format(slot), pair.public_ssh + b" " + comment + b"\n"
    path.write_bytes(data)
    path.chmod(0o600)
    return str(path), fingerprint(pair.key, MARK)


SHOWN = [
    ("space and printable", " ~a", " ~a"),
    ("last C0", "\x1f", "\\037"),
    ("first C1", "\x80", "\\302\\200"),
    ("last C1", "\x9f", "\\302\\237"),
    ("no-break space", "\xa0", "\xa0"),
    ("lone surrogate", "\ud800", "\\355\\240\\200"),
] + [(case[0], os.fsdecode(case[1]), case[2]) for case in FOREIGN]


@pytest.mark.parametrize("text, expected", [case[1:] for case in SHOWN],
                         ids=[case[0] for case in SHOWN])
def test_shown(text, expected):
    from corvenic._terminal import shown

    assert shown(text) == expected


@pytest.mark.parametrize("name, octets, expected", FOREIGN, ids=IDS)
def test_pubkey_fingerprint(tmp_path, name, octets, expected):
    path, line = _key_file(tmp_path, 0, octets)
    proc = cli("pubkey", "--fingerprint", path, env=UTF8)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode() == line.replace(MARK, expected) + "\n"
    assert proc.stderr == b""


def test_which_key(tmp_path):
    """Every comment at once: line N is read by the Nth key, of the Nth comment."""
    files, expected, texts = [], [], []
    for slot, (_, octets, shown_as) in enumerate(FOREIGN):
        path, line = _key_file(tmp_path, slot, octets)
        files += ["--key", path]
        expected.append("corvenic: line {}: read with {}: {}".format(
            slot + 1, path, line.replace(MARK, shown_as)))
        texts.append(security.Security.rsa_pri_encrypt(b"data", key_pair(1024, slot).private_pem))
    proc = cli("decrypt", "--lines", "--which-key", *files,
               stdin="".join(text + "\n" for text in texts).encode(), env=UTF8)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode().split("\n") == expected + [""]


def test_whatever_argparse_says_on_standard_error(capsys):
    """argparse's own messages to standard error (not only its errors) are
    shown as every message is."""
    from corvenic.cli import build_parser

    build_parser()._print_message("a\x1b]0;t\x07\nb\n", sys.stderr)
    assert capsys.readouterr() == ("", "a\\033]0;t\\007\nb\n")


# Where a file name shows: each run with the name, and with a plain one.
PLAIN = "plain-name"
NAME_PLACES = {
    "a key file that is not there": lambda name: ["decrypt", "--key", name],
    "a usage error": lambda name: ["pubkey", "k", name],
}


@pytest.fixture(scope="module")
def plain_runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("names")
    return folder, {place: cli(*args(PLAIN), cwd=str(folder), env=UTF8)
                    for place, args in NAME_PLACES.items()}


@pytest.mark.parametrize("place", sorted(NAME_PLACES))
@pytest.mark.parametrize("name, octets, expected", NAMES, ids=[case[0] for case in NAMES])
def test_file_names(plain_runs, place, name, octets, expected):
    folder, runs = plain_runs
    plain = runs[place]
    assert plain.stderr.decode().count(PLAIN) == 1, plain.stderr  # the case shows the name
    proc = cli(*NAME_PLACES[place](os.fsdecode(octets)), cwd=str(folder), env=UTF8)
    assert proc.returncode == plain.returncode != 0
    assert proc.stdout == b""
    assert proc.stderr.decode() == plain.stderr.decode().replace(PLAIN, expected)


@needs_pty
def test_passphrase_prompt(tmp_path):
    """The prompt names the key file: shown as every message shows it."""
    path = tmp_path / os.fsdecode(b"k\x1b]0;t\x07\xff")
    path.write_bytes(key_pair(1024).key.export_key(format="PEM", passphrase="pw", pkcs=1))
    path.chmod(0o600)
    transcript = on_pty(["pubkey", str(path)], ["pw"], env=UTF8)
    assert "Passphrase for {}/k\\033]0;t\\007\\377: ".format(tmp_path) in transcript
    assert "\x1b" not in transcript and "ssh-rsa " in transcript


class TestKeygenSummary:
    def test_on_standard_output(self, tmp_path):
        """As ssh-keygen prints it, so that a script can keep it; the names
        in it shown as every message shows them."""
        name = os.fsdecode(b"k\x1b]0;t\x07\n\xff")
        proc = cli("keygen", "--bits", "1024", "-C", "ops", name, cwd=str(tmp_path), env=UTF8)
        assert proc.returncode == 0, proc.stderr
        public = ok("pubkey", "--fingerprint", str(tmp_path / (name + ".pub"))).stdout
        assert proc.stdout.decode() == (
            "private key: k\\033]0;t\\007\\n\\377\n"
            "public key:  k\\033]0;t\\007\\n\\377.pub\n"
            "fingerprint: " + public.decode())
        assert public.decode().endswith(" ops (RSA)\n")
        assert b"private key" not in proc.stderr and b"fingerprint" not in proc.stderr

    def test_a_full_standard_output(self, tmp_path):
        """The pair is made before the summary: a warning, not a failure."""
        with open("/dev/full", "wb") as full:
            proc = cli("keygen", "--bits", "1024", str(tmp_path / "k"), stdout=full)
        assert proc.returncode == 0, proc.stderr
        said = proc.stderr.decode().split("\n")[0]
        assert said.startswith("corvenic: warning: ") and "summary" in said
        assert said.endswith(os.strerror(errno.ENOSPC))
        assert sorted(os.listdir(str(tmp_path))) == ["k", "k.pub"]

    def test_quiet(self, tmp_path):
        proc = cli("keygen", "-q", "--bits", "1024", str(tmp_path / "k"))
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", b"")
        assert sorted(os.listdir(str(tmp_path))) == ["k", "k.pub"]


def test_closed_pipe_ends_by_sigpipe(keys):
    """As `... | head -c 10`: ended by SIGPIPE, as a filter is, saying nothing."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.Popen([sys.executable, "-m", "corvenic", "encrypt", "--lines",
                                 "--key", keys], stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE, start_new_session=True)
    finally:
        os.close(write_end)
    _, stderr = proc.communicate(b"".join(b"%d\n" % n for n in range(100)), timeout=60)
    assert (proc.returncode, stderr) == (-signal.SIGPIPE, b"")


# SIGINT while the command loads (before it takes the signals), and in the
# middle of a run (a batch loads its workers' module then).
MOMENTS = {"loading": "corvenic.cli", "running": "corvenic._jobs"}


@pytest.mark.parametrize("moment", sorted(MOMENTS))
@pytest.mark.parametrize("stderr", ["pipe", "terminal"])
def test_sigint_line_end(keys, moment, stderr):
    """Only a terminal, which shows ^C, gets a line end after it."""
    args = [sys.executable, "-c", SIGINT_AT_IMPORT, MOMENTS[moment], "console script",
            "encrypt", "--lines", "--key", keys]
    if stderr == "pipe":
        proc = subprocess.run(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True, timeout=60)
        assert (proc.returncode, proc.stdout, proc.stderr) == (-signal.SIGINT, b"", b"")
        return
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(sys.executable, args)
        finally:
            os._exit(127)
    try:
        seen = read_until(fd, b"never said")
    finally:
        os.close(fd)
    _, code = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(code) and os.WTERMSIG(code) == signal.SIGINT, seen
    assert seen == b"\r\n"  # the terminal's own line end for "\n"


@needs_pty
def test_ctrl_c_at_a_passphrase_prompt_ends_its_line_once(tmp_path):
    """The prompt ends its line however it ends; ^C adds no second one."""
    path = tmp_path / "k"
    path.write_bytes(key_pair(1024).key.export_key(format="PEM", passphrase="pw", pkcs=1))
    path.chmod(0o600)
    pid, fd = spawn_on_pty(["pubkey", str(path)])
    try:
        prompt = "Passphrase for {}: ".format(path).encode()
        seen = read_until(fd, prompt)
        assert seen.endswith(prompt), seen
        os.write(fd, b"\x03")
        seen = read_until(fd, b"never said")
    finally:
        os.close(fd)
    _, code = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(code) and os.WTERMSIG(code) == signal.SIGINT, seen
    assert seen == b"\r\n"
