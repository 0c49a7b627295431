"""Every exit status of every command, as the command line declares them
(cli.statuses.EXIT_STATUSES, which the manual's table is made from): each
backed by runs that end with it."""
import base64
import os
import signal
import subprocess
import sys
import time

import pytest

from cli_helpers import cli, ok
from corvenic.cli import parser as cli_parser
from corvenic.cli import statuses as cli_statuses
from proc_watch import catches, reading, sleeping, until, until_busy


def _text(keys, data=b"licence"):
    return ok("encrypt", "--key", keys, stdin=data).stdout


def _tampered(keys):
    raw = bytearray(base64.b64decode(_text(keys)))
    raw[30] ^= 4
    return base64.b64encode(bytes(raw))


# (command, status) -> runs that end with it: name -> (arguments, standard
# input[, the file that standard output writes]). KEY, OTHER and TMP stand for
# the session's key pairs and the test's folder.
CASES = {
    ("keygen", 0): {"a new pair": (["--bits", "1024", "TMP/new"], b"")},
    ("keygen", 1): {"an existing pair": (["--bits", "1024", "KEY"], b""),
                    "no such directory": (["--bits", "1024", "TMP/no/k"], b"")},
    ("keygen", 2): {"bits out of range": (["--bits", "512", "TMP/k"], b""),
                    "no path": ([], b""),
                    "a comment on two lines": (["-C", "a\nb", "TMP/k"], b"")},
    ("pubkey", 0): {"public key": (["KEY"], b""), "help": (["-h"], b"")},
    ("pubkey", 1): {"missing key file": (["TMP/none"], b""),
                    "not a key": (["TMP/junk"], b"")},
    ("pubkey", 2): {"a format it does not write": (["--format", "DER", "KEY"], b""),
                    "unknown option": (["--bogus", "KEY"], b"")},
    ("encrypt", 0): {"a text": (["--key", "KEY"], b"data"),
                     "a batch": (["--lines", "--jobs", "2", "--key", "KEY"], b"a\nb\nc\n")},
    ("encrypt", 1): {"data too long": (["--key", "KEY"], b"x" * 400),
                     "a public key": (["--key", "KEY.pub"], b"x"),
                     "a bad batch line": (["--lines", "--key", "KEY"], b"a\n\xff\n")},
    ("encrypt", 2): {"no key": ([], b"x"),
                     "two keys": (["--key", "KEY", "--key", "OTHER"], b"x"),
                     "--jobs without --lines": (["--jobs", "2", "--key", "KEY"], b"x")},
    ("decrypt", 0): {"a text": (["--key", "KEY.pub"], "TEXT"),
                     "an old key among two": (["--key", "OTHER.pub", "--key", "KEY.pub"],
                                              "TEXT")},
    ("decrypt", 1): {"another key's text": (["--key", "OTHER.pub"], "TEXT"),
                     "tampered": (["--key", "KEY.pub"], "TAMPERED"),
                     "missing key file": (["--key", "TMP/none"], "TEXT")},
    ("decrypt", 2): {"no key": ([], "TEXT"), "unknown option": (["--bogus"], "TEXT")},
    ("verify", 0): {"genuine": (["--key", "KEY.pub"], "TEXT"),
                    "genuine by the second key": (["--key", "OTHER.pub", "--key",
                                                   "KEY.pub"], "TEXT")},
    ("verify", 1): {"another key's text": (["--key", "OTHER.pub"], "TEXT"),
                    "tampered": (["--key", "KEY.pub"], "TAMPERED"),
                    "not Base64": (["--key", "KEY.pub"], b"@@@@"),
                    "empty": (["--key", "KEY.pub"], b""),
                    "longer than any text": (["--key", "KEY.pub"], b"A" * 5000)},
    ("verify", 2): {"missing key file": (["--key", "TMP/none"], "TEXT"),
                    "not a key": (["--key", "TMP/junk"], "TEXT"),
                    "a key that cannot be read among two": (
                        ["--key", "KEY.pub", "--key", "TMP/none"], "TEXT"),
                    "missing input file": (["--key", "KEY.pub", "TMP/none"], b""),
                    "a directory as input": (["--key", "KEY.pub", "TMP"], b""),
                    "unknown option": (["--jobs", "2", "--key", "KEY.pub"], "TEXT"),
                    "no key": ([], "TEXT")},
    ("completion", 0): {"bash": (["bash"], b""), "zsh": (["zsh"], b"")},
    ("completion", 1): {"a full disk": (["bash"], b"", "/dev/full")},
    ("completion", 2): {"no shell": ([], b""), "a shell it has no script for": (["fish"], b"")},
}

