"""What an output or a key file is, decided by the file a name leads to rather
than by its spelling: standard input and output by other names, writes in
place on a full disk, extended attributes, and keygen's checks, lock and
renames."""
import errno
import fcntl
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest
from Crypto.PublicKey import RSA

import corvenic.cli as cli_module
from cli_helpers import ERROR, cli, leftovers, mode, ok, public_n, refused
from corvenic import _texts
from corvenic._errors import Failure
from corvenic.files import in_place as files_in_place
from corvenic.files import output as files_output
from corvenic.files import pair as files_pair
from corvenic.files import paths as files_paths
from corvenic.files import raw as files_raw
from corvenic.files import spool as files_spool
from corvenic import _signals


def run_with(args, stdin, stdout=subprocess.PIPE, cwd=None):
    """The command with the open file `stdin` as its standard input."""
    return subprocess.run([sys.executable, "-m", "corvenic", *args], stdin=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, cwd=cwd,
                          start_new_session=True)


def identity(path):
    info = os.stat(str(path))
    return info.st_dev, info.st_ino


class TestTheOutputIsTheInput:
    """Standard input is read: an output that is the same file, by any
    name, would destroy it (a licence text cannot be made again without the
    private key)."""

    @pytest.mark.parametrize("lines", [False, True])
    @pytest.mark.parametrize("command", ["encrypt", "decrypt"])
    @pytest.mark.parametrize("spelling", ["its name", "a link to it", "/dev/stdin as INPUT",
                                          "- as INPUT", "standard output on it",
                                          "- as the output, on it"])
    def test_refused(self, keys, tmp_path, command, lines, spelling):
        data = b"licence: 10 seats\n"
        text = ok("encrypt", "--key", keys, stdin=data).stdout
        source = tmp_path / "lic.txt"
        source.write_bytes(data if command == "encrypt" else text)
        before = identity(source)
        os.symlink(str(source), str(tmp_path / "link"))
        key = keys if command == "encrypt" else keys + ".pub"
        target = tmp_path / ("link" if spelling == "a link to it" else "lic.txt")
        extra = {"/dev/stdin as INPUT": ["/dev/stdin"], "- as INPUT": ["-"]}.get(spelling, [])
        output = {"standard output on it": [], "- as the output, on it": ["-o", "-"]}.get(
            spelling, ["-o", str(target)])
        args = [command] + (["--lines"] if lines else []) + ["--key", key] + output
        with open(str(source), "rb") as stdin, open(str(source), "r+b") as stdout:
            proc = run_with(args + extra, stdin,
                            stdout if output != ["-o", str(target)] else subprocess.PIPE)
        err = proc.stderr.decode()
        assert proc.returncode == 1 and ERROR.match(err) and not proc.stdout, err
        assert ", which this command reads; choose another output" in err
        assert "choose another output" in err
        assert source.read_bytes() == (data if command == "encrypt" else text)
        assert identity(source) == before and not leftovers(tmp_path)

    def test_standard_input_that_is_not_read_is_no_input(self, keys, tmp_path):
        """pubkey reads KEY, not standard input: its output may be that file."""
        target = tmp_path / "out"
        target.write_bytes(b"old\n")
        with open(str(target), "rb") as stdin:
            proc = run_with(["pubkey", "-o", str(target), keys], stdin)
        assert proc.returncode == 0, proc.stderr
        assert target.read_bytes() == open(keys + ".pub", "rb").read()


def _other_writer(stdout_fd):
    """A process whose standard output is `stdout_fd`, which writes 'later'
    there once its standard input ends."""
    return subprocess.Popen([sys.executable, "-c",
                             "import sys; sys.stdin.read(); sys.stdout.write('later\\n')"],
                            stdin=subprocess.PIPE, stdout=stdout_fd)


