"""Signals sent for real to the corvenic command, at the moments that matter: a run
that SIGINT, SIGTERM or SIGHUP ends leaves no file that the user did not ask for,
and a key pair is written whole or not at all."""
import os
import signal
import subprocess
import sys
import termios
import time

import pytest

from cli_helpers import needs_pty, ok, public_n, read_until, spawn_on_pty, unread, \
    without_cpu_note
from proc_watch import reading, until, until_busy

SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGINT]
IDS = ["SIGTERM", "SIGHUP", "SIGINT"]

# keygen, made to stop at one moment of its write step until a file appears.
# The stop is a stand-in for os.link, os.replace and os.rename, which is where a
# pair's files get their names: before the private key gets its name, after it
# (between the pair's two names), or after the public key got its name too.
PAUSED_KEYGEN = r'''
import os, sys, time
target, moment, release = sys.argv[1:4]
stopped = []

def stop():
    if stopped:
        return
    stopped.append(1)
    sys.stderr.write("stopped\n")
    sys.stderr.flush()
    deadline = time.time() + 60
    while not os.path.exists(release) and time.time() < deadline:
        time.sleep(0.01)

for name in ("link", "replace", "rename"):
    def stand_in(src, dst, _real=getattr(os, name), **kw):
        dst_path = os.path.realpath(str(dst))
        if moment == "before" and dst_path == target:
            stop()
        result = _real(src, dst, **kw)
        if (moment == "between" and dst_path == target) or \
                (moment == "after" and dst_path == target + ".pub"):
            stop()
        return result
    setattr(os, name, stand_in)

import corvenic.cli
sys.exit(corvenic.cli.main(sys.argv[4:]))
'''


