"""Driving the corvenic command as a user does: subprocesses, pipes, files, terminals."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest
from Crypto.PublicKey import RSA

from corvenic.files.paths import TEMP_PREFIX

ERROR = re.compile(r"^corvenic: error: \S.*\n$")
# What a batch says when --jobs asks for more workers than this machine lets
# it run: a fact about the machine, not the command, so refused() and
# without_cpu_note() take it out.
CPU_NOTE = re.compile(r"corvenic: warning: --jobs \d+: this process may run on \d+ CPUs, "
                      r"so no more than \d+ workers start\n")
SECRET = "gr€en säfe ключ"  # outside Latin-1: PyCryptodome's own str encoding fails on it


def cli(*args, stdin=b"", env=None, stdout=subprocess.PIPE, preexec_fn=None, cwd=None):
    """Runs `python -m corvenic` without a controlling terminal."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-m", "corvenic", *args], input=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, env=full_env,
                          start_new_session=True, preexec_fn=preexec_fn, cwd=cwd)


def without_cpu_note(stderr):
    """Standard error (bytes or text) without the note on the CPUs."""
    if isinstance(stderr, bytes):
        return CPU_NOTE.sub("", stderr.decode(errors="replace")).encode()
    return CPU_NOTE.sub("", stderr)


def ok(*args, stdin=b"", env=None):
    proc = cli(*args, stdin=stdin, env=env)
    assert proc.returncode == 0, proc.stderr.decode()
    return proc


def refused(*args, stdin=b"", status=1, **kw):
    """A run that fails as every refusal must: status 1 (or `status`), nothing
    on standard output, one line on standard error. Returns that line."""
    proc = cli(*args, stdin=stdin, **kw)
    err = without_cpu_note(proc.stderr.decode(errors="replace"))
    assert proc.returncode == status, err
    assert not proc.stdout, proc.stdout
    assert ERROR.match(err), err
    return err


def text_in(transcript):
    """The one text (a long Base64 line) in what a terminal showed."""
    texts = [line.strip() for line in transcript.split("\n")
             if re.fullmatch(r"[A-Za-z0-9+/]{40,}={0,2}", line.strip())]
    assert len(texts) == 1, transcript
    return texts[0]


def mode(path):
    return stat.S_IMODE(os.stat(str(path)).st_mode)


def on_pty(args, answers, status=0, env=None):
    """Runs the command on a new pseudo-terminal, typing each answer (bytes or
    str, sent as UTF-8) at a prompt."""
    import select

    pid, fd = spawn_on_pty(args, env)
    out = b""
    fresh = b""  # what came since the last answer: a prompt only counts once
    pending = [a.encode() if isinstance(a, str) else a for a in answers]
    while True:
        ready, _, _ = select.select([fd], [], [], 60)
        if not ready:  # it hangs: do not wait for it forever
            os.kill(pid, signal.SIGKILL)
            break
        chunk = _read_some(fd)
        if not chunk:
            break
        out += chunk
        fresh += chunk
        if pending and fresh.rstrip().endswith(b":"):
            os.write(fd, pending.pop(0) + b"\n")
            fresh = b""
    _, code = os.waitpid(pid, 0)
    assert os.WIFEXITED(code) and os.WEXITSTATUS(code) == status, out
    return out.decode(errors="replace").replace("\r\n", "\n")


OPENSSL = shutil.which("openssl")
NODE = shutil.which("node")
SSH_KEYGEN = shutil.which("ssh-keygen")
needs_pty = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs a pseudo-terminal")
needs_ssh_keygen = pytest.mark.skipif(SSH_KEYGEN is None, reason="ssh-keygen not installed")


def leftovers(folder):
    """What a run left in `folder` under the name of a temporary file."""
    return [name for name in os.listdir(str(folder)) if name.startswith(TEMP_PREFIX)]


def public_n(path):
    return RSA.import_key(open(str(path), "rb").read()).n


def unprivileged_prefix():
    """The command that runs the rest as nobody; None where no test can."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return None
    if shutil.which("setpriv"):
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    if shutil.which("runuser"):
        return ["runuser", "-u", "nobody", "--"]
    return None


def spawn_on_pty(args, env=None):
    """Starts the command on a new pseudo-terminal: (pid, fd)."""
    import pty

    pid, fd = pty.fork()
    if pid == 0:
        try:
            child_env = dict(os.environ)
            child_env.update(env or {})
            os.execve(sys.executable, [sys.executable, "-m", "corvenic"] + args, child_env)
        finally:
            os._exit(127)
    return pid, fd


def read_until(fd, wanted, timeout=60):
    """What the descriptor gives until `wanted` shows (or it ends, or time is up)."""
    import select

    seen = b""
    deadline = time.monotonic() + timeout
    while wanted not in seen:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        chunk = _read_some(fd) if ready else b""
        if not chunk:
            break
        seen += chunk
    return seen


def _read_some(fd):
    try:
        return os.read(fd, 4096)
    except OSError:  # a pty whose other side is gone
        return b""


def unread(fd):
    """Octets in the pipe `fd` that nobody has read yet."""
    import array
    import fcntl
    import termios

    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def pipe_size(fd):
    """What the pipe `fd` holds at most."""
    import fcntl

    return fcntl.fcntl(fd, getattr(fcntl, "F_GETPIPE_SZ", 1032))
