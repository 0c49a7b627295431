"""The command line's files: key pairs written as a unit, -o/--output (modes, owners,
links, descriptors, long names, unprivileged users), full disks, closed standard
streams, key files too large to be keys."""
import errno
import fcntl
import os
import resource
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest
from Crypto.PublicKey import RSA

import corvenic.cli as cli_module
from corvenic.cli import batch as cli_batch
from cli_helpers import ERROR, cli, leftovers, mode, ok, pipe_size, public_n, refused, \
    unread, without_cpu_note
from conftest import UNDER_ASAN
from corvenic import _texts
from corvenic.files import paths as files_paths
from corvenic.files import reading as files_reading
from corvenic.cli import statuses as cli_statuses
from proc_watch import sleeping, until

TEMP = files_paths.TEMP_PREFIX

@pytest.fixture
def old_pair(tmp_path):
    """An existing key pair that a failed keygen --force must leave alone."""
    path = tmp_path / "k"
    ok("keygen", "--bits", "1024", str(path))
    os.chmod(str(path) + ".pub", 0o640)
    return path, path.read_bytes(), (tmp_path / "k.pub").read_bytes()


def file_size_limit(octets):
    """Runs the child with writes beyond `octets` failing (EFBIG), as on a full disk."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (octets, octets))
    return limit


def keygen_in_process(args, patch):
    """keygen with one os function made to fail: `patch` is the body of
    fail(src, dst), which returns True where the call must fail."""
    code = (
        "import errno, os, sys\n"
        "import corvenic.cli as c\n"
        "def fail(src, dst):\n    " + patch + "\n"
        "for name in ('replace', 'rename', 'link'):\n"
        "    def wrap(src, dst, _real=getattr(os, name), **kw):\n"
        "        if fail(str(src), str(dst)):\n"
        "            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))\n"
        "        return _real(src, dst, **kw)\n"
        "    setattr(os, name, wrap)\n"
        "sys.exit(c.main(%r))\n" % (["keygen", "--bits", "1024"] + args,))
    return subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True)


class TestKeygenWritesAPair:
    @pytest.mark.parametrize("force", [False, True])
    def test_full_disk_on_the_private_key(self, tmp_path, old_pair, force):
        path, private, public = old_pair
        target = path if force else tmp_path / "new"
        err = refused("keygen", "--bits", "1024", *(["--force"] if force else []),
                      str(target), preexec_fn=file_size_limit(400))
        assert "cannot write {}: ".format(target) in err and TEMP not in err
        assert path.read_bytes() == private
        assert (tmp_path / "k.pub").read_bytes() == public
        assert mode(tmp_path / "k.pub") == 0o640
        assert not leftovers(tmp_path) and not (tmp_path / "new").exists()
        assert not (tmp_path / "new.pub").exists()

    @pytest.mark.parametrize("force", [False, True])
    def test_public_key_fails_last(self, tmp_path, old_pair, force):
        """The private key is in place when the public one fails: it is taken back."""
        path, private, public = old_pair
        target = path if force else tmp_path / "new"
        proc = keygen_in_process((["--force"] if force else []) + [str(target)],
                                 "return dst.endswith('.pub') and '%s' in src" % TEMP)
        err = proc.stderr.decode()
        assert proc.returncode == 1 and "cannot write {}.pub: ".format(target) in err
        assert path.read_bytes() == private
        assert (tmp_path / "k.pub").read_bytes() == public
        assert not (tmp_path / "new").exists() and not (tmp_path / "new.pub").exists()
        assert not leftovers(tmp_path)

    @pytest.mark.parametrize("which", ["k", "k.pub"])
    def test_a_directory_in_the_way(self, tmp_path, which):
        (tmp_path / which).mkdir()
        err = refused("keygen", "--bits", "1024", "--force", str(tmp_path / "k"))
        assert "{} is a directory".format(tmp_path / which) in err
        assert sorted(os.listdir(str(tmp_path))) == [which]

    @pytest.mark.parametrize("case", ["public key a directory", "private key a directory"])
    def test_bad_target_refused_before_key_generation(self, tmp_path, monkeypatch, capsys,
                                                     case):
        """Checked in-process: the refusal comes before the long work starts."""
        generated = []

        class Security:
            @staticmethod
            def generate_rsa_private(bits):
                generated.append(bits)
                raise AssertionError("the key was generated before the target was checked")

        monkeypatch.setattr(_texts, "security", lambda: Security)
        path = tmp_path / "k"
        folder = path if case == "private key a directory" else tmp_path / "k.pub"
        folder.mkdir()
        assert cli_module.main(["keygen", "--bits", "16384", "--force", str(path)]) == 1
        assert generated == []
        assert "{} is a directory".format(folder) in capsys.readouterr().err
        assert not leftovers(tmp_path)

    def test_unwritable_directory_refused_before_key_generation(self, nobody):
        """As an unprivileged user: 16384 bits would take minutes, the refusal
        comes at once."""
        folder = os.path.join(nobody.folder, "closed")
        os.mkdir(folder, 0o755)
        proc = nobody.run("keygen", "--bits", "16384", os.path.join(folder, "k"))
        assert proc.returncode == 1, proc.stderr
        assert proc.stderr.decode() == "corvenic: error: cannot write {}: {}\n".format(
            os.path.join(folder, "k"), os.strerror(13))
        assert os.listdir(folder) == []

    @pytest.mark.parametrize("which", ["k", "k.pub"])
    def test_a_directory_without_force_is_named_as_one(self, tmp_path, which):
        (tmp_path / which).mkdir()
        err = refused("keygen", "--bits", "1024", str(tmp_path / "k"))
        assert "{} is a directory".format(tmp_path / which) in err and "--force" not in err

    def test_a_failed_restore_keeps_the_old_key(self, tmp_path, old_pair):
        """The public key fails and the old private key cannot be put back:
        its set-aside copy is then the only one, and it is kept and named."""
        path, private, public = old_pair
        proc = keygen_in_process(
            ["--force", str(path)],
            "return (dst.endswith('.pub') and src.endswith('.tmp')) or "
            "(src.endswith('.old') and not dst.endswith('.pub'))")
        err = proc.stderr.decode()
        assert proc.returncode == 1 and ERROR.match(err), err
        kept = [name for name in leftovers(tmp_path) if name.endswith(".old")]
        assert len(kept) == 1 and "kept as {}".format(tmp_path / kept[0]) in err
        assert (tmp_path / kept[0]).read_bytes() == private
        assert (tmp_path / "k.pub").read_bytes() == public

    @pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
    @pytest.mark.parametrize("force", [False, True])
    def test_modes_honour_the_umask(self, tmp_path, umask, force):
        path = tmp_path / "k"
        if force:
            path.write_bytes(b"old")
            (tmp_path / "k.pub").write_bytes(b"old")
            os.chmod(str(path), 0o644)
        proc = cli("keygen", "--bits", "1024", *(["--force"] if force else []), str(path),
                   preexec_fn=lambda: os.umask(umask))
        assert proc.returncode == 0, proc.stderr
        assert mode(path) == 0o600 & ~umask
        assert mode(tmp_path / "k.pub") == 0o666 & ~umask
        assert RSA.import_key(path.read_bytes()).has_private()


class TestOutputFile:
    @pytest.mark.parametrize("command", ["encrypt", "decrypt", "pubkey"])
    def test_written_on_success(self, keys, tmp_path, command):
        target = tmp_path / "out"
        text = ok("encrypt", "--key", keys, stdin=b"seats: 3").stdout
        args, stdin, expected = {
            "encrypt": (["encrypt", "--key", keys], b"seats: 3", text),
            "decrypt": (["decrypt", "--key", keys + ".pub"], text, b"seats: 3"),
            "pubkey": (["pubkey", keys], b"", open(keys + ".pub", "rb").read()),
        }[command]
        proc = cli(*args, "-o", str(target), stdin=stdin, preexec_fn=lambda: os.umask(0o027))
        assert proc.returncode == 0 and proc.stdout == b"", proc.stderr
        assert target.read_bytes() == expected and mode(target) == 0o640
        assert os.listdir(str(tmp_path)) == ["out"]

    @pytest.mark.parametrize("existing", [None, b"keep me\n"])
    @pytest.mark.parametrize("case", ["data too long", "bad text", "junk key", "batch line"])
    def test_failure_leaves_no_file_or_the_old_one(self, keys, tmp_path, existing, case):
        target = tmp_path / "out"
        if existing is not None:
            target.write_bytes(existing)
        junk = tmp_path / "junk"
        junk.write_bytes(b"no key")
        args, stdin = {
            "data too long": (["encrypt", "--key", keys], b"x" * 500),
            "bad text": (["decrypt", "--key", keys + ".pub"], b"AAAA"),
            "junk key": (["pubkey", str(junk)], b""),
            "batch line": (["encrypt", "--lines", "--key", keys], b"ok\n\xff\n"),
        }[case]
        refused(*args, "--output", str(target), stdin=stdin)
        assert (target.read_bytes() if target.exists() else None) == existing
        assert not leftovers(tmp_path)

    def test_a_fifo_is_written_not_replaced(self, keys, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(str(fifo))
        got = []
        reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
        reader.start()
        proc = cli("pubkey", "-o", str(fifo), keys)
        reader.join(60)
        assert proc.returncode == 0, proc.stderr
        assert stat.S_ISFIFO(os.lstat(str(fifo)).st_mode)
        assert got == [open(keys + ".pub", "rb").read()]
        assert os.listdir(str(tmp_path)) == ["fifo"]

    def test_a_fifo_gets_nothing_on_failure(self, keys, tmp_path):
        fifo = tmp_path / "fifo"
        os.mkfifo(str(fifo))
        # A reader that does not wait: it sees whatever a writer sends.
        fd = os.open(str(fifo), os.O_RDONLY | os.O_NONBLOCK)
        try:
            refused("encrypt", "--key", keys, "-o", str(fifo), stdin=b"x" * 500)
            assert os.read(fd, 100) == b""
        finally:
            os.close(fd)
        assert stat.S_ISFIFO(os.lstat(str(fifo)).st_mode)

    @pytest.mark.parametrize("succeeds", [True, False])
    @pytest.mark.parametrize("dangling", [False, True])
    def test_a_link_is_written_through(self, keys, tmp_path, succeeds, dangling):
        """The file the link points to gets the result (made beside it and
        renamed); the link stays a link."""
        target = tmp_path / "real" / "out"
        target.parent.mkdir()
        if not dangling:
            target.write_bytes(b"old\n")
        link = tmp_path / "link"
        os.symlink(str(target), str(link))
        data = b"seats: 3" if succeeds else b"x" * 500
        proc = cli("encrypt", "--key", keys, "-o", str(link), stdin=data)
        assert os.path.islink(str(link)) and os.readlink(str(link)) == str(target)
        if succeeds:
            assert proc.returncode == 0, proc.stderr
            assert ok("decrypt", "--key", keys + ".pub", str(link)).stdout == data
        else:
            assert proc.returncode == 1
            assert (target.read_bytes() if target.exists() else None) == (
                None if dangling else b"old\n")
        assert not leftovers(target.parent) and not leftovers(tmp_path)

    @pytest.mark.parametrize("args, victim", [
        (["pubkey", "KEY", "-o", "KEY"], "KEY"),
        (["pubkey", "KEY", "-o", "LINK"], "KEY"),
        (["encrypt", "--key", "KEY", "-o", "KEY"], "KEY"),
        (["encrypt", "--key", "KEY", "-o", "DATA", "DATA"], "DATA"),
        (["encrypt", "--lines", "--key", "KEY", "-o", "LINK", "DATA"], "KEY"),
        (["decrypt", "--key", "PUB", "-o", "PUB", "DATA"], "PUB"),
        # The public key file beside KEY, read for the comment shown.
        (["pubkey", "--fingerprint", "KEY", "-o", "PUB"], "PUB"),
        (["decrypt", "--which-key", "--key", "KEY", "-o", "PUB", "DATA"], "PUB"),
        # Standard output on the file (1<> opens it for reading and writing,
        # as the shell does; >> to append), however the output is spelt.
        (["encrypt", "--key", "KEY", "DATA", "1<>KEY"], "KEY"),
        (["encrypt", "--key", "KEY", "-o", "-", "DATA", "1<>KEY"], "KEY"),
        (["encrypt", "--key", "KEY", "-o", "/dev/stdout", "DATA", "1<>KEY"], "KEY"),
        (["encrypt", "--key", "KEY", "DATA", ">>KEY"], "KEY"),
        (["encrypt", "--key", "LINK", "DATA", "1<>DATA"], "DATA"),
        (["decrypt", "--key", "PUB", "DATA", "1<>DATA"], "DATA"),
        (["pubkey", "KEY", ">>LINK"], "KEY"),
        (["pubkey", "--fingerprint", "KEY", ">>PUB"], "PUB"),
        (["keygen", "--bits", "1024", "--passphrase-file", "DATA", "NEW", "1<>DATA"], "DATA"),
    ])
    def test_the_output_may_not_be_what_is_read(self, keys, tmp_path, args, victim):
        files = {"KEY": tmp_path / "key", "PUB": tmp_path / "key.pub",
                 "DATA": tmp_path / "data", "LINK": tmp_path / "link"}
        files["KEY"].write_bytes(open(keys, "rb").read())
        files["PUB"].write_bytes(open(keys + ".pub", "rb").read())
        files["DATA"].write_bytes(b"seats: 3\n")
        os.symlink(str(files["KEY"]), str(files["LINK"]))
        before = {name: path.read_bytes() for name, path in files.items()}
        names = dict(files, NEW=tmp_path / "new")
        stdout = [a for a in args if a.startswith(("1<>", ">>"))]
        args = [str(names[a]) if a in names else a for a in args if a not in stdout]
        if stdout:
            how, name = stdout[0].split(">", 1) if stdout[0][0] == "1" \
                else (">>", stdout[0][2:])
            with open(str(files[name.strip(">")]), "r+b" if how == "1<" else "ab") as out:
                err = refused(*args, stdout=out)
            assert "{} is the file ".format(
                "the output /dev/stdout" if "/dev/stdout" in args else "standard output") in err
        else:
            err = refused(*args)
        assert "choose another output" in err
        assert not (tmp_path / "new").exists()  # refused before any work
        assert {name: path.read_bytes() for name, path in files.items()} == before
        assert not leftovers(tmp_path)

    @pytest.mark.parametrize("args, stdin, stdout", [
        (["encrypt", "--key", "KEY", "DATA"], None, "/dev/null"),
        (["encrypt", "--key", "KEY", "/dev/stdin"], "DATA", "OUT"),
        (["decrypt", "--key", "PUB", "-"], "TEXT", "OUT"),
        (["pubkey", "--fingerprint", "PUB"], None, "OUT"),
        # -q: keygen writes nothing on standard output.
        (["keygen", "-q", "--bits", "1024", "--passphrase-file", "DATA", "NEW"], None, "DATA"),
    ])
    def test_standard_output_that_nothing_reads(self, keys, tmp_path, args, stdin, stdout):
        files = {"KEY": keys, "PUB": keys + ".pub", "DATA": str(tmp_path / "data"),
                 "TEXT": str(tmp_path / "text"), "OUT": str(tmp_path / "out"),
                 "NEW": str(tmp_path / "new")}
        (tmp_path / "data").write_bytes(b"seats: 3\n")
        (tmp_path / "text").write_bytes(ok("encrypt", "--key", keys, stdin=b"seats: 3").stdout)
        (tmp_path / "out").write_bytes(b"")
        with open(files.get(stdout, stdout), "r+b") as out:
            proc = cli(*[files.get(a, a) for a in args], stdout=out,
                       stdin=b"" if stdin is None else open(files[stdin], "rb").read())
        assert proc.returncode == 0, proc.stderr
        assert (tmp_path / "data").read_bytes() == b"seats: 3\n"
        written = (tmp_path / "out").read_bytes()
        assert (written == b"") == (stdout != "OUT")  # the result went where it was sent

    def test_unwritable_target_fails_before_reading(self, keys, tmp_path):
        err = refused("encrypt", "--key", keys, "-o", str(tmp_path / "no" / "out"),
                      stdin=b"x")
        assert "cannot write {}".format(tmp_path / "no" / "out") in err

    def test_dash_is_standard_output(self, keys):
        assert ok("pubkey", "-o", "-", keys).stdout == open(keys + ".pub", "rb").read()


class TestStandardStreams:
    @pytest.mark.parametrize("args, stdin", [
        (["encrypt"], b"data"), (["encrypt", "--lines"], b"a\nb\n"),
        (["decrypt"], None), (["pubkey"], b""), (["pubkey", "--fingerprint"], b""),
    ])
    def test_full_disk_on_standard_output(self, keys, args, stdin):
        text = ok("encrypt", "--key", keys, stdin=b"data").stdout
        key = keys + ".pub" if args[0] == "decrypt" else keys
        full_args = args + ([keys] if args[0] == "pubkey" else ["--key", key])
        with open("/dev/full", "wb") as full:
            proc = cli(*full_args, stdin=text if stdin is None else stdin, stdout=full)
        err = proc.stderr.decode()
        assert proc.returncode == 1 and "Traceback" not in err
        assert err == "corvenic: error: cannot write standard output: {}\n".format(
            os.strerror(28))

    @pytest.mark.parametrize("fd, args, message", [
        (1, ["pubkey", "KEY"], "standard output is closed"),
        (1, ["encrypt", "--key", "KEY"], "standard output is closed"),
        (0, ["encrypt", "--key", "KEY"], "standard input is closed"),
        (0, ["decrypt", "--key", "KEY.pub"], "standard input is closed"),
        (0, ["verify", "--key", "KEY.pub"], "standard input is closed"),
    ])
    def test_closed_stream(self, keys, fd, args, message):
        args = [a.replace("KEY", keys) for a in args]
        proc = cli(*args, stdin=None, preexec_fn=lambda: os.close(fd),
                   stdout=None if fd == 1 else subprocess.PIPE)
        # verify says it could not check (2), not that the text is not genuine
        assert proc.returncode == (cli_statuses.CANNOT_CHECK if args[0] == "verify" else 1)
        assert proc.stderr.decode() == "corvenic: error: {}\n".format(message)


@pytest.mark.parametrize("args", [["encrypt", "--lines"], ["encrypt", "--lines", "--jobs", "2"]])
def test_a_batch_waits_in_a_spool_file(keys, tmp_path, args):
    """A batch's output is held in a file in TMPDIR until its last line has
    passed, not in memory: a limit on file sizes that the spool meets (a
    pipe has none) fails the batch whole, with one line, nothing written to
    the pipe and nothing left in TMPDIR."""
    batch = b"".join(b"seat %d\n" % i for i in range(400))  # about 70 KB of texts
    proc = cli(*args, "--key", keys, stdin=batch, env={"TMPDIR": str(tmp_path)},
               preexec_fn=file_size_limit(1 << 15))
    assert (proc.returncode, proc.stdout) == (1, b"")
    assert without_cpu_note(proc.stderr.decode()) == (
        "corvenic: error: cannot hold the batch's output in {} until it is complete: {}\n"
        .format(tmp_path, os.strerror(errno.EFBIG)))
    assert os.listdir(str(tmp_path)) == []


class TestStandardErrorFails:
    """Standard error on a full disk: the run still does its work, and its
    result still reaches standard output."""

    def run(self, *args, stdin=b""):
        with open("/dev/full", "wb") as full:
            return subprocess.run([sys.executable, "-m", "corvenic", *args], input=stdin,
                                  stdout=subprocess.PIPE, stderr=full,
                                  start_new_session=True)

    def test_keygen_summary(self, tmp_path):
        path = tmp_path / "k"
        proc = self.run("keygen", "--bits", "1024", str(path))
        assert proc.returncode == 0
        assert RSA.import_key(path.read_bytes()).n == RSA.import_key(
            (tmp_path / "k.pub").read_bytes()).n

    @pytest.mark.parametrize("args", [["keygen", "--bits", "1024"], ["encrypt", "--key"]])
    def test_a_warning(self, keys, tmp_path, args):
        if args[0] == "keygen":  # weak: warned after the pair is made
            proc = self.run(*args, str(tmp_path / "k"))
            assert proc.returncode == 0 and (tmp_path / "k.pub").exists()
        else:  # longer than the peers take: warned before the text is written
            data = b"z" * 120
            proc = self.run(*args, keys, stdin=data)
            assert proc.returncode == 0
            assert ok("decrypt", "--key", keys + ".pub", stdin=proc.stdout).stdout == data


class TestStandardOutputTakesItAll:
    def test_a_non_blocking_pipe(self, keys):
        """A descriptor left non-blocking takes part of a write, or none for a
        while; every octet must still go out, in order."""
        batch = b"".join(b"line %d\n" % i for i in range(3000))

        def non_blocking():
            flags = fcntl.fcntl(1, fcntl.F_GETFL)
            fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        proc = subprocess.Popen([sys.executable, "-m", "corvenic", "encrypt", "--lines",
                                 "--key", keys], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=non_blocking)
        proc.stdin.write(batch)
        proc.stdin.close()
        # The pipe fills while nobody reads, and the command waits for room.
        read_end = proc.stdout.fileno()
        if not until(lambda: proc.poll() is not None or (
                unread(read_end) == pipe_size(read_end) and sleeping(proc.pid))):
            time.sleep(1)
        out = proc.stdout.read()
        err = proc.stderr.read()
        assert proc.wait() == 0, err
        assert len(out.splitlines()) == 3000
        back = ok("decrypt", "--lines", "--key", keys + ".pub", stdin=out).stdout
        assert back == batch


    def test_a_reader_that_stops_early(self, keys):
        """What a reader that closes early does not take ends the run by
        SIGPIPE, never a success with part of the batch."""
        batch = b"".join(b"line %d\n" % i for i in range(3000))
        proc = subprocess.Popen([sys.executable, "-m", "corvenic", "encrypt", "--lines",
                                 "--key", keys], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(batch)
        proc.stdin.close()
        assert len(proc.stdout.read(1000)) == 1000
        proc.stdout.close()
        assert proc.wait() == -signal.SIGPIPE  # ended as a filter ends
        assert b"Traceback" not in proc.stderr.read()


class TestBatchInputBound:
    @pytest.mark.parametrize("command", ["encrypt", "decrypt"])
    def test_endless_input_is_refused_on_its_first_line(self, keys, command):
        key = keys + ".pub" if command == "decrypt" else keys

        def limit_memory():
            # An unbounded read then fails fast instead of filling the machine.
            # AddressSanitizer reserves terabytes of address space up front, so
            # under it the timeout alone bounds the run.
            if not UNDER_ASAN:
                resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

        with open("/dev/zero", "rb") as zero:
            proc = subprocess.run([sys.executable, "-m", "corvenic", command, "--lines",
                                   "--key", key], stdin=zero, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True,
                                  preexec_fn=limit_memory, timeout=120)
        err = proc.stderr.decode()
        assert proc.returncode == 1 and not proc.stdout and ERROR.match(err), err
        assert err.startswith("corvenic: error: line 1: ") and "longer than" in err

    def test_out_of_memory_is_one_line(self, keys, monkeypatch, capsys):
        def no_memory(*args):
            raise MemoryError
        monkeypatch.setattr(cli_batch, "read_lines", no_memory)
        assert cli_module.main(["encrypt", "--lines", "--key", keys]) == 1
        captured = capsys.readouterr()
        assert not captured.out and ERROR.match(captured.err), captured.err
        assert "out of memory" in captured.err


class TestKeyFileSize:
    @pytest.mark.parametrize("option", ["--key", "--passphrase-file"])
    def test_larger_than_the_limit(self, keys, tmp_path, option):
        big = tmp_path / "big"
        big.write_bytes(b"-" * (files_reading.KEY_FILE_LIMIT + 1))
        key = str(big) if option == "--key" else keys
        args = ["encrypt", "--key", key] + ([option, str(big)] if option != "--key" else [])
        if option == "--passphrase-file":
            locked = tmp_path / "locked"
            secret = tmp_path / "secret"
            secret.write_bytes(b"pass\n")
            ok("keygen", "--bits", "1024", "--passphrase-file", str(secret), str(locked))
            args[2] = str(locked)
        err = refused(*args, stdin=b"x")
        assert "larger than {}".format(files_reading.KEY_FILE_LIMIT_TEXT) in err

    def test_at_the_limit_is_read(self, keys, tmp_path):
        """A key followed by blank lines up to the limit still reads."""
        key = open(keys, "rb").read()
        padded = tmp_path / "padded"
        padded.write_bytes(key + b"\n" * (files_reading.KEY_FILE_LIMIT - len(key)))
        text = ok("encrypt", "--key", str(padded), stdin=b"m").stdout
        assert ok("decrypt", "--key", keys + ".pub", stdin=text).stdout == b"m"

    def test_a_device_is_not_read_forever(self, tmp_path):
        err = refused("pubkey", "/dev/zero")
        assert "larger than" in err


def _identity(path):
    info = os.stat(str(path))
    return info.st_dev, info.st_ino


class TestOutputOverAnExistingFile:
    """-o over a file that is there changes its content only, as a careful
    editor saves: mode, owner, group and other links stay."""

    def test_mode_and_owner_stay(self, keys, tmp_path):
        target = tmp_path / "out"
        target.write_bytes(b"old\n")
        os.chmod(str(target), 0o640)
        if os.geteuid() == 0:  # root writes a file of nobody's: it stays nobody's
            os.chown(str(target), 65534, 65534)
        before = os.stat(str(target))
        proc = cli("pubkey", "-o", str(target), keys, preexec_fn=lambda: os.umask(0o022))
        assert proc.returncode == 0, proc.stderr
        after = os.stat(str(target))
        assert target.read_bytes() == open(keys + ".pub", "rb").read()
        assert mode(target) == 0o640
        assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
        assert not leftovers(tmp_path)

    def test_another_link_gets_the_new_content(self, keys, tmp_path):
        target, other = tmp_path / "out", tmp_path / "other-name"
        target.write_bytes(b"old content, longer than the new one will be\n" * 20)
        os.link(str(target), str(other))
        ok("pubkey", "-o", str(target), keys)
        assert other.read_bytes() == target.read_bytes() == open(keys + ".pub", "rb").read()
        assert _identity(target) == _identity(other)

    def test_a_read_only_file_is_refused_to_an_unprivileged_user(self, nobody):
        target = os.path.join(nobody.folder, "out")  # root's, in a folder nobody writes
        with open(target, "wb") as f:
            f.write(b"keep me\n")
        os.chmod(target, 0o644)
        proc = nobody.run("pubkey", "-o", "out", "issuer")
        assert proc.returncode == 1 and proc.stdout == b""
        assert proc.stderr.decode() == "corvenic: error: cannot write out: {}\n".format(
            os.strerror(13))
        assert open(target, "rb").read() == b"keep me\n"
        assert not leftovers(nobody.folder)

    def test_a_file_whose_owner_cannot_be_kept_is_written_in_place(self, nobody):
        """nobody may write root's group-writable file, but could not give a
        new file root as owner: the file itself is written, and stays root's."""
        target = os.path.join(nobody.folder, "out")
        with open(target, "wb") as f:
            f.write(b"old\n")
        os.chown(target, 0, 65534)
        os.chmod(target, 0o664)
        before = os.stat(target)
        proc = nobody.run("pubkey", "-o", "out", "issuer")
        assert proc.returncode == 0, proc.stderr
        after = os.stat(target)
        assert open(target, "rb").read() == open(os.path.join(nobody.folder, "issuer.pub"),
                                                 "rb").read()
        assert (after.st_uid, after.st_gid, after.st_ino) == \
            (before.st_uid, before.st_gid, before.st_ino)
        assert mode(target) == 0o664 and not leftovers(nobody.folder)


