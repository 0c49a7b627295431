"""The operation that the engine tests of test_cli_jobs.py give a batch, and
what it waits on.

A module of its own that imports only the standard library and corvenic's
batch engine: each worker imports the operation by name, and so starts without
the test module's imports (pytest above all, some 0.1 s of a core a worker).

Instead of fixed sleeps, the lines wait for what they stand for. The key's
text names the test's process and a folder; each line a worker works is
noted in the folder's log ("PID NUMBER" a line), the first one (the batch's
known-good line, worked as the worker comes up) before the worker answers
that it is up.
"""
import os
import pickle
import time

from corvenic import _jobs
from proc_watch import READ_SYSCALL, processes, reading

# How long a wait gives up after: what a broken engine would otherwise hang on.
PATIENCE = 60.0
# A slow line is held until the workers have worked no line for this long:
# they have nothing left to do, or nothing more they may do while it is held.
QUIET = 0.05
POLL = 0.002


def key_text(folder):
    """The key text of a batch run by this process, noting in `folder`."""
    return "{} {}".format(os.getpid(), folder).encode()


def _parts(key):
    pid, _, folder = key.key_text.decode().partition(" ")
    return int(pid), folder or None


# folder -> the workers of its batch (None until they are started)
_workers = {}


def _coming_up(folder):
    """Workers of this process's batch that are alive and have noted no line
    yet. The first line of a batch is worked before any worker starts, and
    every worker starts before the second is; those are looked for once."""
    if folder not in _workers:
        _workers[folder] = None
        return []
    if _workers[folder] is None:
        started = []
        for pid in processes(1, os.getpid()):
            try:
                with open("/proc/{}/cmdline".format(pid), "rb") as f:
                    # (_WORKER_CODE as the test may have replaced it)
                    if _jobs._WORKER_CODE.encode() in f.read().split(b"\0"):
                        started.append(pid)
            except OSError:
                pass  # gone
        _workers[folder] = started
    noted = {}
    for record in _log(folder):
        pid = int(record.split()[0])
        noted[pid] = noted.get(pid, 0) + 1
    waiting = []
    for pid in _workers[folder]:
        try:
            with open("/proc/{}/stat".format(pid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue  # ended
        except OSError:
            continue  # ended, and waited for
        # Up: it has answered, which it does right after its known-good line
        # is noted: so once it waits for work (a read of its standard input)
        # or has some (a second line).
        if noted.get(pid, 0) >= 2:
            continue
        if noted.get(pid) == 1 and reading(pid, 0) in (True, None):
            continue  # (None: /proc does not show it; noted must do)
        waiting.append(pid)
    return waiting


def _log(folder):
    try:
        with open(os.path.join(folder, "log"), "rb") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def _note(folder, number):
    fd = os.open(os.path.join(folder, "log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    try:
        os.write(fd, "{} {}\n".format(os.getpid(), number).encode())
    finally:
        os.close(fd)


def _until(done, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while not done() and time.monotonic() < deadline:
        time.sleep(POLL)


def _until_quiet(folder):
    """Until no worker has noted a line for QUIET seconds, or for four times
    the longest gap seen between their lines meanwhile (a slow machine, or an
    emulated one)."""
    deadline = time.monotonic() + PATIENCE
    seen, since, gap = None, time.monotonic(), 0.0
    while time.monotonic() < deadline:
        count = len(_log(folder))
        now = time.monotonic()
        if count != seen:
            if seen is not None:
                gap = max(gap, now - since)
            seen, since = count, now
        elif now - since >= max(QUIET, 4 * gap):
            return
        time.sleep(POLL)


def tagged(key, number, line):
    """The line and who worked it ("here" or "worker").

    A line worked here (while workers come up) waits until every worker
    started is up or has ended, so that the rest go to the workers however
    long they take to come up, and so that a batch whose workers all end as
    they start has seen them end. A slow line waits until the workers are
    quiet (see QUIET); a bad line fails; a "die" line ends a worker."""
    test_pid, folder = _parts(key)
    here = os.getpid() == test_pid
    if folder is not None:
        if here:
            _until(lambda: not _coming_up(folder))
            if READ_SYSCALL is None:
                time.sleep(0.02)  # as these lines did before /proc told
        else:
            _note(folder, number)
        if line.startswith(b"slow"):
            _until_quiet(folder)
    if b"bad" in line:
        raise ValueError("line {}: {}".format(number, line.decode()))
    if line.startswith(b"die") and not here:
        if line == b"die writing":
            # The start of an answer, as a worker killed while it answers
            # leaves it in the pipe.
            answer = pickle.dumps(([b"result"] * 100, None, 0.0), pickle.HIGHEST_PROTOCOL)
            os.write(1, answer[:len(answer) // 2])
        os._exit(3)
    if not here:
        # A line's work, about what a 1024-bit key's costs: chunks sized by
        # time hold some hundreds of lines, not all of a batch.
        time.sleep(0.0002)
    return line + (b" here" if here else b" worker")
