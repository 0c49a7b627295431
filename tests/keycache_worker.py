"""The worker of the kept-keys differential test (test_keycache_differential.py).

Run as a script by the test, once with keeping on and once with
CORVENIC_KEY_CACHE=0. It reads steps from standard input and answers each on
its standard output, as length-prefixed pickles; anything else the process
prints goes to standard error.

Some of a process's state lasts for its life (what the module captured at its
first import, what a stand-in left behind), so no example may inherit what an
earlier one did there. This process imports everything once and then
never calls the codec itself: each "reset" step forks a child that works the
example's steps on a process in which nothing was ever kept, and exits at the
next reset. A child that dies is answered for: ("crashed", how) for the step
it was given and for every step until the next reset.

An answer is canonical, so that the two workers' answers compare equal
exactly when the calls behaved the same: ("ok", repr(value)), or ("raised",
module.qualname of the exception's type, str(exception)) with object
addresses blotted out (they differ between any two processes).
"""
import os
import pickle
import re
import struct
import sys
import threading
import types

import hashlib  # the real one, so that a stand-in can be removed again

from Crypto.PublicKey import RSA

import corvenic
from corvenic.security import Security

PROTOCOL_IN = 0
PROTOCOL_OUT = os.dup(1)
os.dup2(2, 1)  # stray prints must not mix with the answers

REAL = {name: getattr(RSA, name) for name in ("construct", "_import_keyDER")}
ADDRESS = re.compile(r"0x[0-9a-fA-F]{4,}")
EXIT_RESET, EXIT_QUIT = 10, 11
BURST_TIMEOUT = 60


# --------------------------------------------------------------- framing

def read_exactly(n):
    chunks = []
    while n:
        chunk = os.read(PROTOCOL_IN, n)
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def receive():
    head = read_exactly(4)
    if head is None:
        return None
    body = read_exactly(struct.unpack(">I", head)[0])
    return None if body is None else pickle.loads(body)


def answer(value):
    body = pickle.dumps(value, protocol=2)
    data = struct.pack(">I", len(body)) + body
    while data:
        data = data[os.write(PROTOCOL_OUT, data):]


def canonical(f):
    try:
        value = f()
    except Exception as e:  # noqa: BLE001 - every exception is an answer
        kind = type(e)
        return ("raised", "%s.%s" % (kind.__module__, kind.__qualname__),
                ADDRESS.sub("0x?", str(e)))
    return ("ok", ADDRESS.sub("0x?", repr(value)))


# --------------------------------------------------------- the key texts

class Keys:
    def __init__(self, table):
        # table: {"components": [(n, e, d, p, q, u), ...],
        #         "texts": {(key index or "junk", rendering): bytes}}
        self.components = table["components"]
        self.texts = table["texts"]

    def text(self, key_id):
        return self.texts[tuple(key_id)]


# ------------------------------------------------------------ stand-ins

def digest_stand_in(digest):
    class Hash:
        def __init__(self, *args, **kwargs):
            pass

        def digest(self):
            return digest
    return Hash


def raising_blake2b(*args, **kwargs):
    raise RuntimeError("stand-in hashlib: blake2b refuses")


def hashlib_stand_in(kind):
    """What sys.modules["hashlib"] is made to hold, by name."""
    if kind == "None":
        return None
    module = types.ModuleType("hashlib")
    if kind == "no blake2b":
        pass
    elif kind == "honest":
        module.blake2b = hashlib.blake2b
    elif kind == "raises":
        module.blake2b = raising_blake2b
    elif kind == "short digest":
        module.blake2b = digest_stand_in(b"\0" * 16)
    elif kind == "str digest":
        module.blake2b = digest_stand_in("\0" * 32)
    elif kind == "colliding digest":
        module.blake2b = digest_stand_in(b"\0" * 32)
    else:
        raise ValueError("no such stand-in: %r" % (kind,))
    return module


_MISSING = object()


