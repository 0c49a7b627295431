"""Many runs of the corvenic command, each a process of its own, forked from
one interpreter that has already imported the command and PyCryptodome:
what `python -m corvenic ARGS` does, without an interpreter's start (and its
imports) for every run. For tests that compare what the command gives with
something else, run after run; the command's own start is the business of
the tests that run it as a user does (cli_helpers.cli).

    with Commands() as commands:
        proc = commands.run("encrypt", "--key", path, stdin=b"data")
        proc.returncode, proc.stdout, proc.stderr

Each run starts as cli_helpers.cli starts one: a session of its own, its
standard input, output and error pipes, the environment of this process
with `env` over it.
"""
import os
import pickle
import selectors
import subprocess
import sys

HERE = os.path.abspath(__file__)


class Commands:
    def __init__(self):
        self.server = subprocess.Popen([sys.executable, HERE], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE)

    def run(self, *args, stdin=b"", env=None):
        pickle.dump((list(args), stdin, env or {}), self.server.stdin)
        self.server.stdin.flush()
        try:
            returncode, stdout, stderr = pickle.load(self.server.stdout)
        except EOFError:
            raise AssertionError("the command server ended ({})".format(self.server.wait()))
        return subprocess.CompletedProcess(["corvenic"] + list(args), returncode, stdout,
                                           stderr)

    def close(self):
        self.server.stdin.close()
        self.server.stdout.close()
        self.server.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _child(args, env, fds):
    """In the forked process: the command, as python -m corvenic runs it."""
    import runpy

    stdin, stdout, stderr = fds
    os.setsid()
    for fd, target in ((stdin, 0), (stdout, 1), (stderr, 2)):
        os.dup2(fd, target)
        os.close(fd)
    os.environ.update(env)
    code = 0
    try:
        sys.argv = ["corvenic"] + args
        runpy.run_module("corvenic", run_name="__main__", alter_sys=True)
    except SystemExit as e:
        if e.code is None:
            code = 0
        elif isinstance(e.code, int):
            code = e.code
        else:
            sys.stderr.write("{}\n".format(e.code))
            code = 1
    except BaseException:
        import traceback
        traceback.print_exc()
        code = 1
    # What the interpreter does as it ends: its exit functions, its threads.
    import atexit
    import threading
    atexit._run_exitfuncs()
    threading._shutdown()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            code = code or 120
    os._exit(code)


def _one(args, stdin, env):
    pipes = [os.pipe() for _ in range(3)]
    pid = os.fork()
    if pid == 0:
        try:
            for i, (r, w) in enumerate(pipes):
                os.close(w if i == 0 else r)
            _child(args, env, [pipes[0][0], pipes[1][1], pipes[2][1]])
        finally:
            os._exit(127)
    os.close(pipes[0][0])
    os.close(pipes[1][1])
    os.close(pipes[2][1])
    # The child's input written while its output is read, as communicate() does.
    out = {pipes[1][0]: [], pipes[2][0]: []}
    pending = memoryview(stdin)
    with selectors.DefaultSelector() as selector:
        if pending:
            selector.register(pipes[0][1], selectors.EVENT_WRITE)
        else:
            os.close(pipes[0][1])
        for fd in out:
            selector.register(fd, selectors.EVENT_READ)
        while selector.get_map():
            for key, _ in selector.select():
                fd = key.fd
                if fd == pipes[0][1]:
                    try:
                        pending = pending[os.write(fd, pending[:65536]):]
                    except BrokenPipeError:
                        pending = pending[:0]
                    if not pending:
                        selector.unregister(fd)
                        os.close(fd)
                    continue
                chunk = os.read(fd, 65536)
                if chunk:
                    out[fd].append(chunk)
                else:
                    selector.unregister(fd)
                    os.close(fd)
    _, status = os.waitpid(pid, 0)
    code = -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    return code, b"".join(out[pipes[1][0]]), b"".join(out[pipes[2][0]])


def serve():
    # The path python -m gives (the current directory first), and what every
    # run would import first: the command and PyCryptodome.
    sys.path[0] = os.getcwd()
    import corvenic.cli  # noqa: F401
    import Crypto.PublicKey.RSA  # noqa: F401

    # (The standard streams' objects are the runs' too: these leave nothing
    # in their buffers.)
    requests = sys.stdin.buffer
    answers = sys.stdout.buffer
    while True:
        try:
            args, stdin, env = pickle.load(requests)
        except EOFError:
            return
        pickle.dump(_one(args, stdin, env), answers)
        answers.flush()


if __name__ == "__main__":
    serve()