class TestStandardOutputByAnyName:
    """Every spelling of standard output is written on standard output itself:
    appended to a log opened with >>, whose inode and earlier lines stay (and
    so does what another writer of that log writes after), or into the pipe."""

    SPELLINGS = {  # name, working directory
        "-": ("-", None),
        "/dev/stdout": ("/dev/stdout", None),
        "/dev/fd/1": ("/dev/fd/1", None),
        "/proc/self/fd/1": ("/proc/self/fd/1", None),
        "/proc/thread-self/fd/1": ("/proc/thread-self/fd/1", None),
        "//dev/stdout": ("//dev/stdout", None),
        "/dev/../dev/stdout": ("/dev/../dev/stdout", None),
        "a link to /dev/stdout": ("LINK", None),
        "stdout in /dev": ("stdout", "/dev"),
        "1 in /dev/fd": ("1", "/dev/fd"),
        "/proc/PID/fd/1 of another writer": ("OTHER", None),
        "the log's own name": ("LOG", None),
    }

    @pytest.mark.parametrize("spelling, behind", [
        (spelling, behind) for spelling in sorted(SPELLINGS) for behind in ("log", "pipe")
        if (spelling, behind) != ("the log's own name", "pipe")])
    def test_written_on_standard_output(self, keys, tmp_path, spelling, behind):
        name, cwd = self.SPELLINGS[spelling]
        folder = tmp_path / "work"
        folder.mkdir()
        links = tmp_path / "links"
        links.mkdir()
        if name == "LINK":
            name = str(links / "log")
            os.symlink("/dev/stdout", name)
        needed = cwd or os.path.dirname(name)
        if needed and not os.path.exists(needed):
            pytest.skip("this system has no {}".format(needed))
        log = folder / "log.txt"
        log.write_bytes(b"earlier line\n")
        before = identity(log)
        if name == "LOG":
            name = str(log)
        text = ok("encrypt", "--key", keys, stdin=b"data").stdout
        if behind == "log":
            out = os.open(str(log), os.O_WRONLY | os.O_APPEND)  # as the shell's >>
            read_end = None
        else:
            read_end, out = os.pipe()
        other = None
        try:
            if name == "OTHER":
                other = _other_writer(out)
                name = "/proc/{}/fd/1".format(other.pid)
            proc = subprocess.run([sys.executable, "-m", "corvenic", "decrypt", "--key",
                                   keys + ".pub", "-o", name], input=text, stdout=out,
                                  stderr=subprocess.PIPE, cwd=cwd, start_new_session=True)
            if other is not None:
                other.communicate(b"")
        finally:
            os.close(out)
            if other is not None and other.poll() is None:
                other.kill()
        later = b"later\n" if other is not None else b""
        assert proc.returncode == 0, proc.stderr
        if behind == "log":
            assert log.read_bytes() == b"earlier line\ndata" + later
            assert identity(log) == before
        else:
            with os.fdopen(read_end, "rb") as pipe:
                assert pipe.read() == b"data" + later
        assert os.listdir(str(folder)) == ["log.txt"] and os.listdir(str(links)) in (
            [], ["log"])

    def test_another_descriptor_of_ours(self, keys, tmp_path):
        """/dev/fd/N of a log opened with >> on N: appended there too."""
        log = tmp_path / "log.txt"
        log.write_bytes(b"earlier line\n")
        before = identity(log)
        fd = os.open(str(log), os.O_WRONLY | os.O_APPEND)
        try:
            proc = subprocess.run([sys.executable, "-m", "corvenic", "pubkey", "-o",
                                   "/dev/fd/{}".format(fd), keys], pass_fds=[fd],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        finally:
            os.close(fd)
        assert proc.returncode == 0 and not proc.stdout, proc.stderr
        assert log.read_bytes() == b"earlier line\n" + open(keys + ".pub", "rb").read()
        assert identity(log) == before

    @pytest.mark.parametrize("name", ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1",
                                      "/dev/stderr", "/dev/fd/N"])
    def test_a_socket(self, keys, name):
        """Standard output may be a socket (the systemd journal, inetd,
        socat), which no name opens, not even /proc/self/fd/1: written on
        the descriptor itself."""
        ours, theirs = socket.socketpair()
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
        streams["stderr" if name == "/dev/stderr" else "stdout"] = (
            subprocess.DEVNULL if name == "/dev/fd/N" else theirs.fileno())
        name = name.replace("N", str(theirs.fileno()))
        try:
            proc = subprocess.run([sys.executable, "-m", "corvenic", "pubkey", "-o", name,
                                   keys], stdin=subprocess.DEVNULL, pass_fds=[theirs.fileno()],
                                  start_new_session=True, **streams)
            theirs.close()
            got = b"".join(iter(lambda: ours.recv(4096), b""))
        finally:
            ours.close()
            theirs.close()
        assert proc.returncode == 0, (proc.stderr, got)
        assert got == open(keys + ".pub", "rb").read()

    @pytest.mark.parametrize("stream", ["stdout", "stderr"])
    def test_a_standard_stream_read_only_on_the_file(self, keys, tmp_path, stream):
        """Standard output or error open on FILE for reading only is no way
        to write it: FILE itself is written."""
        target = tmp_path / "out"
        target.write_bytes(b"old\n")
        other = "stderr" if stream == "stdout" else "stdout"
        with open(str(target), "rb") as reading:
            proc = subprocess.run([sys.executable, "-m", "corvenic", "pubkey", "-o",
                                   str(target), keys], stdin=subprocess.DEVNULL,
                                  start_new_session=True,
                                  **{stream: reading, other: subprocess.PIPE})
        assert proc.returncode == 0, getattr(proc, other)
        assert target.read_bytes() == open(keys + ".pub", "rb").read()
        assert not leftovers(tmp_path)

    def test_a_file_another_process_writes_is_written_not_replaced(self, keys, tmp_path):
        """/proc/PID/fd/N of another process, on a file that is none of ours:
        written in place, as by the shell's >, so that the process goes on
        writing into the file that has the name."""
        log = tmp_path / "log.txt"
        log.write_bytes(b"earlier line\n")
        before = identity(log)
        out = os.open(str(log), os.O_WRONLY | os.O_APPEND)
        other = _other_writer(out)
        try:
            proc = cli("pubkey", "-o", "/proc/{}/fd/1".format(other.pid), keys)
            other.communicate(b"")
        finally:
            os.close(out)
            if other.poll() is None:
                other.kill()
        assert proc.returncode == 0 and not proc.stdout, proc.stderr
        assert log.read_bytes() == open(keys + ".pub", "rb").read() + b"later\n"
        assert identity(log) == before and os.listdir(str(tmp_path)) == ["log.txt"]

    @pytest.mark.parametrize("name", ["/dev/stdout/", "/dev/fd/1/", "/proc/self/fd/1/",
                                      "/dev/stderr/"])
    def test_a_trailing_slash_is_refused(self, keys, name):
        """As by the shell: FILE/ names a directory, and these are none."""
        err = refused("pubkey", "-o", name, keys)
        assert err == "corvenic: error: cannot write {}: {}\n".format(
            name, os.strerror(errno.ENOTDIR))


# A kernel setting is the whole machine's: every run of these tests takes
# this lock while it changes one, chroots too (they share /dev).
SETTING_LOCK = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else "/tmp",
                            "corvenic-fs-settings.lock")
NOBODY = 65534  # the owner of the files the kernel's rules protect root from


@pytest.fixture
def kernel_setting(request):
    """Sets fs.NAME to VALUE (the parameter, "NAME=VALUE") for the test, and
    back to what it was afterwards, under SETTING_LOCK; skipped where it
    cannot be set (no root, a read-only /proc/sys, a user namespace)."""
    name, value = request.param.split("=")
    path = os.path.join("/proc/sys/fs", name)
    if os.geteuid() != 0:
        pytest.skip("setting fs.{} needs root".format(name))
    try:
        lock = os.open(SETTING_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    except OSError as e:
        pytest.skip("cannot open the lock {}: {}".format(SETTING_LOCK, e.strerror))
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path) as f:
                old = f.read().strip()
            with open(path, "w") as f:
                f.write(value)
        except OSError as e:
            pytest.skip("cannot set fs.{}: {}".format(name, e.strerror))
        try:
            with open(path) as f:
                now = f.read().strip()
            if now != value:
                pytest.skip("fs.{} stays {} when set to {}".format(name, now, value))
            yield
        finally:
            with open(path, "w") as f:
                f.write(old)
    finally:
        os.close(lock)


def _owned_by_nobody(path):
    try:
        os.lchown(str(path), NOBODY, NOBODY)
    except OSError as e:
        pytest.skip("cannot give a file to uid {}: {}".format(NOBODY, e.strerror))


def _shared_folder(tmp_path, mode, owner):
    """A folder of `mode` (sticky, world- or group-writable), owned by root or nobody."""
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(str(folder), mode)
    if owner == "nobody":
        _owned_by_nobody(folder)
    return folder


