"""Batches across processes (--jobs): the same output and the same errors as one
process, workers that never outlive the run, one prompt for a protected key."""
import os
import pickle
import re
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from cli_helpers import SECRET, cli, leftovers, needs_pty, ok, on_pty, read_until, refused, \
    without_cpu_note
from corvenic import _jobs, _signals
from corvenic._errors import Failure
from corvenic._texts import PreparedKey
from jobs_lines import key_text, tagged
from proc_watch import processes


# The CPUs this process may run on: a batch starts no more workers than that.
CPUS = _jobs.cpus()
# The workers of a --jobs 3 batch here.
WORKERS = min(3, CPUS)
needs_workers = pytest.mark.skipif(CPUS < 2, reason="a batch on one CPU starts no worker")


@pytest.fixture
def enough_cpus(monkeypatch):
    """Batches worked here as on a machine with CPUs to spare, so that what
    they do does not depend on this one's (the cap is TestAsManyAsTheCpus's)."""
    monkeypatch.setattr(_jobs, "cpus", lambda: max(CPUS, 8))


def licences(count):
    return b"".join(b"licence %05d: 10 seats\n" % i for i in range(1, count + 1))


@pytest.fixture(scope="module")
def batch(keys):
    """Data of many lines and its texts, made with --jobs 1."""
    data = licences(2000)
    return data, ok("encrypt", "--lines", "--key", keys, stdin=data).stdout


def children(pid):
    return processes(1, pid)


def session(sid, settle=10.0):
    """What is left of session `sid` but its leader, once what is ending by
    itself has ended: a worker killed while it imports PyCryptodome leaves
    the short commands those imports run (`file -b`, `ldconfig -p`) to end
    on their own, a few milliseconds later. Anything left after `settle`
    seconds stays."""
    deadline = time.monotonic() + settle
    while True:
        left = processes(3, sid, but=sid)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def no_process_left(sid):
    """No worker is left the moment the run has ended (those run this
    interpreter), and nothing at all once the rest has ended by itself."""
    exe = os.path.realpath(sys.executable)
    workers = []
    for pid in session(sid, settle=0):
        try:
            if os.path.realpath(os.readlink("/proc/{}/exe".format(pid))) == exe:
                workers.append(pid)
        except OSError:
            pass  # gone meanwhile
    assert workers == []
    assert session(sid) == []


class TestSameAsOneProcess:
    @pytest.mark.parametrize("jobs", ["2", "3", "0"])
    def test_encrypt_and_decrypt(self, keys, batch, jobs):
        data, texts = batch
        assert ok("encrypt", "--lines", "--jobs", jobs, "--key", keys,
                  stdin=data).stdout == texts
        assert ok("decrypt", "--lines", "--jobs", jobs, "--key", keys + ".pub",
                  stdin=texts).stdout == data

    @pytest.mark.parametrize("data", [b"", b"one line\n", b"one\ntwo", b"\n\n\n"],
                             ids=repr)
    def test_short_batches(self, keys, data):
        one = ok("encrypt", "--lines", "--key", keys, stdin=data).stdout
        assert ok("encrypt", "--lines", "--jobs", "4", "--key", keys,
                  stdin=data).stdout == one

    def test_rules_that_depend_on_the_order(self, keys, batch):
        """The byte order mark before line 1 and one empty line at the end."""
        _, texts = batch
        framed = b"\xef\xbb\xbf" + texts + b"\n"
        expected = ok("decrypt", "--lines", "--key", keys + ".pub", stdin=framed).stdout
        assert expected == batch[0]
        assert ok("decrypt", "--lines", "--jobs", "3", "--key", keys + ".pub",
                  stdin=framed).stdout == expected

    def test_long_line_warning(self, keys, k):
        long = k - 11 + 1
        data = b"short\n" + b"w" * long + b"\nshort\n" + b"x" * long + b"\n"
        one = cli("encrypt", "--lines", "--key", keys, stdin=data)
        many = cli("encrypt", "--lines", "--jobs", "2", "--key", keys, stdin=data)
        assert b"line 2 and 1 more" in one.stderr
        assert (many.returncode, many.stdout, without_cpu_note(many.stderr)) == \
            (one.returncode, one.stdout, one.stderr)


