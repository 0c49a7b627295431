"""Threads, rebinding under load, repeated failed initialisation, a method that
reaches itself. (Other interpreters: test_module.py.)"""
import threading
import time

import pytest

from conftest import key_pair, run_python


def test_threads_share_keys_and_globals(Security):
    kp = key_pair(1024)
    errors = []
    done = []

    def worker(n):
        try:
            for i in range(8):
                data = "thread {} message {}".format(n, i).encode()
                text = Security.rsa_pri_encrypt(data, kp.private_pem)
                assert Security.rsa_pub_decrypt(text.encode(), kp.public_ssh) == data.decode()
                public, ssh = Security.generate_rsa_public(kp.key)
                assert ssh == kp.public_ssh and public.n == kp.key.n
                # Two threads generate while the others call: generating
                # under a contended GIL is slow with PyCryptodome 3.2x.
                if i == 0 and n < 2:
                    key, pem = Security.generate_rsa_private(1024)
                    assert key.n.bit_length() == 1024
            done.append(n)
        except BaseException as e:  # reported below, from the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and sorted(done) == list(range(6))


def test_rebinding_a_global_while_others_call(Security, restore_globals):
    import base64 as real_base64

    class Counting:
        """Stands in for base64, doing the same work, so both bindings are correct."""

        def __init__(self):
            self.calls = 0

        def b64encode(self, data):
            self.calls += 1
            return real_base64.b64encode(data)

        def b64decode(self, data):
            self.calls += 1
            return real_base64.b64decode(data)

    kp = key_pair(1024)
    proxy = Counting()
    stop = threading.Event()
    errors = []

    def rebinder():
        # Each binding stays while the callers run (sleep lets them have the GIL).
        while not stop.is_set():
            restore_globals["base64"] = proxy
            time.sleep(0.001)
            restore_globals["base64"] = real_base64
            time.sleep(0.001)
            restore_globals.pop("base64")  # builtins has none: NameError for a moment
            time.sleep(0)
            restore_globals["base64"] = real_base64

    def caller():
        try:
            for i in range(20):
                data = b"rebinding %d" % i
                try:
                    text = Security.rsa_pri_encrypt(data, kp.private_pem)
                    got = Security.rsa_pub_decrypt(text.encode(), kp.public_ssh)
                except NameError as e:
                    assert str(e) == "name 'base64' is not defined"
                    continue
                assert got == data.decode()
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=rebinder)
    callers = [threading.Thread(target=caller) for _ in range(3)]
    t.start()
    for c in callers:
        c.start()
    for c in callers:
        c.join()
    stop.set()
    t.join()
    assert errors == []
    assert proxy.calls > 0


def test_failed_initialisations_then_success():
    proc = run_python("""
        import gc, sys, tracemalloc
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "Crypto.PublicKey" or name.startswith("Crypto.PublicKey."):
                    raise ModuleNotFoundError("blocked", name=name)
        blocker = Block()
        sys.meta_path.insert(0, blocker)
        def attempt():
            try:
                import corvenic.security
            except ModuleNotFoundError:
                return "failed"
            return "imported"
        for _ in range(20):
            assert attempt() == "failed"
        gc.collect()
        tracemalloc.start()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            assert attempt() == "failed"
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - start
        tracemalloc.stop()
        sys.meta_path.remove(blocker)
        print(attempt(), growth < 64 * 1024, growth)
        import corvenic.security as s
        k, pem = s.Security.generate_rsa_private(1024)
        text = s.Security.rsa_pri_encrypt(b"after failures", pem)
        pub = s.Security.generate_rsa_public(k)[1]
        print(s.Security.rsa_pub_decrypt(text.encode(), pub))
    """)
    lines = proc.stdout.splitlines()
    assert lines[0].split()[:2] == ["imported", "True"], lines
    assert lines[1] == "after failures"