class TestOutputToADescriptor:
    """Names of descriptors are written on the descriptor itself, as the shell
    does: at its offset, with its flags, whatever is behind it. (Every
    spelling of standard output: test_cli_targets.)"""

    def test_standard_error_and_another_descriptor(self, keys, tmp_path):
        proc = cli("pubkey", "-o", "/dev/stderr", keys)
        assert proc.returncode == 0 and proc.stdout == b""
        assert proc.stderr == open(keys + ".pub", "rb").read()
        read_end, write_end = os.pipe()
        try:
            proc = subprocess.run([sys.executable, "-m", "corvenic", "pubkey", "-o",
                                   "/dev/fd/{}".format(write_end), keys],
                                  pass_fds=[write_end], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
            os.close(write_end)
            assert proc.returncode == 0 and proc.stdout == b"", proc.stderr
            assert os.read(read_end, 4096) == open(keys + ".pub", "rb").read()
        finally:
            os.close(read_end)

    def test_a_descriptor_that_is_not_open(self, keys):
        err = refused("pubkey", "-o", "/dev/fd/9", keys)
        assert err == "corvenic: error: cannot write /dev/fd/9: {}\n".format(os.strerror(9))


class TestOutputNames:
    @pytest.mark.parametrize("length", [229, 240, 255])
    def test_a_long_name(self, keys, tmp_path, length):
        """Every name the file system takes: the temporary name fits too."""
        target = tmp_path / ("n" * length)
        for round in range(2):  # new, then over the file
            ok("pubkey", "-o", str(target), keys)
            assert target.read_bytes() == open(keys + ".pub", "rb").read()
            assert os.listdir(str(tmp_path)) == [target.name]

    def test_a_name_too_long_for_the_file_system(self, keys, tmp_path):
        err = refused("pubkey", "-o", str(tmp_path / ("n" * 256)), keys)
        assert os.strerror(36) in err and os.listdir(str(tmp_path)) == []

    def test_keygen_with_the_longest_name(self, tmp_path):
        path = tmp_path / ("k" * 251)  # and PATH.pub has 255 characters
        ok("keygen", "--bits", "1024", str(path))
        ok("keygen", "--bits", "1024", "--force", str(path))
        assert public_n(path) == public_n(str(path) + ".pub")
        assert sorted(os.listdir(str(tmp_path))) == [path.name, path.name + ".pub"]

    @pytest.mark.parametrize("exists", [None, "file", "directory"])
    def test_a_trailing_slash_names_a_directory(self, keys, tmp_path, exists):
        target = tmp_path / "newfile"
        if exists == "file":
            target.write_bytes(b"keep me")
        elif exists == "directory":
            target.mkdir()
        before = sorted(os.listdir(str(tmp_path)))
        for args in (["pubkey", "-o", str(target) + "/", keys],
                     ["keygen", "--bits", "1024", "--force", str(target) + "/"]):
            err = refused(*args)
            assert os.strerror(20 if exists == "file" else 21) in err, err
            assert sorted(os.listdir(str(tmp_path))) == before
        if exists == "file":
            assert target.read_bytes() == b"keep me"


class TestKeygenThroughLinks:
    def test_force_writes_where_the_links_point(self, tmp_path):
        """As -o does, and as the shell's > would: the links stay links."""
        real = tmp_path / "real"
        real.mkdir()
        ok("keygen", "--bits", "1024", str(real / "k"))
        old = public_n(real / "k")
        for name in ("k", "k.pub"):
            os.symlink(str(real / name), str(tmp_path / name))
        ok("keygen", "--bits", "1024", "--force", str(tmp_path / "k"))
        for name in ("k", "k.pub"):
            assert os.path.islink(str(tmp_path / name))
        assert public_n(real / "k") == public_n(real / "k.pub") != old
        assert mode(real / "k") == 0o600
        assert not leftovers(tmp_path) and not leftovers(real)