class TestFirstFailingLine:
    """The error is the one --jobs 1 gives, wherever the lines fall."""

    @pytest.mark.parametrize("where", [
        {7: b"\xff"},                                # early: this process works it
        {1500: b"\xff", 1990: b"a\rb"},              # in the workers' part
        {1999: b"a\rb", 2000: b"\xff"},              # the last lines
        {1200: b"x" * 400, 1900: b"\xff"},           # too long when read
        {1200: b"\xff", 1900: b"x" * 400},           # a bad line before a too-long one
    ], ids=["early", "late", "last", "read-error", "line-then-read-error"])
    @pytest.mark.parametrize("jobs", ["1", "2", "5"])
    def test_encrypt(self, keys, tmp_path, where, jobs):
        lines = licences(2000).splitlines()
        for number, line in where.items():
            lines[number - 1] = line
        data = b"\n".join(lines) + b"\n"
        out = tmp_path / "out"
        err = refused("encrypt", "--lines", "--jobs", jobs, "--key", keys, "-o",
                      str(out), stdin=data)
        assert err.startswith("corvenic: error: line {}: ".format(min(where))), err
        assert os.listdir(str(tmp_path)) == []

    @pytest.mark.parametrize("where", [
        {1500: b"AAAA"},                              # not a text of this key
        {1500: b"", 1800: b"AAAA"},                   # an empty line that a line follows
        {1200: b"AAAA", 1700: b""},
    ], ids=["damaged", "empty-line", "damaged-then-empty"])
    def test_decrypt(self, keys, batch, where):
        lines = batch[1].splitlines()
        for number, line in where.items():
            lines[number - 1] = line
        data = b"\n".join(lines) + b"\n"
        one = refused("decrypt", "--lines", "--key", keys + ".pub", stdin=data)
        assert one.startswith("corvenic: error: line {}: ".format(min(where))), one
        for jobs in ("2", "4"):
            assert refused("decrypt", "--lines", "--jobs", jobs, "--key", keys + ".pub",
                           stdin=data) == one

    @pytest.mark.parametrize("source, line", [("/dev/zero", "1"), ("/dev/urandom", "[0-9]+")])
    def test_endless_input_ends_at_once(self, keys, source, line):
        err = refused("encrypt", "--lines", "--jobs", "4", "--key", keys, source)
        # Random octets make a valid first line now and then (about one run
        # in 130: an empty line, or a few ASCII octets before a line feed);
        # the batch then ends at the first line that fails.
        assert re.match("corvenic: error: line {}: ".format(line), err), err


class TestUsage:
    @pytest.mark.parametrize("args, says", [
        (["encrypt", "--jobs", "2"], "--jobs works a batch: it needs --lines"),
        (["decrypt", "--jobs", "1"], "--jobs works a batch: it needs --lines"),
        (["encrypt", "--lines", "--jobs", "-1"], "must be 0 or more (got -1)"),
        (["decrypt", "--lines", "--jobs", "many"], "not a number: 'many'"),
        (["verify", "--jobs", "2"], "verify does not take --jobs"),
    ])
    def test_refused(self, keys, args, says):
        proc = cli(*args, "--key", keys, stdin=b"data\n")
        err = proc.stderr.decode()
        assert proc.returncode == 2 and proc.stdout == b"", err
        assert says in err and err.startswith("usage: corvenic "), err

    def test_help(self):
        for command in ("encrypt", "decrypt"):
            assert b"--jobs N" in ok(command, "-h").stdout


def _working(pid):
    """Whether a worker has loaded the module (to work its first line)."""
    try:
        with open("/proc/{}/maps".format(pid)) as f:
            return "corvenic/security" in f.read()
    except OSError:
        return False