# What each loop calls through, and the thread it runs on: its stack is a
# large one, where what counts is that the depth is counted, not how much C
# stack a build's frames take (a sanitizer build's take several times more);
# and a small one (the least aarch64 allows is 128 KiB) under a recursion
# limit raised so high that the interpreter's count alone ends well past the
# end of that stack, so the calls must also watch the stack itself.
LARGE_STACK, SMALL_STACK = 256 << 20, 256 << 10
HIGH_LIMIT = 10 ** 6


@pytest.mark.parametrize("global_name, stand_in, call, thread", [
    ("RSA", "types.SimpleNamespace(generate=S.generate_rsa_private)",
     "S.generate_rsa_private(1024)", (LARGE_STACK, None)),
    ("RSA", "types.SimpleNamespace(generate=functools.partial(S.generate_rsa_private))",
     "S.generate_rsa_private(1024)", (LARGE_STACK, None)),
    ("RSA", "types.SimpleNamespace(generate=vars(S)['generate_rsa_private'].__func__)",
     "S().generate_rsa_private(length=1024)", (LARGE_STACK, None)),
    ("RSA", "types.SimpleNamespace(importKey=functools.partial(S.rsa_pri_encrypt, b'x'))",
     "S.rsa_pri_encrypt(b'x', b'key')", (LARGE_STACK, None)),
    ("base64", "types.SimpleNamespace(b64decode=functools.partial(S.rsa_pub_decrypt, "
               "pbk=b'key'))", "S.rsa_pub_decrypt(b'text', b'key')", (LARGE_STACK, None)),
    ("RSA", "types.SimpleNamespace(generate=S.generate_rsa_private)",
     "S.generate_rsa_private(1024)", (SMALL_STACK, HIGH_LIMIT)),
    ("base64", "types.SimpleNamespace(b64decode=functools.partial(S.rsa_pub_decrypt, "
               "pbk=b'key'))", "S.rsa_pub_decrypt(b'text', b'key')",
     (SMALL_STACK, HIGH_LIMIT)),
], ids=["self", "partial", "function", "codec partial", "keyword partial",
        "self, small stack", "keyword partial, small stack"])