DECLARED = [(command, status) for command, statuses in cli_statuses.EXIT_STATUSES.items()
            for status, _ in statuses]


def test_every_declared_status_has_runs():
    assert sorted(CASES) == sorted(DECLARED)
    assert sorted(cli_statuses.EXIT_STATUSES) == sorted(cli_parser.EXAMPLES)


@pytest.mark.parametrize("command, status", DECLARED)
def test_status(keys, other_keys, tmp_path, command, status):
    (tmp_path / "junk").write_bytes(b"no key\n")
    texts = {"TEXT": _text(keys), "TAMPERED": _tampered(keys)}
    for name, (args, stdin, *target) in CASES[command, status].items():
        args = [a.replace("TMP", str(tmp_path)).replace("OTHER", other_keys)
                .replace("KEY", keys) for a in args]
        with open(target[0] if target else os.devnull, "wb") as out:
            proc = cli(command, *args, stdin=texts.get(stdin, stdin),
                       stdout=out if target else subprocess.PIPE)
        err = proc.stderr.decode(errors="replace")
        assert proc.returncode == status, (name, err)
        if status == cli_statuses.SUCCESS:
            continue
        assert not proc.stdout, name
        if command == "verify" or status == cli_statuses.FAILURE:
            # One line: the reason (or, for usage, the usage before it).
            assert err.splitlines()[-1].startswith(("corvenic: error: ",
                                                    "corvenic {}: error: ".format(command))), \
                (name, err)


def _full_pipe():
    """A pipe whose buffer is full: (its read end, its write end), on which a
    write waits."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 65536)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


@pytest.mark.parametrize("command", sorted(cli_statuses.EXIT_STATUSES))
def test_a_signal_ends_it_by_that_signal(keys, tmp_path, command):
    """SIGTERM at a moment where each command waits: for a key file that is
    a FIFO (pubkey), generating a large key (keygen), standard output that
    takes nothing more (completion), reading standard input."""
    args = {"keygen": ["--bits", "16384", str(tmp_path / "k")],
            "pubkey": [str(tmp_path / "fifo")],
            "completion": ["bash"]}.get(command, ["--key", keys])
    if command == "pubkey":
        os.mkfifo(str(tmp_path / "fifo"))
    read_end, write_end = _full_pipe() if command == "completion" else (None, None)
    proc = subprocess.Popen([sys.executable, "-m", "corvenic", command] + args,
                            stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE if write_end is None else write_end,
                            stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL))
    # Past the start (its handler is in place), and waiting: in the read of
    # standard input, in the open of the FIFO or the write to the full pipe,
    # or some 0.1 s into generating.
    pid = proc.pid
    there = until(lambda: catches(pid, signal.SIGTERM))
    if there and command == "keygen":
        there = until_busy(pid, 0.1)
    elif there and command in ("pubkey", "completion"):
        there = until(lambda: sleeping(pid))
    elif there:
        there = until(lambda: reading(pid, 0))
    if not there:
        time.sleep(1)  # where /proc does not show it
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=60)
    if write_end is not None:
        os.close(write_end)
        filled = b""
        with open(read_end, "rb") as pipe:
            filled = pipe.read()
        out = filled.replace(b"x", b"")  # what the command wrote after the filling
    assert proc.returncode == -signal.SIGTERM, err
    assert out == b"" and b"Traceback" not in err
    assert sorted(os.listdir(str(tmp_path))) == (["fifo"] if command == "pubkey" else [])