def _answered(pid):
    """Whether a worker is up: it has written, and the first thing it writes
    is its answer to the batch's known-good line, after which it is handed
    work. (Its main thread's count: the process's own counts in the children
    its imports run, `ldconfig -p` on some versions.) None where /proc does
    not count a thread's writes; True for one that is gone (nothing to wait
    for)."""
    try:
        with open("/proc/{0}/task/{0}/io".format(pid)) as f:
            counts = dict(line.split(": ", 1) for line in f.read().splitlines())
    except OSError:
        return None if os.path.exists("/proc/{}".format(pid)) else True
    return int(counts["wchar"]) > 0


def _until_up(pids, timeout=60):
    """Until every worker in `pids` is up; False where that cannot be told."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        up = [_answered(pid) for pid in pids]
        if None in up:
            return False
        if all(up):
            return True
        time.sleep(0.005)
    return True


def _stderr_until(proc, words, timeout=60):
    """What `proc` writes on standard error until it ends or writes `words`;
    one still running after `timeout` seconds is killed, not left behind."""
    seen = read_until(proc.stderr.fileno(), words, timeout)
    if words not in seen:
        try:
            proc.wait(timeout=5)  # its standard error ended: it is ending
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise AssertionError("still running after {} s: {!r}".format(timeout, seen))
    return seen


def _default_signals():
    # As a user's shell starts it: under nohup, or in a background job, these
    # would be ignored, and a run leaves ignored what it was told to ignore.
    for signum in _signals.SIGNALS:
        signal.signal(signum, signal.SIG_DFL)


@needs_workers
class TestStopping:
    """Nothing of a run survives it: no worker, no file."""

    def _started(self, keys, tmp_path, batch_size=60000):
        source = tmp_path / "many"
        source.write_bytes(licences(batch_size))
        out = tmp_path / "out"
        proc = subprocess.Popen(
            [sys.executable, "-m", "corvenic", "encrypt", "--lines", "--jobs", "3",
             "--key", keys, "-o", str(out), str(source)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=_default_signals)
        deadline = time.monotonic() + 60
        while len(children(proc.pid)) < WORKERS and time.monotonic() < deadline:
            assert proc.poll() is None, proc.communicate()
            time.sleep(0.02)
        workers = children(proc.pid)
        if len(workers) != WORKERS:
            # Not left to work its batch on after the test.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        assert len(workers) == WORKERS, workers
        return proc, workers

    @pytest.mark.parametrize("how, signum", [
        (lambda p: os.kill(p.pid, signal.SIGTERM), signal.SIGTERM),
        (lambda p: os.kill(p.pid, signal.SIGHUP), signal.SIGHUP),
        # Ctrl-C: the whole foreground process group, workers included
        (lambda p: os.killpg(p.pid, signal.SIGINT), signal.SIGINT),
    ], ids=["SIGTERM", "SIGHUP", "SIGINT-to-the-group"])
    def test_signal(self, keys, tmp_path, how, signum):
        proc, workers = self._started(keys, tmp_path)
        key = open(keys, "rb").read().split(b"\n")[1]
        for pid in workers:
            # The key reaches a worker by pipe: no argument, no variable holds it.
            for part in ("cmdline", "environ"):
                with open("/proc/{}/{}".format(pid, part), "rb") as f:
                    assert key not in f.read()
        if not _until_up(workers):  # the workers are at work
            time.sleep(0.3)
        how(proc)
        stdout, stderr = proc.communicate(timeout=60)
        assert proc.returncode == -signum, stderr  # ended by that signal
        assert stdout == b"" and b"Traceback" not in stderr, stderr
        no_process_left(proc.pid)
        assert sorted(os.listdir(str(tmp_path))) == ["many"]

    def test_closed_output_pipe(self, keys):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            proc = subprocess.Popen(
                [sys.executable, "-m", "corvenic", "encrypt", "--lines", "--jobs", "3",
                 "--key", keys], stdin=subprocess.PIPE, stdout=write_end,
                stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.close(write_end)
        _, stderr = proc.communicate(licences(3000), timeout=60)
        assert proc.returncode == -signal.SIGPIPE and b"Traceback" not in stderr, stderr
        no_process_left(proc.pid)

    def test_a_killed_worker_fails_the_batch(self, keys, tmp_path):
        """One that was up and at work (one that ends as it starts is done
        without: see TestStartingFails)."""
        # Up means its first line answered: its first write, which /proc
        # counts. Where it does not, that shows only as time passing: under
        # emulation or load that can take seconds, and a kill that came too
        # soon is done without, and is tried again later, after a wait that
        # trusts no count (a write of the interpreter's own, such as a .pyc
        # it caches, is counted too).
        for attempt, settle in enumerate((0.5, 3, 10)):
            work = tmp_path / str(settle)  # (what a killed try leaves stays there)
            work.mkdir()
            proc, workers = self._started(keys, work)
            if attempt or not _until_up(workers[1:2]):
                deadline = time.monotonic() + 60
                while not _working(workers[1]) and time.monotonic() < deadline:
                    time.sleep(0.02)
                time.sleep(settle)
            os.kill(workers[1], signal.SIGKILL)
            stderr = _stderr_until(proc, b"ended as it started")
            if b"ended as it started" not in stderr:
                break
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            no_process_left(proc.pid)
        assert proc.returncode == 1, stderr
        assert without_cpu_note(stderr) == (
            "corvenic: error: a worker process ended before its work was done (killed by "
            "signal {})\n".format(signal.SIGKILL)).encode()
        no_process_left(proc.pid)
        assert leftovers(work) == []
        assert sorted(os.listdir(str(work))) == ["many"]


@needs_pty
class TestTerminal:
    def test_one_prompt_for_a_protected_key(self, locked, tmp_path):
        path, secret = locked
        source = tmp_path / "data"
        source.write_bytes(licences(400))
        out = tmp_path / "out"
        transcript = on_pty(["encrypt", "--lines", "--jobs", "4", "--key", path,
                             "-o", str(out), str(source)], [SECRET])
        assert transcript.count("Passphrase for") == 1, transcript
        assert out.read_bytes() == ok("encrypt", "--lines", "--key", path,
                                      "--passphrase-file", secret,
                                      stdin=source.read_bytes()).stdout

    def test_progress_counts_every_worker(self, keys, tmp_path):
        source = tmp_path / "data"
        count = 6000
        source.write_bytes(licences(count))
        out = tmp_path / "out"
        transcript = on_pty(["encrypt", "--lines", "--jobs", "3", "--key", keys,
                             "-o", str(out), str(source)], [])
        drawn = re.findall(r"\rencrypting: (\d+) (?:of (\d+) )?lines", transcript)
        shown = [int(n) for n, _ in drawn]
        assert shown and shown == sorted(shown) and shown[-1] <= count, transcript
        # The total, once counted, from the file itself.
        assert {total for _, total in drawn} <= {"", str(count)}, transcript
        # Wiped at the end, over the longest line it drew, before anything else
        # is said (here: that the key is weak).
        lines = re.findall(r"\rencrypting: \d+ (?:of \d+ )?lines", transcript)
        width = max(len(line) for line in lines)
        after = transcript.rsplit(lines[-1], 1)[1]
        assert after.startswith("\r" + " " * width + "\rcorvenic: warning: this key has "
                                "1024 bits"), transcript[-200:]
        assert len(out.read_bytes().splitlines()) == count


# ------------------------------------------------------- the engine itself
#
# The operation is jobs_lines.tagged, which the workers import by name; its
# lines note their progress in a folder of the batch's, and wait there on
# what they stand for.


def run(lines, jobs, progress=None, **kw):
    with tempfile.TemporaryDirectory(prefix="corvenic-jobs-") as folder:
        key = PreparedKey("test", key_text(folder), 0, 0)
        return _jobs.run(key, lines, jobs, progress, operation=tagged, **kw)


def lines_of(count, changes=()):
    items = [(n, b"line %d" % n) for n in range(1, count + 1)]
    for number, line in changes:
        items[number - 1] = (number, line)
    return items


@pytest.fixture
def chunks(request, monkeypatch, enough_cpus):
    """Chunks of `request.param` lines, whatever the timing."""
    monkeypatch.setattr(_jobs, "CHUNK_SECONDS", 1e9)
    monkeypatch.setattr(_jobs, "CHUNK_MAX_LINES", request.param)
    return request.param


@pytest.mark.parametrize("chunks", [7], indirect=True)
def test_results_reach_the_sink_in_order_as_they_pass(chunks):
    """With a sink, each result leaves once every line before it has
    passed, in order, while later lines are still read; a slow line does not
    let the other workers run ahead and pile up results behind it."""
    sunk, behind = [], []  # results given out; lines read not yet given out

    def lines():
        for number, line in lines_of(400, [(60, b"slow")]):
            behind.append(number - 1 - len(sunk))
            yield number, line
    workers = 3
    assert run(lines(), workers, sink=sunk.append) == []
    assert [r.rsplit(b" ", 1)[0] for r in sunk] == [line for _, line in
                                                   lines_of(400, [(60, b"slow")])]
    # At most a chunk out with each worker, the chunks done that may wait,
    # the chunk being taken and the lines read ahead.
    bound = (workers + _jobs.WAITING_PER_WORKER * workers + 1) * chunks + workers
    assert 0 < max(behind) <= bound
    assert children(os.getpid()) == []


@pytest.mark.parametrize("chunks", [1, 7, 64], indirect=True)
class TestEngine:
    def test_order_and_progress(self, chunks):
        seen = []
        results = run(lines_of(400), 3, seen.append)
        assert [r.rsplit(b" ", 1)[0] for r in results] == [line for _, line in lines_of(400)]
        assert {r.rsplit(b" ", 1)[1] for r in results} == {b"here", b"worker"}
        assert seen == sorted(set(seen)) and seen[-1] == 400
        assert children(os.getpid()) == []

    @pytest.mark.parametrize("changes, first", [
        ([(300, b"slow bad"), (301, b"bad")], 300),   # the later failure comes back first
        ([(2, b"bad"), (390, b"bad")], 2),
        ([(399, b"slow bad"), (250, b"slow")], 399),
    ])
    def test_first_failing_line(self, chunks, changes, first):
        with pytest.raises(ValueError) as caught:
            run(lines_of(400, changes), 3)
        assert str(caught.value) == "line {}: {}".format(first, dict(changes)[first].decode())
        assert children(os.getpid()) == []

    def test_input_error_after_the_lines_before_it(self, chunks):
        def broken(bad):
            for item in lines_of(300, [(bad, b"bad")] if bad else []):
                yield item
            raise Failure("line 301: cannot read")

        with pytest.raises(ValueError, match="^line 250: bad$"):
            run(broken(250), 3)
        with pytest.raises(Failure, match="line 301"):
            run(broken(None), 3)
        assert children(os.getpid()) == []

    @pytest.mark.parametrize("how", [b"die", b"die writing"])
    def test_a_worker_that_dies(self, chunks, how):
        # Only a worker dies on such a line. Many of them, so that whichever
        # lines this process works itself while a worker is slow to come up
        # (under load), a worker meets one.
        dying = [(n, how) for n in range(300, 401)]
        with pytest.raises(Failure, match=r"worker process ended .*\(exit status 3\)"):
            run(lines_of(400, dying), 2)
        assert children(os.getpid()) == []


class TestWorker:
    """A worker whose run is gone (killed, say) ends quietly, wherever in a
    message its input ends."""

    def _message(self, obj):
        return pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)

    @pytest.mark.parametrize("cut", ["after the key", "in a chunk", "in the key"])
    def test_input_that_ends(self, cut):
        start = self._message((tagged, PreparedKey("test", b"0", 0, 0), (1, b"line 1")))
        chunk = self._message([(n, b"x" * 200) for n in range(2, 400)])
        stdin, stdout = {
            "after the key": (start, self._message(None)),
            "in a chunk": (start + chunk[:len(chunk) // 2], self._message(None)),
            "in the key": (start[:len(start) // 2], b""),
        }[cut]
        proc = subprocess.run([sys.executable, "-c", _jobs._WORKER_CODE] + sys.path,
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, stdout, b"")


class TestNoWorkers:
    @pytest.mark.parametrize("count, jobs", [(1, 8), (0, 8), (50, 1)])
    def test_none_started(self, monkeypatch, count, jobs):
        monkeypatch.setattr(_jobs, "_Batch", None)  # starting one would fail
        results = run(lines_of(count), jobs)
        assert results == [line + b" here" for _, line in lines_of(count)]

    @pytest.mark.parametrize("count, jobs, started", [(2, 8, 1), (4, 8, 3), (40, 4, 4)])
    def test_no_more_than_the_lines_left(self, monkeypatch, enough_cpus, count, jobs, started):
        # The first line is worked before any worker starts.
        starts = []
        start = _jobs._Batch._start
        monkeypatch.setattr(_jobs._Batch, "_start", lambda batch: (starts.append(1), start(batch)))
        results = run(lines_of(count), jobs)
        assert [r.rsplit(b" ", 1)[0] for r in results] == [line for _, line in lines_of(count)]
        assert len(starts) == started
        assert children(os.getpid()) == []

    def test_zero_means_every_cpu(self, enough_cpus):
        assert CPUS == len(os.sched_getaffinity(0))
        assert _jobs.workers_for(0) == _jobs.cpus() == max(CPUS, 8)
        assert _jobs.workers_for(3) == 3


class TestAsManyAsTheCpus:
    def test_never_more_workers_than_cpus(self, monkeypatch):
        monkeypatch.setattr(_jobs, "cpus", lambda: 2)
        starts = []
        start = _jobs._Batch._start
        monkeypatch.setattr(_jobs._Batch, "_start",
                            lambda batch: (starts.append(1), start(batch))[1])
        results = run(lines_of(60), 8)
        assert [r.rsplit(b" ", 1)[0] for r in results] == [line for _, line in lines_of(60)]
        assert len(starts) == 2 and _jobs.workers_for(8) == _jobs.workers_for(0) == 2
        assert _jobs.workers_for(1) == 1
        assert children(os.getpid()) == []

    def test_said_once_and_the_same_output(self, keys, batch):
        """Run where it may use two CPUs, as taskset -c 0,1 would."""
        data, texts = batch
        cpus = sorted(os.sched_getaffinity(0))[:2]
        if len(cpus) < 2:
            pytest.skip("needs two CPUs")
        proc = cli("encrypt", "--lines", "--jobs", "50", "--key", keys, stdin=data,
                   preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert proc.returncode == 0 and proc.stdout == texts, proc.stderr
        said = proc.stderr.decode().splitlines()
        assert said.count("corvenic: warning: --jobs 50: this process may run on 2 CPUs, "
                          "so no more than 2 workers start") == 1, said
        quiet = cli("encrypt", "-q", "--lines", "--jobs", "50", "--key", keys, stdin=data,
                    preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, texts, b"")


class TestStartingFails:
    """A worker that cannot be started (too many processes, too little
    memory), or that ends as it starts, is done without: the batch is worked
    by the others, or by this process alone, with the same results."""

    @pytest.fixture
    def said(self, enough_cpus):
        return []

    # A batch that no worker takes.
    ALL_HERE = 50

    def run(self, said, count=300, jobs=4):
        return run(lines_of(count), jobs, warn=said.append)

    def expected(self, count=300):
        return [line for _, line in lines_of(count)]

    @pytest.mark.parametrize("fails_from", [1, 2, 3])
    def test_popen_fails(self, monkeypatch, said, fails_from):
        import errno

        calls = []
        real = subprocess.Popen

        def popen(*args, **kw):
            calls.append(1)
            if len(calls) >= fails_from:
                raise OSError(errno.EAGAIN, os.strerror(errno.EAGAIN))
            return real(*args, **kw)

        monkeypatch.setattr(_jobs.subprocess, "Popen", popen)
        count = self.ALL_HERE if fails_from == 1 else 300
        results = self.run(said, count)
        assert [r.rsplit(b" ", 1)[0] for r in results] == self.expected(count)
        if fails_from == 1:
            assert {r.rsplit(b" ", 1)[1] for r in results} == {b"here"}
        assert len(calls) == fails_from  # no more tries once one failed
        assert said == ["cannot start a worker process ({}); the batch goes on {}".format(
            os.strerror(errno.EAGAIN),
            "in this process" if fails_from == 1 else "with the other workers")]
        assert children(os.getpid()) == []

    def test_out_of_memory_in_this_process(self, monkeypatch, said):
        def popen(*args, **kw):
            raise MemoryError()

        monkeypatch.setattr(_jobs.subprocess, "Popen", popen)
        results = self.run(said, self.ALL_HERE)
        assert results == [line + b" here" for line in self.expected(self.ALL_HERE)]
        assert said == ["cannot start a worker process (MemoryError); the batch goes on "
                        "in this process"]

    @pytest.mark.parametrize("code", ["import os; os._exit(7)",
                                      "import os, signal; os.kill(os.getpid(), 9)"])
    def test_every_worker_ends_as_it_starts(self, monkeypatch, said, code):
        monkeypatch.setattr(_jobs, "_WORKER_CODE", code)
        results = self.run(said, self.ALL_HERE)
        assert results == [line + b" here" for line in self.expected(self.ALL_HERE)]
        how = "exit status 7" if "_exit" in code else "killed by signal 9"
        assert len(said) == 1 and said[0].startswith(
            "a worker process ended as it started ({}); the batch goes on ".format(how)), said
        assert children(os.getpid()) == []

    def test_one_worker_ends_as_it_starts(self, monkeypatch, tmp_path, said):
        # The first worker to start ends at once; the others work.
        marker = tmp_path / "first"
        code = ("import os, sys\n"
                "try:\n    os.close(os.open({!r}, os.O_CREAT | os.O_EXCL))\n"
                "except FileExistsError:\n    pass\n"
                "else:\n    os._exit(5)\n".format(str(marker)) + _jobs._WORKER_CODE)
        monkeypatch.setattr(_jobs, "_WORKER_CODE", code)
        results = self.run(said, jobs=3)
        assert [r.rsplit(b" ", 1)[0] for r in results] == self.expected()
        assert b"worker" in {r.rsplit(b" ", 1)[1] for r in results}
        assert said == ["a worker process ended as it started (exit status 5); the batch "
                        "goes on with the other workers"]
        assert children(os.getpid()) == []

    @needs_workers
    def test_a_process_limit_for_real(self, nobody):
        """As a user whose process limit is reached: no worker starts, and
        the command works the batch itself."""
        data = licences(50)
        expected = nobody.run("encrypt", "--lines", "--key", "issuer", stdin=data)
        assert expected.returncode == 0, expected.stderr

        # The limit counts threads: as many as a fresh interpreter has, one
        # natively (under qemu-user the emulator's own thread counts too).
        threads = int(subprocess.check_output(
            [sys.executable, "-c", "import os; print(len(os.listdir('/proc/self/task')))"]))

        def at_the_limit():
            import resource
            resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))

        proc = nobody.run("encrypt", "--lines", "--jobs", "2", "--key", "issuer", stdin=data,
                          preexec_fn=at_the_limit)
        assert proc.returncode == 0 and proc.stdout == expected.stdout, proc.stderr
        said = [line for line in proc.stderr.decode().splitlines() if "worker" in line]
        assert said == ["corvenic: warning: cannot start a worker process (Resource "
                        "temporarily unavailable); the batch goes on in this process"], said