def _shell_refuses(name):
    """Whether the shell's >> (O_CREAT, as >, without truncating) is refused."""
    return subprocess.run(["sh", "-c", ': >> "$1"', "sh", name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0


class TestTheKernelsProtectedFiles:
    """root's -o into nobody's file, FIFO or link in a shared sticky folder
    (/tmp) is refused wherever the kernel refuses the shell's >, with its
    words: fs.protected_symlinks applies to following links, and
    fs.protected_regular and fs.protected_fifos to opens that may create
    (which neither replacing by a rename nor an open without O_CREAT meets).
    The kernel decides: a folder its owner shares, one without the sticky
    bit, or a group-writable one under the setting 1, are no such place."""

    CASES = {  # the setting, the folder's mode and owner, what the name is, refused
        "nobody's link": ("protected_symlinks=1", 0o1777, "root", "link", True),
        "nobody's file": ("protected_regular=1", 0o1777, "root", "file", True),
        "nobody's file, group-writable folder": ("protected_regular=2", 0o1770, "root",
                                                 "file", True),
        "nobody's file, group-writable folder, setting 1": (
            "protected_regular=1", 0o1770, "root", "file", False),
        "nobody's file in nobody's folder": ("protected_regular=2", 0o1777, "nobody",
                                             "file", False),
        "nobody's file, no sticky bit": ("protected_regular=2", 0o777, "root", "file",
                                         False),
        "nobody's FIFO, no reader": ("protected_fifos=1", 0o1777, "root", "fifo", True),
        "nobody's FIFO, a reader": ("protected_fifos=1", 0o1777, "root", "fifo and reader",
                                    True),
        "nobody's FIFO, group-writable folder": ("protected_fifos=2", 0o1770, "root",
                                                 "fifo", True),
        "nobody's FIFO, group-writable folder, setting 1": (
            "protected_fifos=1", 0o1770, "root", "fifo and reader", False),
    }

    @pytest.mark.parametrize("kernel_setting, case", [
        (row[0], case) for case, row in sorted(CASES.items())], indirect=["kernel_setting"])
    def test_refused_as_by_the_shell(self, kernel_setting, tmp_path, request, case):
        _, mode, owner, what, refused_here = self.CASES[case]
        folder = _shared_folder(tmp_path, mode, owner)
        name = folder / "out"
        victim = tmp_path / "victim"
        reader = None
        if what == "link":
            victim.write_bytes(b"keep me\n")
            os.symlink(str(victim), str(name))
        elif what == "file":
            name.write_bytes(b"keep me\n")
        else:
            os.mkfifo(str(name))
            if what == "fifo and reader":
                reader = os.open(str(name), os.O_RDONLY | os.O_NONBLOCK)
                request.addfinalizer(lambda: os.close(reader))
        _owned_by_nobody(name)
        before = os.lstat(str(name))
        if what != "fifo":  # the shell would wait for a reader it is let through to
            assert _shell_refuses(str(name)) == refused_here
        if refused_here:
            with pytest.raises(Failure) as failed:
                files_output.Output(str(name), [])  # before the work
            assert str(failed.value) == "cannot write {}: {}".format(
                name, os.strerror(errno.EACCES))
            if what == "link":
                assert victim.read_bytes() == b"keep me\n"
            elif what == "file":
                assert name.read_bytes() == b"keep me\n"
            else:
                assert reader is None or os.read(reader, 100) == b""
            after = os.lstat(str(name))
            assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
        else:
            files_output.Output(str(name), []).write(b"the result\n")
            if reader is not None:
                assert os.read(reader, 100) == b"the result\n"
            else:
                assert name.read_bytes() == b"the result\n"
                assert os.stat(str(name)).st_uid == NOBODY
        assert sorted(os.listdir(str(folder))) == ["out"]

    KEYGEN = {  # the setting, the folder's mode, which name, what it is
        "PATH nobody's link": ("protected_symlinks=1", 0o1777, "k", "link"),
        "PATH nobody's dangling link": ("protected_symlinks=1", 0o1777, "k",
                                        "dangling link"),
        "PATH.pub nobody's file": ("protected_regular=1", 0o1777, "k.pub", "file"),
        "PATH.pub nobody's file, group-writable folder": ("protected_regular=2", 0o1770,
                                                          "k.pub", "file"),
    }

    @pytest.mark.parametrize("kernel_setting, case", [
        (row[0], case) for case, row in sorted(KEYGEN.items())], indirect=["kernel_setting"])
    def test_keygen_force_refused_first(self, kernel_setting, tmp_path, monkeypatch, capsys,
                                        case):
        """keygen --force asks the kernel as -o does, before the key is generated."""
        _, mode, which, what = self.KEYGEN[case]
        generated = _no_generation(monkeypatch)
        folder = _shared_folder(tmp_path, mode, "root")
        victim = tmp_path / "victim"
        if what == "link":
            victim.write_bytes(b"keep me\n")
        if what == "file":
            (folder / which).write_bytes(b"keep me\n")
        else:
            os.symlink(str(victim), str(folder / which))
        _owned_by_nobody(folder / which)
        status = cli_module.main(["keygen", "--bits", "16384", "--force", str(folder / "k")])
        err = capsys.readouterr().err
        assert status == 1 and generated == [], err
        assert err == "corvenic: error: cannot write {}: {}\n".format(
            folder / which, os.strerror(errno.EACCES))
        assert sorted(os.listdir(str(folder))) == [which]
        if what == "file":
            assert (folder / which).read_bytes() == b"keep me\n"
        else:
            assert (victim.read_bytes() if victim.exists() else None) == (
                b"keep me\n" if what == "link" else None)

    @pytest.mark.parametrize("kernel_setting", ["protected_regular=2"], indirect=True)
    def test_keygen_force_where_the_kernel_lets_it(self, kernel_setting, tmp_path):
        """nobody's pair in nobody's own sticky folder: replaced."""
        folder = _shared_folder(tmp_path, 0o1777, "nobody")
        for name in ("k", "k.pub"):
            (folder / name).write_bytes(b"old\n")
            _owned_by_nobody(folder / name)
        assert cli_module.main(["keygen", "--bits", "1024", "--force", str(folder / "k")]) == 0
        assert public_n(folder / "k") == public_n(folder / "k.pub")
        assert sorted(os.listdir(str(folder))) == ["k", "k.pub"]


@pytest.mark.parametrize("command", ["keygen", "-o"])
def test_a_file_gone_before_the_open_that_may_create(tmp_path, monkeypatch, capsys, command):
    """Someone else's file, seen there, is opened with O_CREAT; gone by then,
    it is made by that open: taken away again, and the name is new, made
    as any new file (its mode from the umask, not the open's)."""
    name = tmp_path / "out"
    real_stat = os.stat
    seen = []

    def someone_elses(path, *args, **kw):
        # What the first looks at the name saw (keygen's, then the open's):
        # the file that was there.
        caller = sys._getframe(1).f_code
        if str(path) == str(name) and caller not in seen and caller in (
                files_paths.open_for_writing.__code__, files_pair._forced.__code__):
            seen.append(caller)
            return os.stat_result((stat.S_IFREG | 0o644, 1, 1, 1, os.geteuid() + 1, 0, 5,
                                   0, 0, 0))
        return real_stat(path, *args, **kw)
    monkeypatch.setattr(os, "stat", someone_elses)
    umask = _umask()
    if command == "-o":
        files_output.Output(str(name), []).write(b"the result\n")
        assert name.read_bytes() == b"the result\n"
        made = [(str(name), 0o666)]
    else:
        status = cli_module.main(["keygen", "--bits", "1024", "--force", str(name)])
        assert status == 0, capsys.readouterr().err
        assert public_n(name) == public_n(str(name) + ".pub")
        made = [(str(name), 0o600), (str(name) + ".pub", 0o666)]
    monkeypatch.undo()
    assert files_paths.open_for_writing.__code__ in seen
    assert [(path, stat.S_IMODE(os.stat(path).st_mode)) for path, _ in made] == [
        (path, mode & ~umask) for path, mode in made]
    assert sorted(os.listdir(str(tmp_path))) == sorted(os.path.basename(p) for p, _ in made)


@pytest.mark.parametrize("command", ["keygen", "-o"])
def test_a_file_the_user_may_not_write_is_refused(nobody, command):
    """root's file in a folder nobody may write: the shell's > is refused,
    and so are -o and keygen --force, though a rename would have replaced it."""
    target = os.path.join(nobody.folder, "k")
    with open(target, "wb") as f:
        f.write(b"keep me\n")
    os.chmod(target, 0o644)
    args = (["keygen", "--bits", "1024", "--force", "k"] if command == "keygen"
            else ["pubkey", "-o", "k", "issuer"])
    proc = nobody.run(*args)
    assert proc.returncode == 1 and not proc.stdout, proc.stderr
    assert proc.stderr.decode() == "corvenic: error: cannot write k: {}\n".format(
        os.strerror(errno.EACCES))
    assert open(target, "rb").read() == b"keep me\n"
    assert sorted(os.listdir(nobody.folder)) == ["issuer", "issuer.pub", "k"]


def test_a_directory_is_refused(keys, tmp_path):
    err = refused("pubkey", "-o", str(tmp_path), keys)
    assert err == "corvenic: error: {} is a directory\n".format(tmp_path)


class TestTheNameChangesDuringTheWork:
    """What FILE is, is decided before the work, which may take minutes; a
    FIFO nobody reads yet and a dangling link are opened by their name only
    after it. Should the name lead elsewhere by then (a link to the key put
    in its place), nothing is written."""

    CHANGED = "corvenic: error: {} changed while the command ran; nothing written"

    @pytest.fixture
    def key(self, keys, tmp_path):
        """A copy of the private key, which the command reads."""
        copy = tmp_path / "key"
        copy.write_bytes(open(keys, "rb").read())
        return copy

    def refused_after(self, name, inputs, change):
        out = files_output.Output(str(name), [str(path) for path in inputs])
        change()
        with pytest.raises(Failure) as failed:
            out.write(b"the result\n")
        assert "corvenic: error: {}".format(failed.value) == self.CHANGED.format(name)

    @pytest.mark.parametrize("meanwhile", ["a link to the key", "a file", "another FIFO"])
    def test_a_fifo_nobody_reads_yet(self, key, tmp_path, meanwhile):
        name = tmp_path / "out"
        os.mkfifo(str(name))
        got = []

        def change():
            name.rename(tmp_path / "aside")  # kept, so that its inode is not reused
            if meanwhile == "a link to the key":
                os.symlink(str(key), str(name))
            elif meanwhile == "a file":
                name.write_bytes(b"keep me\n")
            else:
                os.mkfifo(str(name))
                reader = threading.Thread(target=lambda: got.append(name.read_bytes()),
                                          daemon=True)
                reader.start()
                got.append(reader)

        before = key.read_bytes()
        self.refused_after(name, [key], change)
        assert key.read_bytes() == before
        if meanwhile == "a file":
            assert name.read_bytes() == b"keep me\n"
        if meanwhile == "another FIFO":
            got[0].join(60)
            assert got[1:] == [b""]

    @pytest.mark.parametrize("meanwhile", ["points to the key", "points elsewhere",
                                           "its file is made"])
    def test_a_dangling_link(self, key, tmp_path, meanwhile):
        folder = tmp_path / "real"
        folder.mkdir()
        target, elsewhere, link = folder / "new", tmp_path / "elsewhere", tmp_path / "link"
        os.symlink(str(target), str(link))

        def change():
            if meanwhile == "its file is made":
                target.write_bytes(b"keep me\n")
                return
            link.unlink()
            os.symlink(str(key if meanwhile == "points to the key" else elsewhere),
                       str(link))

        before = key.read_bytes()
        self.refused_after(link, [key], change)
        assert key.read_bytes() == before
        assert os.listdir(str(folder)) == (["new"] if meanwhile == "its file is made" else [])
        if meanwhile == "its file is made":
            assert target.read_bytes() == b"keep me\n"
        assert not elsewhere.exists() and not leftovers(tmp_path)

    def test_a_dangling_link_unchanged_is_written(self, key, tmp_path):
        target, link = tmp_path / "new", tmp_path / "link"
        os.symlink(str(target), str(link))
        files_output.Output(str(link), [str(key)]).write(b"the result\n")
        assert target.read_bytes() == b"the result\n" and os.path.islink(str(link))


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of 256 KiB, mounted for the test."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small tmpfs needs root and mount(8)")
    disk = tmp_path / "disk"
    disk.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs",
                           str(disk)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        pytest.skip("this machine cannot mount a tmpfs: " + proc.stdout.decode().strip())
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)])


