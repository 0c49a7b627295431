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
import atexit
import builtins
import importlib
import os
import pickle
import re
import signal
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
# The modules RSA.importKey imports from each time it runs.
IMPORTED = {"Crypto.IO": "Crypto.IO", "the OpenSSH reader": "Crypto.PublicKey._openssh"}
ALARM_ROUNDS = 20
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


def refuse(*args, **kwargs):
    raise ValueError("refused by a patch in place")


def in_place_patch(kind):
    """Changes a function of the RSA module in place; returns its undoing."""
    if kind == "a helper's code":
        fn, attribute, value = RSA._import_keyDER, "__code__", refuse.__code__
    elif kind == "construct's defaults":
        fn, attribute, value = RSA.construct, "__defaults__", None
    elif kind == "a keyword default":
        kw = RSA.import_key.__kwdefaults__
        if not kw or "consistency_check" not in kw:  # PyCryptodome before 3.22
            return lambda: None
        saved = kw["consistency_check"]
        kw["consistency_check"] = object()
        return lambda: kw.__setitem__("consistency_check", saved)
    else:
        raise ValueError("no such patch: %r" % (kind,))
    saved = getattr(fn, attribute)
    setattr(fn, attribute, value)
    return lambda: setattr(fn, attribute, saved)


class TimedOut(Exception):
    pass


class Child:
    """The state of one example: the stand-in and patches it put in place."""

    def __init__(self, keys):
        self.keys = keys
        self.saved_hashlib = _MISSING
        self.undo_in_place = None
        self.saved_modules = None  # {name: what sys.modules held}
        self.imports_seen = None   # the names a wrapped __import__ was asked for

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

    def patch_in_place(self, kind):
        self.undo_in_place = in_place_patch(kind)
        return ("ok", "patched in place")

    def undo_patch_in_place(self):
        self.undo_in_place()
        self.undo_in_place = None
        return ("ok", "undone")

    def modules_game(self, kind):
        """sys.modules entries that importKey imports from made None or
        deleted, or builtins.__import__ wrapped."""
        self.saved_modules = {name: sys.modules.get(name, _MISSING)
                              for name in IMPORTED.values()}
        self.saved_modules["__import__"] = builtins.__import__
        if kind == "__import__ wrapped":
            seen, real = [], builtins.__import__

            def counting(name, *args, **kwargs):
                seen.append(name)
                return real(name, *args, **kwargs)
            builtins.__import__ = counting
            self.imports_seen = seen
            return ("ok", "wrapped")
        what, name = kind.split(": ")
        if what == "None":
            sys.modules[IMPORTED[name]] = None
        else:
            sys.modules.pop(IMPORTED[name], None)
        return ("ok", kind)

    def modules_put_back(self):
        # What the calls between did: the imports a wrapper saw, and whether
        # a deleted module was imported again.
        saved, self.saved_modules = self.saved_modules, None
        builtins.__import__ = saved.pop("__import__")
        seen, self.imports_seen = self.imports_seen, None
        imported_again = sorted(name for name, module in saved.items()
                                if sys.modules.get(name, _MISSING) not in (module, None, _MISSING))
        for name, module in saved.items():
            if module is _MISSING:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
        return ("ok", (None if seen is None else sorted(set(seen)), len(seen or ()),
                       imported_again))

    def alarms(self, call):
        """The call again and again, a signal handler raising at a point
        that moves on from round to round: every call that ends gives what
        it gives without alarms, and every alarm reaches the caller (or a
        destructor of the dependency's, which can only report it)."""
        # What a wrapped __import__ sees while alarms cut calls short depends
        # on where they come: those imports are not counted.
        seen = self.imports_seen if self.imports_seen is not None else []
        seen_before = len(seen)
        expected = self.call(call)
        fired = [0]

        def deadline(signum, frame):
            fired[0] += 1
            raise TimedOut()
        reported = [0]
        old_hook = getattr(sys, "unraisablehook", None)
        if old_hook is not None:
            sys.unraisablehook = lambda u: reported.__setitem__(0, reported[0] + 1)
        old = signal.signal(signal.SIGALRM, deadline)
        same = caught = timed_out = 0
        try:
            for round_ in range(ALARM_ROUNDS):
                try:
                    try:
                        signal.setitimer(signal.ITIMER_REAL, 0.00001 * (1 + round_))
                        result = self.call(call)
                    finally:
                        signal.setitimer(signal.ITIMER_REAL, 0)
                except TimedOut:
                    caught += 1
                    continue
                if result[:2] == ("raised", "__main__.TimedOut"):
                    timed_out += 1
                elif result == expected:
                    same += 1
        finally:
            signal.signal(signal.SIGALRM, old)
            if old_hook is not None:
                sys.unraisablehook = old_hook
            del seen[seen_before:]
        # Where unraisable exceptions only go to standard error (before 3.8),
        # what the dependency's destructors met cannot be counted.
        lost = None if old_hook is None else fired[0] - caught - timed_out - reported[0]
        return ("alarms", expected, same + timed_out + caught == ALARM_ROUNDS,
                None if lost is None else lost == 0)

    def reload(self, name):
        # After a sys.modules game the module may not be found: that too is
        # an answer to compare.
        return canonical(lambda: importlib.reload(importlib.import_module(name)) and "reloaded")

    def exit_functions(self, kind, call):
        if kind == "an exit function issues":
            atexit.register(lambda: self.call(call))
            kind = "run"
        if kind == "run":
            atexit._run_exitfuncs()
        else:
            atexit._clear()
        return ("ok", kind)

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
        if op == "patch in place":
            return self.patch_in_place(step[1])
        if op == "undo in place":
            return self.undo_patch_in_place()
        if op == "modules":
            return self.modules_game(step[1])
        if op == "modules put back":
            return self.modules_put_back()
        if op == "alarms":
            return self.alarms(step[1])
        if op == "reload":
            return self.reload(step[1])
        if op == "exit functions":
            return self.exit_functions(step[1], step[2])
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
        if step[0] == "fork":
            # The example goes on in a child of this process, which waits
            # for it and ends as it ends.
            pid = os.fork()
            if pid != 0:
                _, status = os.waitpid(pid, 0)
                if os.WIFSIGNALED(status):
                    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
                    os.kill(os.getpid(), os.WTERMSIG(status))
                os._exit(os.WEXITSTATUS(status))
            answer(("ok", "forked"))
            continue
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
