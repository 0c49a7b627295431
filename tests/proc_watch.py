"""What a process is doing, from /proc, so that a test can wait for the
moment it means instead of a fixed time. Each gives None where /proc does not
show it (the test then waits as long as it did before these). Standard
library only: the workers of test_cli_jobs.py's batches use it too."""
import os
import time


def processes(field, value, but=None):
    """Processes (in any state, zombies too) whose /proc stat field `field`
    (after the name: 0 state, 1 parent, 3 session) is `value`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == but:
            continue
        try:
            with open("/proc/{}/stat".format(entry)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if fields[field] == str(value):
            found.append(int(entry))
    return found


def _read_syscall_number():
    try:
        with open("/proc/self/syscall", "rb") as f:
            return int(f.read().split()[0])  # the read that reads it
    except (OSError, ValueError, IndexError):
        return None


READ_SYSCALL = _read_syscall_number()


def catches(pid, signum):
    """Whether process `pid` has a handler of its own for `signum`."""
    try:
        with open("/proc/{}/status".format(pid)) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        return None
    return None


def sleeping(pid):
    """Whether process `pid` sleeps in a system call (waits for something)."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:
        return None


def reading(pid, fd):
    """Whether process `pid` waits in a read of its descriptor `fd`."""
    if READ_SYSCALL is None:
        return None
    try:
        with open("/proc/{}/syscall".format(pid), "rb") as f:
            fields = f.read().split()
    except OSError:
        return None
    if not fields or fields[0] == b"running":
        return False
    return int(fields[0]) == READ_SYSCALL and int(fields[1], 16) == fd and sleeping(pid)


def cpu_seconds(pid):
    """The processor time process `pid` has used so far."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def until_busy(pid, seconds, timeout=60):
    """Until process `pid` has used `seconds` more of processor time."""
    since = cpu_seconds(pid)
    if since is None:
        return None

    def used():
        now = cpu_seconds(pid)
        return None if now is None else now - since >= seconds
    return until(used, timeout)


def until(condition, timeout=60, step=0.005):
    """Waits until condition() is true (True) or None (cannot be told: None);
    False once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        seen = condition()
        if seen or seen is None:
            return seen
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