def fill(disk):
    """Takes every free block of `disk`."""
    with open(str(disk / "filler"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC
    with open(str(disk / "filler-tail"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0")
        except OSError as e:
            assert e.errno == errno.ENOSPC


class TestWriteInPlaceOnAFullDisk:
    def test_a_hard_linked_file_is_left_as_it_was(self, keys, small_disk):
        """Another link makes -o write the file in place; the new content is
        larger than the blocks the file holds, and the disk is full."""
        target, other = small_disk / "out", small_disk / "other-name"
        target.write_bytes(b"keep me\n")
        os.link(str(target), str(other))
        fill(small_disk)
        batch = b"".join(b"seat %d\n" % i for i in range(60))  # about 10 KiB of texts
        err = refused("encrypt", "--lines", "--key", keys, "-o", str(target), stdin=batch)
        assert err == "corvenic: error: cannot write {}: {}\n".format(
            target, os.strerror(errno.ENOSPC))
        assert target.read_bytes() == other.read_bytes() == b"keep me\n"
        assert identity(target) == identity(other) and not leftovers(small_disk)
        # With room again, the same run writes it, still in place.
        os.unlink(str(small_disk / "filler"))
        ok("encrypt", "--lines", "--key", keys, "-o", str(target), stdin=batch)
        texts = target.read_bytes()
        assert other.read_bytes() == texts and len(texts.splitlines()) == 60
        assert ok("decrypt", "--lines", "--key", keys + ".pub", stdin=texts).stdout == batch

    def test_in_a_directory_the_user_may_not_write(self, nobody):
        """nobody's own file in root's directory: no file can be made beside
        it, so it is written in place."""
        folder = os.path.join(nobody.folder, "closed")
        os.mkdir(folder, 0o755)
        target = os.path.join(folder, "out")
        with open(target, "wb") as f:
            f.write(b"old content, longer than a public key line\n" * 30)
        os.chown(target, 65534, 65534)
        before = identity(target)
        proc = nobody.run("pubkey", "-o", os.path.join("closed", "out"), "issuer")
        assert proc.returncode == 0, proc.stderr
        assert open(target, "rb").read() == open(os.path.join(nobody.folder, "issuer.pub"),
                                                 "rb").read()
        assert identity(target) == before and os.listdir(folder) == ["out"]

    def test_without_a_reservation_or_a_copy_the_room_is_checked_first(self, small_disk,
                                                                       monkeypatch):
        """A file system that reserves nothing, and old content that cannot be
        read back: the write is refused before it starts."""
        target = small_disk / "out"
        target.write_bytes(b"keep me\n")
        fill(small_disk)
        fd = os.open(str(target), os.O_WRONLY)
        real_open, real_write = os.open, os.write
        writes = []

        def unsupported(*args):
            raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))

        def no_reading(path, *args, **kw):
            if str(path).startswith("/proc/self/fd/"):
                raise OSError(errno.EACCES, os.strerror(errno.EACCES))
            return real_open(path, *args, **kw)

        def noted_write(to, data):
            writes.append(to)
            return real_write(to, data)
        monkeypatch.setattr(os, "posix_fallocate", unsupported)
        monkeypatch.setattr(os, "open", no_reading)
        monkeypatch.setattr(os, "write", noted_write)
        try:
            with pytest.raises(Failure) as caught:
                files_in_place.write_in_place(fd, "out", b"n" * 10000)
        finally:
            monkeypatch.undo()
            os.close(fd)
        assert str(caught.value) == "cannot write out: {}".format(os.strerror(errno.ENOSPC))
        assert fd not in writes and target.read_bytes() == b"keep me\n"

    def test_no_room_for_a_copy_is_written_in_place(self, keys, small_disk):
        """Replacing needs room for a second file, writing in place does not:
        where the copy cannot be made, the file itself is written."""
        target = small_disk / "out"
        batch = b"".join(b"seat %d\n" % i for i in range(40))
        target.write_bytes(b"x" * len(ok("encrypt", "--lines", "--key", keys,
                                          stdin=batch).stdout))
        before = identity(target)
        fill(small_disk)
        ok("encrypt", "--lines", "--key", keys, "-o", str(target), stdin=batch)
        assert identity(target) == before and not leftovers(small_disk)
        assert ok("decrypt", "--lines", "--key", keys + ".pub",
                  str(target)).stdout == batch

    @pytest.mark.parametrize("reservation", ["made", "not supported"])
    @pytest.mark.parametrize("old", [b"", b"old content\n", b"o" * 9000])
    def test_a_write_that_fails_puts_the_old_content_back(self, tmp_path, monkeypatch,
                                                          reservation, old):
        """However the room was (or could not be) reserved, a write that fails
        half-way leaves the old content and length."""
        target = tmp_path / "out"
        target.write_bytes(old)
        fd = os.open(str(target), os.O_WRONLY)
        real_write = os.write
        written = []  # by the write that fails, in pieces

        def failing_write(to, data):
            if to != fd or written == [None]:
                return real_write(to, data)  # what puts the old content back
            if sum(written) >= 5000:
                written[:] = [None]
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            count = real_write(to, data[:1000])
            written.append(count)
            return count

        def unsupported(*args):
            raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
        if reservation == "not supported":
            monkeypatch.setattr(os, "posix_fallocate", unsupported)
        monkeypatch.setattr(os, "write", failing_write)
        try:
            with pytest.raises(Failure) as caught:
                files_in_place.write_in_place(fd, "out", b"n" * 8000)
        finally:
            monkeypatch.undo()
            os.close(fd)
        assert str(caught.value) == "cannot write out: {}".format(os.strerror(errno.ENOSPC))
        assert written == [None]  # the failure came half-way
        assert target.read_bytes() == old


def fill_but(disk, octets):
    """Takes every free block of `disk` but about `octets`."""
    spare = disk / "spare"
    spare.write_bytes(b"\0" * octets)
    fill(disk)
    spare.unlink()


# About 17 KiB of texts of a 1024-bit key: more than fill_but leaves.
BATCH = b"".join(b"seat %d\n" % i for i in range(100))
ROOM_LEFT = 8192


class TestStandardOutputOnAFullDisk:
    """Standard output a regular file, as the shell opens it, on a disk with
    less room than the batch: the failed run leaves the file as it was,
    octet for octet, and the descriptor's offset where it was. With room
    again, the same run writes where the redirection says."""

    @pytest.mark.parametrize("old, flags, offset", [
        pytest.param(None, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0, id="> new"),
        pytest.param(b"log line one\nlog line two\n", os.O_WRONLY | os.O_APPEND, 0,
                     id=">> log"),
        pytest.param(b"old line\n" * 30, os.O_RDWR, 0, id="1<> old"),
        pytest.param(b"old line\n" * 30, os.O_RDWR, 9,
                     id="1<> old, after what the shell wrote first"),
    ])
    def test_the_file_is_left_as_it_was(self, keys, small_disk, old, flags, offset):
        target = small_disk / "out"
        if old is not None:
            target.write_bytes(old)
        fd = os.open(str(target), flags, 0o644)
        try:
            os.lseek(fd, offset, os.SEEK_SET)
            before = target.read_bytes()
            fill_but(small_disk, ROOM_LEFT)
            proc = cli("encrypt", "--lines", "--key", keys, stdin=BATCH, stdout=fd)
            assert proc.returncode == 1
            assert proc.stderr.decode() == \
                "corvenic: error: cannot write standard output: {}\n".format(
                    os.strerror(errno.ENOSPC))
            assert target.read_bytes() == before
            assert os.lseek(fd, 0, os.SEEK_CUR) == offset
            assert not leftovers(small_disk)

            os.unlink(str(small_disk / "filler"))
            texts = ok("encrypt", "--lines", "--key", keys, stdin=BATCH).stdout
            proc = cli("encrypt", "--lines", "--key", keys, stdin=BATCH, stdout=fd)
            assert proc.returncode == 0, proc.stderr
            if flags & os.O_APPEND:
                expected = before + texts
            else:
                expected = before[:offset] + texts + before[offset + len(texts):]
            assert target.read_bytes() == expected
            assert os.lseek(fd, 0, os.SEEK_CUR) == \
                (len(expected) if flags & os.O_APPEND else offset + len(texts))
        finally:
            os.close(fd)


@pytest.mark.parametrize("args", [
    ["encrypt", "--lines", "--key", "KEY"],
    ["encrypt", "--lines", "--jobs", "2", "--key", "KEY"],
    ["decrypt", "--lines", "--key", "KEY.pub"],
])
def test_a_batch_waits_in_a_spool_in_tmpdir(keys, small_disk, args):
    """A batch's output is held in a file in TMPDIR until its last line has
    passed, not in memory: with no room there, the batch to a pipe fails
    whole, with one line and nothing written, and leaves nothing there."""
    stdin = BATCH if args[0] == "encrypt" else ok("encrypt", "--lines", "--key", keys,
                                                  stdin=BATCH).stdout
    fill(small_disk)
    err = refused(*[a.replace("KEY", keys) for a in args], stdin=stdin,
                  env={"TMPDIR": str(small_disk)})
    assert err == ("corvenic: error: cannot hold the batch's output in {} until it is "
                   "complete: {}; set TMPDIR to a directory with room\n".format(
                       small_disk, os.strerror(errno.ENOSPC)))
    assert sorted(os.listdir(str(small_disk))) == ["filler", "filler-tail"]


def test_a_batch_to_a_new_file_needs_room_for_one_copy(keys, small_disk):
    """-o FILE: the spool is made beside FILE and becomes it, so a disk with
    room for the output once, not twice, takes it (TMPDIR there too, so that
    no copy could fit either)."""
    texts = ok("encrypt", "--lines", "--key", keys, stdin=BATCH * 5).stdout
    fill_but(small_disk, len(texts) + len(texts) // 2)
    target = small_disk / "out"
    ok("encrypt", "--lines", "--key", keys, "-o", str(target), stdin=BATCH * 5,
       env={"TMPDIR": str(small_disk)})
    assert target.read_bytes() == texts and not leftovers(small_disk)
    assert mode(target) == 0o666 & ~_umask()


def test_a_spool_that_fills_its_disk_moves_to_tmpdir(small_disk, tmp_path, monkeypatch):
    """Beside FILE first; should that disk fill up, the spool goes on in
    TMPDIR, with everything it held."""
    spare = tmp_path / "tmp"
    spare.mkdir()
    monkeypatch.setenv("TMPDIR", str(spare))
    fill_but(small_disk, ROOM_LEFT)
    spool = files_spool.Spool([str(small_disk)])
    assert spool.where == str(small_disk)
    blocks = [os.urandom(1000) for _ in range(300)]
    for block in blocks:
        spool.write(block)
    assert spool.held() is None and spool.where == str(spare)
    assert b"".join(files_spool.blocks(spool)) == b"".join(blocks)
    spool.close()
    assert not os.listdir(str(spare)) and not leftovers(small_disk)


@pytest.mark.parametrize("sendfile", [True, False])
def test_a_signal_while_a_spool_is_copied_in_place_undoes_it(tmp_path, monkeypatch,
                                                             sendfile):
    """A signal that comes while a spool is copied over a file in place (as
    standard output, or -o) cuts the copy short, and the file is put back:
    its old content and length, the offset where it was."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(files_raw, "_COPY_STEP", 4096)
    spool = files_spool.Spool([])
    spool.write(b"n" * 50000)
    target = tmp_path / "out"
    old = b"old content\n" * 1000
    target.write_bytes(old)
    fd = os.open(str(target), os.O_RDWR)
    os.lseek(fd, 100, os.SEEK_SET)
    steps = []
    real_check = _signals.check

    def check():
        steps.append(os.lseek(fd, 0, os.SEEK_CUR))
        if len(steps) == 3:  # two steps copied: the signal comes
            monkeypatch.setattr(_signals, "_pending", signal.SIGTERM)
        real_check()
    monkeypatch.setattr(_signals, "check", check)
    if not sendfile:
        monkeypatch.delattr(os, "sendfile")
    try:
        with pytest.raises(_signals.Interrupted):
            with _signals.held():
                files_in_place.write_in_place(fd, "standard output", spool, at_offset=True)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 100
    finally:
        monkeypatch.undo()
        os.close(fd)
        spool.close()
    assert steps[:3] == [100, 100 + 4096, 100 + 8192]  # cut short half-way
    assert target.read_bytes() == old


def test_a_file_mounted_on_its_name_is_written_in_place(keys, tmp_path):
    """A file bind-mounted over another (a container's /etc/resolv.conf)
    cannot be renamed over: it is written in place, as by the shell's >."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("a bind mount needs root and mount(8)")
    source, target = tmp_path / "source", tmp_path / "target"
    source.write_bytes(b"old\n")
    target.write_bytes(b"")
    proc = subprocess.run(["mount", "--bind", str(source), str(target)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        pytest.skip("this machine cannot bind-mount a file: " + proc.stdout.decode().strip())
    try:
        ok("pubkey", "-o", str(target), keys)
        assert target.read_bytes() == open(keys + ".pub", "rb").read()
    finally:
        subprocess.run(["umount", "-l", str(target)])
    assert source.read_bytes() == open(keys + ".pub", "rb").read()
    assert not leftovers(tmp_path)


def _xattr_support(path):
    if not hasattr(os, "setxattr"):
        pytest.skip("no extended attributes in this Python")
    try:
        os.setxattr(str(path), "user.corvenic-probe", b"1")
        os.removexattr(str(path), "user.corvenic-probe")
    except OSError as e:
        pytest.skip("the file system of the tests keeps no extended attributes: {}"
                    .format(e.strerror))


def _setfacl(*args):
    if shutil.which("setfacl") is None:
        pytest.skip("setfacl is not installed (Debian: apt-get install acl)")
    proc = subprocess.run(["setfacl"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        pytest.skip("the file system of the tests takes no ACL: " + proc.stdout.decode())


def attributes(path):
    return {name: os.getxattr(str(path), name) for name in os.listxattr(str(path))}


class TestExtendedAttributesStay:
    """Replacing a file gives the new one the old one's ACL and extended
    attributes (and no ACL the old one did not have)."""

    @pytest.mark.parametrize("kind", ["ACL", "user attribute", "both"])
    def test_replaced_with_them(self, keys, tmp_path, kind):
        target = tmp_path / "out"
        target.write_bytes(b"old\n")
        _xattr_support(target)
        if kind != "user attribute":
            _setfacl("-m", "u:nobody:rw", str(target))
        if kind != "ACL":
            os.setxattr(str(target), "user.note", b"issued for seat 3")
        before = attributes(target)
        old_mode = os.stat(str(target)).st_mode
        proc = cli("pubkey", "-o", str(target), keys)
        assert proc.returncode == 0, proc.stderr
        assert target.read_bytes() == open(keys + ".pub", "rb").read()
        assert attributes(target) == before and os.stat(str(target)).st_mode == old_mode
        assert not leftovers(tmp_path)

    def test_no_acl_from_the_directory(self, keys, tmp_path):
        """A file whose ACL was taken away, in a directory with a default ACL:
        the new file would inherit one."""
        folder = tmp_path / "shared"
        folder.mkdir()
        _setfacl("-d", "-m", "u:nobody:rw", str(folder))
        target = folder / "out"
        target.write_bytes(b"old\n")
        _setfacl("-b", str(target))
        os.chmod(str(target), 0o640)
        assert "system.posix_acl_access" not in os.listxattr(str(target))
        ok("pubkey", "-o", str(target), keys)
        assert "system.posix_acl_access" not in os.listxattr(str(target))
        assert stat.S_IMODE(os.stat(str(target)).st_mode) == 0o640

    def test_an_unprivileged_user_keeps_the_access_an_acl_gives(self, nobody):
        """root's file, which nobody may write through its ACL alone: after
        root's -o, nobody still may."""
        target = os.path.join(nobody.folder, "out")
        with open(target, "wb") as f:
            f.write(b"old\n")
        os.chmod(target, 0o600)
        _xattr_support(target)
        _setfacl("-m", "u:nobody:rw", target)
        ok("pubkey", "-o", target, os.path.join(nobody.folder, "issuer"))
        proc = nobody.run("encrypt", "--key", "issuer", "-o", "out", stdin=b"seats: 3")
        assert proc.returncode == 0, proc.stderr
        assert ok("decrypt", "--key", os.path.join(nobody.folder, "issuer.pub"),
                  target).stdout == b"seats: 3"

    def test_written_in_place_where_they_cannot_be_copied(self, keys, tmp_path, monkeypatch,
                                                          capsys):
        target = tmp_path / "out"
        target.write_bytes(b"old\n")
        _xattr_support(target)
        os.setxattr(str(target), "user.note", b"kept")
        before = identity(target)

        def refused_setxattr(*args, **kw):
            raise OSError(errno.EPERM, os.strerror(errno.EPERM))
        monkeypatch.setattr(os, "setxattr", refused_setxattr)
        assert cli_module.main(["pubkey", "-o", str(target), keys]) == 0, \
            capsys.readouterr().err
        assert target.read_bytes() == open(keys + ".pub", "rb").read()
        assert identity(target) == before and attributes(target) == {"user.note": b"kept"}
        assert not leftovers(tmp_path)


def _no_generation(monkeypatch):
    generated = []

    class Security:
        @staticmethod
        def generate_rsa_private(bits):
            generated.append(bits)
            raise AssertionError("the key was generated before the targets were checked")

    monkeypatch.setattr(_texts, "security", lambda: Security)
    return generated


class TestKeygenChecksBothNamesFirst:
    """Checked in-process: every refusal comes before a key is generated
    (16384 bits take minutes)."""

    @pytest.mark.parametrize("case, force, message", [
        ("PATH.pub too long", False, "cannot write {pub}: " + os.strerror(errno.ENAMETOOLONG)),
        ("PATH.pub too long", True, "cannot write {pub}: " + os.strerror(errno.ENAMETOOLONG)),
        ("PATH too long", False, "cannot write {path}: " + os.strerror(errno.ENAMETOOLONG)),
        ("PATH.pub a FIFO", True, "{pub} is not a regular file; a key is written only to one"),
        ("PATH.pub a link to a FIFO", True,
         "{pub} is not a regular file; a key is written only to one"),
        ("both links to one file", True, "{path} and {pub} are one file; a key pair needs two"),
        ("PATH.pub a link to an open file", True,
         "cannot write {pub}: it leads to an open file, which has no name to replace"),
        ("PATH.pub exists", False, "{pub} exists; use --force to replace it"),
    ])
    def test_refused_before_generation(self, tmp_path, monkeypatch, capsys, request, case,
                                       force, message):
        generated = _no_generation(monkeypatch)
        path = tmp_path / ("k" * (252 if case == "PATH.pub too long" else
                                  256 if case == "PATH too long" else 1))
        pub = tmp_path / (path.name + ".pub")
        if case == "PATH.pub a FIFO":
            os.mkfifo(str(pub))
        elif case == "PATH.pub a link to a FIFO":
            os.mkfifo(str(tmp_path / "fifo"))
            os.symlink("fifo", str(pub))
        elif case == "both links to one file":
            (tmp_path / "one").write_bytes(b"old\n")
            os.symlink("one", str(path))
            os.symlink("one", str(pub))
        elif case == "PATH.pub exists":
            pub.write_bytes(b"old\n")
        elif case == "PATH.pub a link to an open file":
            opened = open(str(tmp_path / "gone"), "wb")
            request.addfinalizer(opened.close)
            os.unlink(str(tmp_path / "gone"))  # open, under no name
            os.symlink("/proc/self/fd/{}".format(opened.fileno()), str(pub))
        before = sorted(os.listdir(str(tmp_path)))
        status = cli_module.main(["keygen", "--bits", "16384"] + (["--force"] if force else [])
                                 + [str(path)])
        err = capsys.readouterr().err
        assert status == 1 and generated == [], err
        assert err == "corvenic: error: {}\n".format(message.format(path=path, pub=pub))
        assert sorted(os.listdir(str(tmp_path))) == before
        if case == "both links to one file":
            assert (tmp_path / "one").read_bytes() == b"old\n"


def _lock_waiters(pid):
    with open("/proc/locks") as f:
        return [line for line in f if "->" in line and " {} ".format(pid) in line]


class TestKeygenLockThroughLinks:
    def test_the_lock_is_on_the_directory_written(self, tmp_path):
        """keygen --force A/k, with A/k -> ../C/k, writes into C: it waits for
        a run that holds C (as keygen --force C/k does) rather than for A."""
        real, links = tmp_path / "C", tmp_path / "A"
        real.mkdir()
        links.mkdir()
        ok("keygen", "--bits", "1024", str(real / "k"))
        old = public_n(real / "k")
        for name in ("k", "k.pub"):
            os.symlink(os.path.join("..", "C", name), str(links / name))
        held = os.open(str(real), os.O_RDONLY)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            proc = subprocess.Popen([sys.executable, "-m", "corvenic", "keygen", "--bits",
                                     "1024", "--force", str(links / "k")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 120
            while not _lock_waiters(proc.pid):
                assert proc.poll() is None, "it wrote C without taking its lock: {}".format(
                    proc.stderr.read())
                assert time.monotonic() < deadline, "it never waited for the lock"
                time.sleep(0.02)
            assert public_n(real / "k") == public_n(real / "k.pub") == old
        finally:
            os.close(held)
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        assert public_n(real / "k") == public_n(real / "k.pub") != old
        assert not leftovers(real) and not leftovers(links)


TRACE = """
import os, signal, sys
import corvenic.cli as c
calls = []
def placed(name, aside=False):
    return sum(1 for call in calls if call[0] == name and call[2].endswith('.old') == aside)
def traced(name, real):
    def call(*args, **kw):
        result = real(*args, **kw)
        calls.append((name,) + tuple(str(a) for a in args if isinstance(a, (str, bytes))))
        if {kill_when}:
            os.kill(os.getpid(), signal.SIGKILL)
        return result
    return call
for name in ('replace', 'rename', 'link', 'unlink', 'open', 'fsync', 'close', 'lstat',
             'stat', 'fstat', 'chmod', 'fchmod', 'fchown', 'write'):
    setattr(os, name, traced(name, getattr(os, name)))
status = c.main({args!r})
for call in calls:
    print('\\t'.join(call))
sys.exit(status)
"""


def keygen_traced(path, force=True, kill_when="False"):
    """keygen in a child that notes its file operations, and kills itself
    (SIGKILL) once `kill_when` holds for them."""
    code = TRACE.format(kill_when=kill_when, args=["keygen", "--bits", "1024"] + (
        ["--force"] if force else []) + [str(path)])
    return subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True)


class TestKeygenRenames:
    def test_the_two_renames_follow_one_another(self, tmp_path):
        """Between the renames that put PATH and PATH.pub in place, the run
        does nothing else at all: that is the whole of the moment at which a
        SIGKILL can leave a mismatched pair."""
        path = tmp_path / "k"
        ok("keygen", "--bits", "1024", str(path))
        proc = keygen_traced(path)
        assert proc.returncode == 0, proc.stderr
        calls = [line.split("\t") for line in proc.stdout.decode().splitlines()]
        onto = [i for i, call in enumerate(calls) if call[0] == "replace"]
        assert [calls[i][2] for i in onto] == [str(path), str(path) + ".pub"], calls
        assert onto[1] == onto[0] + 1, calls[onto[0]:onto[1] + 1]
        assert public_n(path) == public_n(str(path) + ".pub")

    KILLED = {  # --force, when the SIGKILL comes
        "before the renames": (True, "placed('link', aside=True) == 2"),  # both set aside
        "between the renames": (True, "placed('replace') == 1"),
        "after the renames": (True, "placed('replace') == 2"),
        "between the links": (False, "placed('link') == 1"),
    }

    @pytest.mark.parametrize("moment", sorted(KILLED))
    def test_what_sigkill_leaves(self, tmp_path, moment):
        """Whatever the moment, the old pair or the new one can be put
        together again from what is there; the .tmp files hold the new keys
        (the private one with its mode) and the .old ones the old keys."""
        force, kill_when = self.KILLED[moment]
        path, pub = tmp_path / "k", tmp_path / "k.pub"
        if force:
            ok("keygen", "--bits", "1024", str(path))
        old = {name: (tmp_path / name).read_bytes() for name in os.listdir(str(tmp_path))}
        proc = keygen_traced(path, force, kill_when)
        assert proc.returncode == -signal.SIGKILL, proc.stderr
        left = {name: (tmp_path / name).read_bytes() for name in leftovers(tmp_path)}
        olds = sorted(data for name, data in left.items() if name.endswith(".old"))
        temps = {name: data for name, data in left.items() if name.endswith(".tmp")}
        assert olds == sorted(old.values())
        new_private = [name for name, data in temps.items() if b"PRIVATE" in data]
        for name in new_private:
            assert stat.S_IMODE(os.stat(str(tmp_path / name)).st_mode) == 0o600 & ~_umask()
        if moment == "before the renames":
            assert path.read_bytes() == old["k"] and pub.read_bytes() == old["k.pub"]
            assert len(temps) == 2 and len(new_private) == 1
            new_n = RSA.import_key(temps[new_private[0]]).n
        elif moment == "between the renames":
            assert pub.read_bytes() == old["k.pub"] and len(temps) == 1
            new_n = public_n(path)
            assert path.name + ".pub" in list(temps)[0] and \
                RSA.import_key(list(temps.values())[0]).n == new_n
        elif moment == "after the renames":
            assert temps == {} and public_n(path) == public_n(pub)
            new_n = public_n(path)
        else:  # without --force the .tmp files are second names of the new files
            assert not pub.exists() and len(temps) == 2
            new_n = public_n(path)
            assert sorted(temps.values()) == sorted(
                [path.read_bytes(), [d for d in temps.values() if b"PRIVATE" not in d][0]])
        for data in temps.values():
            assert RSA.import_key(data).n == new_n
        if force:
            assert RSA.import_key(old["k"]).n == RSA.import_key(old["k.pub"]).n != new_n


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


NO_HARD_LINKS = """
import errno, os, sys
import corvenic.cli as c
real_replace = os.replace
def no_link(*args, **kw):
    raise OSError(errno.EPERM, os.strerror(errno.EPERM))
def replace(src, dst, **kw):
    if str(dst) == {path!r}:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return real_replace(src, dst, **kw)
os.link, os.replace = no_link, replace
sys.exit(c.main(["keygen", "--bits", "1024", "--force", {path!r}]))
"""


def test_without_hard_links_a_failure_puts_the_moved_pair_back(tmp_path):
    """Where the old files can only be moved aside (no hard links), a rename
    that then fails moves them back: they are the only copies."""
    path = tmp_path / "k"
    ok("keygen", "--bits", "1024", str(path))
    old = {name: (tmp_path / name).read_bytes() for name in ("k", "k.pub")}
    proc = subprocess.run([sys.executable, "-c", NO_HARD_LINKS.format(path=str(path))],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True)
    err = proc.stderr.decode()
    assert proc.returncode == 1 and ERROR.match(err), err
    assert "cannot write {}: {}".format(path, os.strerror(errno.ENOSPC)) in err
    assert {name: (tmp_path / name).read_bytes() for name in ("k", "k.pub")} == old
    assert not leftovers(tmp_path)