class Child:
    """The state of one example: the stand-in and patches it put in place."""

    def __init__(self, keys):
        self.keys = keys
        self.saved_hashlib = _MISSING

    # The codec calls.
    def call(self, step):
        if step[0] == "issue":
            _, key_id, data = step
            prk = self.keys.text(key_id)
            return canonical(lambda: Security.rsa_pri_encrypt(data, prk))
        _, text, key_id = step
        pbk = self.keys.text(key_id)
        return canonical(lambda: Security.rsa_pub_decrypt(text, pbk))

    def burst(self, calls):
        # All threads start together, so that misses, hits and the giving
        # back of key objects overlap.
        results = [("hung",)] * len(calls)
        barrier = threading.Barrier(len(calls))

        def work(index):
            try:
                barrier.wait(BURST_TIMEOUT)
            except threading.BrokenBarrierError:
                pass
            results[index] = self.call(calls[index])

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(calls))]
        for t in threads:
            t.daemon = True
            t.start()
        for t in threads:
            t.join(BURST_TIMEOUT)
        return ("burst", tuple(results))

    # What a program or a test around the codec may do.
    def install_hashlib(self, kind):
        if self.saved_hashlib is _MISSING:
            self.saved_hashlib = sys.modules.get("hashlib", _MISSING)
        sys.modules["hashlib"] = hashlib_stand_in(kind)
        return ("ok", "installed")

    def remove_hashlib(self):
        if self.saved_hashlib is not _MISSING:
            sys.modules["hashlib"] = self.saved_hashlib
        else:
            sys.modules.pop("hashlib", None)
        self.saved_hashlib = _MISSING
        return ("ok", "removed")

    def patch(self, where, src, dst):
        """RSA.<where> gives key dst wherever it would give key src (its
        private or public half, as the real result is)."""
        real, real_construct = REAL[where], REAL["construct"]
        src_n = self.keys.components[src][0]
        other = self.keys.components[dst]
        if where == "construct":
            def construct(rsa_components, *args, **kwargs):
                if int(rsa_components[0]) == src_n:
                    rsa_components = other[:len(rsa_components)]
                return real_construct(rsa_components, *args, **kwargs)
            RSA.construct = construct
        else:
            def import_key_der(*args, **kwargs):
                key = real(*args, **kwargs)
                if key.n == src_n:
                    key = real_construct(other if key.has_private() else other[:2])
                return key
            RSA._import_keyDER = import_key_der
        return ("ok", "patched")

    def unpatch(self):
        for name, value in REAL.items():
            setattr(RSA, name, value)
        return ("ok", "undone")

    def step(self, step):
        op = step[0]
        if op in ("issue", "read"):
            return self.call(step)
        if op == "burst":
            return self.burst(step[1])
        if op == "clear":
            return canonical(corvenic.clear_key_cache)
        if op == "install hashlib":
            return self.install_hashlib(step[1])
        if op == "remove hashlib":
            return self.remove_hashlib()
        if op == "patch":
            return self.patch(*step[1:])
        if op == "unpatch":
            return self.unpatch()
        if op == "info":  # for the test's own checks; never compared
            return ("info", tuple(corvenic.key_cache_info()))
        raise ValueError("no such step: %r" % (op,))


def child_main(keys):
    corvenic.clear_key_cache()
    answer(("ok", "reset"))
    child = Child(keys)
    while True:
        step = receive()
        if step is None or step[0] == "quit":
            os._exit(EXIT_QUIT)
        if step[0] == "reset":
            os._exit(EXIT_RESET)
        try:
            result = child.step(step)
        except Exception as e:  # noqa: BLE001 - a fault of this worker, not of the codec
            result = ("worker error", repr(e))
        answer(result)


def how_it_ended(status):
    if os.WIFSIGNALED(status):
        return "killed by signal %d" % os.WTERMSIG(status)
    return "exit status %d" % os.WEXITSTATUS(status)


def main():
    init = receive()
    keys = Keys(init[1])
    answer(("ready", tuple(corvenic.key_cache_info())))
    dead = None  # how the last child ended, while it is answered for
    step = receive()
    while step is not None and step[0] != "quit":
        if step[0] != "reset":
            answer(("crashed", dead) if dead else ("worker error", "no reset first"))
            step = receive()
            continue
        dead = None
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            try:
                child_main(keys)
            finally:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == EXIT_RESET:
            step = ("reset",)
        elif os.WIFEXITED(status) and os.WEXITSTATUS(status) == EXIT_QUIT:
            break
        else:
            dead = how_it_ended(status)
            answer(("crashed", dead))
            step = receive()


if __name__ == "__main__":
    main()