def test_a_method_that_reaches_itself_is_a_recursion_error(global_name, stand_in, call,
                                                           thread):
    stack_size, limit = thread
    # No Python frame lies between the calls; the interpreter must not crash.
    proc = run_python("""
        import functools, sys, threading, types
        import corvenic.security as m
        S = m.Security
        saved = m.{g}
        m.{g} = {stand_in}
        def loop():
            try:
                {call}
            except RecursionError as e:
                print("RecursionError")
        {raise_limit}
        threading.stack_size({stack_size})
        t = threading.Thread(target=loop)
        t.start()
        t.join()
        m.{g} = saved
        key, pem = S.generate_rsa_private(1024)
        print(S.rsa_pub_decrypt(S.rsa_pri_encrypt(b"after", pem).encode(),
                                S.generate_rsa_public(key)[1]))
    """.format(g=global_name, stand_in=stand_in, call=call, stack_size=stack_size,
               raise_limit="" if limit is None else "sys.setrecursionlimit({})".format(limit)),
        check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["RecursionError", "after"]


@pytest.mark.parametrize("where", ["process", "child of a fork"])
def test_threads_one_after_another_each_stop_at_their_own_stack(where):
    # Calls remember the stack of the thread that called last. Threads of
    # other sizes come and go, with calls from the main thread between them,
    # and a new thread may take the place of one that ended: each must stop
    # at the end of its own stack (a small stack taken for a larger one is a
    # crash), in a child made by fork as well.
    proc = run_python("""
        import os, sys, threading, types
        import corvenic.security as m
        S = m.Security
        saved = m.RSA
        key, pem = S.generate_rsa_private(1024)
        sys.setrecursionlimit({limit})

        def loop(out):
            m.RSA = types.SimpleNamespace(generate=S.generate_rsa_private)
            try:
                S.generate_rsa_private(1024)
                out.append("no error")
            except RecursionError:
                out.append("RecursionError")
            finally:
                m.RSA = saved

        def threads_in_turn():
            out = []
            for size in {sizes}:
                threading.stack_size(size)
                t = threading.Thread(target=loop, args=(out,))
                t.start()
                t.join()
                out.append(S.generate_rsa_public(key)[0].n == key.n)
            return out

        if {fork}:
            threads_in_turn()
            pid = os.fork()
            if pid == 0:
                print(*threads_in_turn(), flush=True)
                os._exit(0)
            os.waitpid(pid, 0)
        else:
            print(*threads_in_turn())
    """.format(limit=HIGH_LIMIT, sizes=[8 << 20, SMALL_STACK, 8 << 20, SMALL_STACK, SMALL_STACK],
               fork=where != "process"), check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["RecursionError", "True"] * 5


# A thread that takes the place of one that ended, with another stack size.
# glibc keeping no stacks for reuse, an ended thread's stack is unmapped and
# the next one is mapped where it was, its thread pointer the same. The calls
# remember the stack of the thread that called last: a new thread must read
# its own, or a smaller stack is taken for the larger one and the loop runs
# past its end.
NO_STACK_CACHE = {"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"}
THREAD_IN_ITS_PLACE = """
    import ctypes, json, os, sys, threading, types
    import corvenic.security as m
    S = m.Security
    saved = m.RSA
    sys.setrecursionlimit({limit})
    libc = ctypes.CDLL(None)
    libc.pthread_self.restype = ctypes.c_void_p

    def loop(out, calls, hold):
        me = libc.pthread_self()
        if calls:
            m.RSA = types.SimpleNamespace(generate=S.generate_rsa_private)
            try:
                S.generate_rsa_private(1024)
                out.append((me, "no error"))
            except RecursionError:
                out.append((me, "RecursionError"))
            finally:
                m.RSA = saved
        if hold is not None:
            out.append((me, "holding"))
            hold.wait()

    def thread(size, calls, out, hold=None):
        threading.stack_size(size)
        t = threading.Thread(target=loop, args=(out, calls, hold))
        t.start()
        return t

    def placed_again(first, later):
        # Whether a thread that called ran where the first one had.
        return any(me == first[0][0] for me, _ in later)

    def ended():
        out, later = [], []
        thread(8 << 20, True, out).join()
        thread(256 << 10, False, later).join()  # no call: the entry stays as it was
        thread(2 << 20, True, later).join()
        return placed_again(out, later), [o for _, o in out + later]

    def forked():
        out, hold = [], threading.Event()
        held = thread(8 << 20, True, out, hold)
        while len(out) < 2:
            pass
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            later = []
            thread(256 << 10, False, later).join()
            thread(3 << 19, True, later).join()
            os.write(write, json.dumps([placed_again(out, later),
                                        [o for _, o in later]]).encode())
            os._exit(0)
        os.close(write)
        _, status = os.waitpid(pid, 0)
        said = os.read(read, 4096).decode()
        os.close(read)
        hold.set()
        held.join()
        if not said:
            return False, ["child ended by status %d" % status]
        reused, outcomes = json.loads(said)
        return reused, [o for _, o in out] + outcomes

    for _ in range(5):
        reused, outcomes = {attempt}()
        print(*outcomes, flush=True)
        if reused:
            print("placed again")
            break
"""


@pytest.mark.parametrize("attempt", ["ended", "forked"], ids=["thread ended", "child of a fork"])
def test_a_thread_in_the_place_of_an_ended_one_stops_at_its_own_stack(attempt):
    proc = run_python(THREAD_IN_ITS_PLACE.format(limit=HIGH_LIMIT, attempt=attempt),
                      env=NO_STACK_CACHE, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    for line in lines:
        assert line == "placed again" or set(line.split()) <= {"RecursionError", "holding"}, lines
    if lines[-1:] != ["placed again"]:
        pytest.skip("no new thread was placed where an ended one had been")