class PausedKeygen:
    def __init__(self, path, moment, release, force):
        self.release = release
        args = ["keygen", "--bits", "1024"] + (["--force"] if force else []) + [str(path)]
        self.proc = subprocess.Popen([sys.executable, "-c", PAUSED_KEYGEN,
                                      os.path.realpath(str(path)), moment, str(release)] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.stopped = read_until(self.proc.stderr.fileno(), b"stopped\n") \
            .endswith(b"stopped\n")

    def go_on(self):
        open(str(self.release), "w").close()
        _, err = self.proc.communicate(timeout=120)
        return self.proc.returncode, err.decode()


def _died_by(status, signum):
    return status == -signum


class TestKeygenWriteStep:
    @pytest.mark.parametrize("signum", SIGNALS, ids=IDS)
    @pytest.mark.parametrize("moment", ["before", "between", "after"])
    @pytest.mark.parametrize("force", [False, True])
    def test_a_signal_leaves_the_pair_as_it_was(self, tmp_path, tmp_path_factory, signum,
                                               moment, force):
        path = tmp_path / "k"
        if force:
            ok("keygen", "--bits", "1024", str(path))
            old = (path.read_bytes(), (tmp_path / "k.pub").read_bytes())
        run = PausedKeygen(path, moment, tmp_path_factory.mktemp("release") / "go", force)
        os.kill(run.proc.pid, signum)
        status, err = run.go_on()
        assert run.stopped, err
        assert _died_by(status, signum), (status, err)
        if force:
            assert (path.read_bytes(), (tmp_path / "k.pub").read_bytes()) == old
            assert sorted(os.listdir(str(tmp_path))) == ["k", "k.pub"]
        else:
            assert os.listdir(str(tmp_path)) == []

    def test_two_forced_runs_on_one_path(self, tmp_path, tmp_path_factory):
        """The second waits for the first to put its pair in place: one pair
        comes out whole, whichever it is, and both runs succeed."""
        path = tmp_path / "k"
        ok("keygen", "--bits", "1024", str(path))
        first = PausedKeygen(path, "between", tmp_path_factory.mktemp("release") / "go",
                             force=True)
        second = subprocess.Popen([sys.executable, "-m", "corvenic", "keygen", "--bits",
                                   "1024", "--force", str(path)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        # It waits for the lock (unlocked, it would be done).
        if not until(lambda: second.poll() is not None or _waits_for_a_lock(second.pid)):
            try:
                second.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        status, err = first.go_on()
        assert first.stopped and status == 0, err
        assert second.wait(timeout=120) == 0, second.stderr.read()
        assert public_n(path) == public_n(str(path) + ".pub")
        assert sorted(os.listdir(str(tmp_path))) == ["k", "k.pub"]

    def test_a_rollback_removes_only_its_own_files(self, tmp_path, tmp_path_factory):
        """Someone else makes both files while keygen is between its two: it
        fails on the public key, and takes back nothing of theirs."""
        path = tmp_path / "k"
        run = PausedKeygen(path, "between", tmp_path_factory.mktemp("release") / "go",
                           force=False)
        theirs = tmp_path / "theirs"
        theirs.write_bytes(b"their private key\n")
        os.replace(str(theirs), str(path))
        (tmp_path / "k.pub").write_bytes(b"their public key\n")
        status, err = run.go_on()
        assert run.stopped and status == 1, err
        assert "exists" in err
        assert path.read_bytes() == b"their private key\n"
        assert (tmp_path / "k.pub").read_bytes() == b"their public key\n"
        assert sorted(os.listdir(str(tmp_path))) == ["k", "k.pub"]


def _waits_for_a_lock(pid):
    """Whether process `pid` waits for a lock that another holds; None where
    /proc does not list the locks."""
    try:
        with open("/proc/locks") as f:
            return any(line.split()[1:2] == ["->"] and str(pid) in line.split()
                       for line in f)
    except OSError:
        return None


def _signaled(pid, signum, timeout=60):
    """Whether the process ends by `signum` within `timeout` seconds; one
    that goes on is killed, so that the test fails rather than hangs."""
    deadline = time.monotonic() + timeout
    while True:
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WIFSIGNALED(code) and os.WTERMSIG(code) == signum
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return False
        time.sleep(0.02)


@needs_pty
class TestLongSteps:
    @pytest.mark.parametrize("signum", SIGNALS, ids=IDS)
    def test_during_generation(self, tmp_path, signum):
        pid, fd = spawn_on_pty(["keygen", "--bits", "16384", str(tmp_path / "k")])
        try:
            seen = read_until(fd, b"generating a 16384-bit RSA key")
            if not until_busy(pid, 0.1):  # well into it
                time.sleep(0.5)
            os.kill(pid, signum)
            assert _signaled(pid, signum), seen
        finally:
            os.close(fd)
        assert b"generating" in seen and os.listdir(str(tmp_path)) == []

    @pytest.mark.parametrize("signum", SIGNALS, ids=IDS)
    def test_at_the_passphrase_prompt(self, tmp_path, signum):
        pid, fd = spawn_on_pty(["keygen", "--bits", "1024", "--passphrase",
                                str(tmp_path / "k")])
        try:
            seen = read_until(fd, b"Passphrase for the new key:")
            os.kill(pid, signum)
            assert _signaled(pid, signum), seen
            # The terminal echoes again: the prompt put its settings back.
            assert termios.tcgetattr(fd)[3] & termios.ECHO
        finally:
            os.close(fd)
        assert b"Passphrase" in seen and os.listdir(str(tmp_path)) == []


class TestBatch:
    @pytest.mark.parametrize("signum", SIGNALS, ids=IDS)
    @pytest.mark.parametrize("command", ["encrypt", "decrypt"])
    def test_during_a_batch_with_an_output_file(self, keys, tmp_path, signum, command):
        """Killed while it waits for more lines: no output file, no temporary
        file. The test keeps the pipe's read end too, to see the first line
        taken."""
        line = ok("encrypt", "--key", keys, stdin=b"first").stdout \
            if command == "decrypt" else b"first\n"
        key = keys + ".pub" if command == "decrypt" else keys
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([sys.executable, "-m", "corvenic", command, "--lines",
                                 "--key", key, "-o", str(tmp_path / "out")],
                                stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            os.write(write_end, line)
            deadline = time.monotonic() + 60
            while unread(read_end) and time.monotonic() < deadline:
                time.sleep(0.02)
            # The line is read; now it waits for the next.
            if not until(lambda: reading(proc.pid, 0)):
                time.sleep(0.3)
            taken = not unread(read_end)
            os.kill(proc.pid, signum)
            _, err = proc.communicate(timeout=60)
        finally:
            os.close(read_end)
            os.close(write_end)
        assert taken and _died_by(proc.returncode, signum), err
        assert os.listdir(str(tmp_path)) == []


# A batch during which a signal comes while a finaliser runs: the interpreter
# would swallow an exception raised there (it prints "Exception ignored in
# ..."). The finaliser says when it was not cut short.
SIGNAL_IN_A_FINALISER = r'''
import os, signal, sys
import corvenic.cli
import corvenic.cli.batch

class SignalsWhenFreed:
    def __del__(self):
        os.kill(os.getpid(), int(sys.argv[1]))
        for _ in range(100000):  # the handler runs here, inside the finaliser
            pass
        sys.stderr.write("finaliser done\n")

def lines(key, items, _real=corvenic.cli.batch.batch_lines):
    for number, line in _real(key, items):
        if number == 3:
            SignalsWhenFreed()
        yield number, line

corvenic.cli.batch.batch_lines = lines
sys.exit(corvenic.cli.main(sys.argv[2:]))
'''


@pytest.mark.parametrize("signum", SIGNALS, ids=IDS)
@pytest.mark.parametrize("output", ["stdout", "file"])
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_a_signal_swallowed_by_a_finaliser_still_ends_the_run(keys, tmp_path, signum,
                                                                output, jobs):
    out = tmp_path / "out"
    args = ["encrypt", "--lines", "--jobs", jobs, "--key", keys]
    if output == "file":
        args += ["-o", str(out)]
    proc = subprocess.run([sys.executable, "-c", SIGNAL_IN_A_FINALISER, str(int(signum))]
                          + args, input=b"".join(b"line %d\n" % n for n in range(1, 41)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True, timeout=120)
    assert _died_by(proc.returncode, signum), proc.stderr
    stderr = without_cpu_note(proc.stderr)
    assert stderr.startswith(b"finaliser done\n") and b"Traceback" not in stderr, stderr
    assert proc.stdout == b"" and os.listdir(str(tmp_path)) == []
