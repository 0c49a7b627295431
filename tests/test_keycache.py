"""Kept key imports: the codec reuses what RSA.importKey returned for the same
key text, and nothing but time tells the difference. And the check of every
private-key result against the public-key operation."""
import base64
import gc
import os
import signal
import sys
import textwrap
import threading
import tracemalloc
import types
import warnings
import weakref

import pytest
from Crypto.PublicKey import RSA

import corvenic
import corvenic.security
import reference
from conftest import DEPENDENCY_SIGNAL_SAFE, UNDER_ASAN, key_pair, run_python

DATA = b"licence: 10 seats"
CAPACITY = corvenic.key_cache_info().capacity


@pytest.fixture(autouse=True)
def empty_cache():
    corvenic.clear_key_cache()
    yield
    corvenic.clear_key_cache()


class Imports:
    """Counts the calls of the dependency's RSA.importKey, as a profiler sees
    them (so nothing is patched and the module's own identity checks hold)."""

    def __init__(self):
        self.count = 0
        self._code = RSA.importKey.__code__

    def _profile(self, frame, event, arg):
        if event == "call" and frame.f_code is self._code:
            self.count += 1

    def __enter__(self):
        sys.setprofile(self._profile)
        return self

    def __exit__(self, *exc):
        sys.setprofile(None)


def calls_of_import(f, times=3):
    with Imports() as imports:
        for _ in range(times):
            f()
    return imports.count


def kept():
    return corvenic.key_cache_info().keys


def test_same_texts_as_importing_each_time_with_keys_alternating(Security):
    pairs = [key_pair(1024, 0), key_pair(1024, 1), key_pair(2048)]
    expected = {id(kp): reference.encrypt(DATA, kp.private_pem) for kp in pairs}
    for round_ in range(3):
        for kp in pairs:
            text = Security.rsa_pri_encrypt(DATA, kp.private_pem)
            assert text == expected[id(kp)]
            public = kp.public_ssh if round_ % 2 == 0 else kp.public_pem
            assert Security.rsa_pub_decrypt(text.encode(), public) == DATA.decode()
    assert kept() == min(CAPACITY, 3 * len(pairs))  # three key texts a pair


def test_a_kept_key_skips_only_the_import(Security, kp1024):
    text = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, kp1024.private_pem)) == 0
    # An equal key text in another bytes object is the same key.
    copy = bytes(bytearray(kp1024.private_pem))
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, copy)) == 0
    Security.rsa_pub_decrypt(text.encode(), kp1024.public_ssh)
    assert calls_of_import(lambda: Security.rsa_pub_decrypt(text.encode(),
                                                            kp1024.public_ssh)) == 0


class BytesSubclass(bytes):
    pass


def counting(calls, f):
    def wrapper(*args):
        calls.append(args)
        return f(*args)
    return wrapper


@pytest.mark.parametrize("replace", ["RSA global", "RSA.importKey", "bytes subclass",
                                     "RSA global, real importKey"])
def test_what_keeping_never_applies_to(Security, kp1024, restore_globals, monkeypatch,
                                       replace):
    calls = []
    prk = kp1024.private_pem
    expected = Security.rsa_pri_encrypt(DATA, prk)  # kept, for the real RSA
    if replace == "RSA global":
        restore_globals["RSA"] = types.SimpleNamespace(
            importKey=counting(calls, RSA.importKey))
    elif replace == "RSA.importKey":
        monkeypatch.setattr(RSA, "importKey", counting(calls, RSA.importKey))
    else:
        if replace == "bytes subclass":
            prk = BytesSubclass(prk)
        else:  # another object holding the very importKey the module uses
            restore_globals["RSA"] = types.SimpleNamespace(importKey=RSA.importKey)
        assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, prk), 4) == 4
        return
    for _ in range(4):
        assert Security.rsa_pri_encrypt(DATA, prk) == expected
    assert len(calls) == 4


@pytest.mark.parametrize("method", ["rsa_pri_encrypt", "rsa_pub_decrypt"])
def test_a_bad_key_text_fails_on_every_call(Security, method):
    def fail():
        with pytest.raises(ValueError):
            getattr(Security, method)(b"AAAA" * 86, b"not a key")

    assert calls_of_import(fail, 3) == 3
    assert kept() == 0


def test_what_a_stand_in_imported_is_never_served_later(Security, kp1024, restore_globals,
                                                        monkeypatch):
    other = key_pair(1024, 1)
    wrong = RSA.importKey(other.private_pem)
    expected = reference.encrypt(DATA, kp1024.private_pem)
    # Through a patched importKey, and through a stand-in RSA, the key text of
    # kp1024 gives another key; once they are gone, it gives its own again.
    monkeypatch.setattr(RSA, "importKey", lambda text: wrong)
    assert Security.rsa_pri_encrypt(DATA, kp1024.private_pem) != expected
    monkeypatch.undo()
    restore_globals["RSA"] = types.SimpleNamespace(importKey=lambda text: wrong)
    assert Security.rsa_pri_encrypt(DATA, kp1024.private_pem) != expected
    restore_globals["RSA"] = RSA
    assert Security.rsa_pri_encrypt(DATA, kp1024.private_pem) == expected


@pytest.mark.parametrize("method", ["rsa_pri_encrypt", "rsa_pub_decrypt"])
def test_what_a_patched_helper_returns_is_used_but_never_kept(Security, kp1024, monkeypatch,
                                                              method):
    # While a function that importKey calls inside the dependency is patched
    # to give another key, the texts are that key's; once the patch is gone,
    # the key text gives its own key again.
    other = key_pair(1024, 1)
    text = Security.rsa_pri_encrypt(DATA, kp1024.private_pem).encode()
    if method == "rsa_pri_encrypt":
        own, wrong = kp1024.private_pem, other.private_pem
        call = lambda: Security.rsa_pri_encrypt(DATA, own)  # noqa: E731
    else:
        own, wrong = kp1024.public_pem, other.public_pem
        call = lambda: Security.rsa_pub_decrypt(text, own)  # noqa: E731
    expected = call()
    corvenic.clear_key_cache()
    other_key = RSA.importKey(wrong)
    monkeypatch.setattr(RSA, "_import_keyDER", lambda *args, **kwargs: other_key)
    try:
        patched = call()
    except ValueError:  # another public key reads no block from the text
        patched = None
    assert patched != expected
    monkeypatch.undo()
    assert call() == expected
    assert kept() == 1


def test_more_keys_than_the_bound(Security):
    pairs = [key_pair(1024, 10 + slot) for slot in range(CAPACITY + 3)]
    expected = [reference.encrypt(DATA, kp.private_pem) for kp in pairs]
    for _ in range(2):
        for kp, text in zip(pairs, expected):
            assert Security.rsa_pri_encrypt(DATA, kp.private_pem) == text
            assert kept() <= CAPACITY
    assert kept() == CAPACITY
    # The least recently used went first: the newest are kept, the oldest not.
    newest, oldest = pairs[-1], pairs[0]
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, newest.private_pem)) == 0
    assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, oldest.private_pem), 1) == 1


def test_an_evicted_or_dropped_key_is_released(Security, restore_globals):
    # The key objects are seen through a PKCS1_OAEP that notes what it is given;
    # RSA stays the real one, so keeping applies.
    seen = []
    real_new = restore_globals["PKCS1_OAEP"].new
    restore_globals["PKCS1_OAEP"] = types.SimpleNamespace(
        new=lambda key: seen.append(weakref.ref(key)) or real_new(key))
    first = key_pair(1024, 20)
    Security.rsa_pri_encrypt(DATA, first.private_pem)
    assert seen[-1]() is not None
    others = [key_pair(1024, 10 + slot) for slot in range(CAPACITY)]
    for kp in others:
        Security.rsa_pri_encrypt(DATA, kp.private_pem)
    gc.collect()  # a cipher object and its key can sit in a cycle until then
    assert seen[0]() is None  # evicted
    assert seen[-1]() is not None
    corvenic.clear_key_cache()
    assert kept() == 0
    gc.collect()
    assert all(ref() is None for ref in seen)


def test_threads_with_shared_and_distinct_keys(Security):
    pairs = [key_pair(1024, slot) for slot in range(CAPACITY + 2)]
    expected = [reference.encrypt(DATA, kp.private_pem) for kp in pairs]
    errors = []

    def work(index):
        try:
            # As many rounds as keys take each odd thread once round them all.
            # Each miss is an import, whose primality tests hand the GIL over
            # at each of the dependency's arithmetic calls: with PyCryptodome
            # 3.2x, thirty rounds took a minute.
            for round_ in range(len(pairs)):
                # Even threads share key 0; odd ones walk all keys, so misses,
                # hits and evictions race with each other.
                i = 0 if index % 2 == 0 else (index + round_) % len(pairs)
                text = Security.rsa_pri_encrypt(DATA, pairs[i].private_pem)
                if text != expected[i]:
                    errors.append((index, i, "text"))
                if Security.rsa_pub_decrypt(text.encode(), pairs[i].public_ssh) != DATA.decode():
                    errors.append((index, i, "read"))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append((index, repr(e)))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert kept() <= CAPACITY


def in_child(f):
    """Runs f() in a child made by fork, with an alarm in case it hangs; its
    result as a str, or "hung"."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        # Forking while other threads run is what these tests are about;
        # 3.12 and later warn of it.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            signal.alarm(10)
            os.write(write, str(f()).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as r:
        report = r.read().decode()
    _, status = os.waitpid(pid, 0)
    return report if status == 0 else "hung"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_after_fork_the_child_imports_afresh_and_gives_the_same_texts(Security, kp1024):
    text = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    Security.rsa_pub_decrypt(text.encode(), kp1024.public_ssh)
    assert kept() == 2

    def child():
        inherited = kept()  # what a child sees is already let go
        with Imports() as imports:
            for _ in range(3):
                mine = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
                back = Security.rsa_pub_decrypt(mine.encode(), kp1024.public_ssh)
        return (inherited, mine == text, back == DATA.decode(), imports.count, kept())

    assert in_child(child) == str((0, True, True, 2, 2))
    assert kept() == 2  # the parent keeps its own


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# The sanitizer's own allocator (GCC 12's runtime) is not locked across fork:
# a child forked while another thread frees (the dependency's ctypes calls
# run without the GIL) can wait for that lock for ever, in free().
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's allocator is not fork-safe here")
def test_fork_while_other_threads_use_a_kept_key(Security):
    # A thread inside the dependency's private-key operation holds the key's
    # lock; a child that used the inherited key would wait for it forever.
    kp = key_pair(2048)
    text = Security.rsa_pri_encrypt(DATA, kp.private_pem)
    stop = threading.Event()

    def issue():
        while not stop.is_set():
            Security.rsa_pri_encrypt(DATA, kp.private_pem)

    threads = [threading.Thread(target=issue) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        reports = [in_child(lambda: Security.rsa_pri_encrypt(DATA, kp.private_pem) == text)
                   for _ in range(40)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert reports == ["True"] * 40


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_fork_inside_a_call_never_meets_a_key_another_thread_holds(Security, kp1024,
                                                                     restore_globals):
    # A stand-in PKCS1_OAEP models the lock PyCryptodome keeps on each key: a
    # call holds the lock of its key object while it runs. One thread is inside
    # a call with the kept key, holding its lock; the main thread forks inside
    # its own call with the same key text. In the child, the key of that call
    # must be one no other thread of the parent held.
    Security.rsa_pri_encrypt(DATA, kp1024.private_pem)  # kept
    locks = {}
    inside, finish = threading.Event(), threading.Event()
    reports = []
    real_new = restore_globals["PKCS1_OAEP"].new

    def new(key):
        lock = locks.setdefault(id(key), (key, threading.Lock()))[1]
        if threading.current_thread() is worker:
            with lock:
                inside.set()
                finish.wait(30)
        else:
            reports.append(in_child(lambda: lock.acquire(timeout=3)))
        return real_new(key)

    restore_globals["PKCS1_OAEP"] = types.SimpleNamespace(new=new)
    worker = threading.Thread(target=Security.rsa_pri_encrypt,
                              args=(DATA, kp1024.private_pem))
    worker.start()
    try:
        assert inside.wait(30)
        text = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    finally:
        finish.set()
        worker.join()
    assert reports == ["True"]
    assert text == reference.encrypt(DATA, kp1024.private_pem)
    assert len(locks) == 2  # the threads' calls had a key object each


@pytest.mark.parametrize("value, enabled", [("0", False), ("off", False), ("FALSE", False),
                                            ("no", False), ("1", True), ("", True)])
def test_keeping_turned_off_at_import(value, enabled):
    proc = run_python("""
        import sys
        from Crypto.PublicKey import RSA
        import corvenic
        from corvenic.security import Security
        key = %r
        calls = []
        code = RSA.importKey.__code__
        sys.setprofile(lambda f, e, a: calls.append(1) if e == "call" and f.f_code is code else None)
        for _ in range(3):
            Security.rsa_pri_encrypt(b"x", key)
        sys.setprofile(None)
        info = corvenic.key_cache_info()
        print(len(calls), info.keys, info.enabled)
    """ % key_pair(1024).private_pem, env={"CORVENIC_KEY_CACHE": value})
    assert proc.stdout.split() == (["1", "1", "True"] if enabled else ["3", "0", "False"])


def test_kept_keys_are_released_when_the_interpreter_exits():
    proc = run_python("""
        import os, types, weakref
        from Crypto.PublicKey import RSA
        import corvenic.security as m
        real_new = m.PKCS1_OAEP.new
        refs = []
        def note(key):
            refs.append(weakref.ref(key, lambda r: os.write(1, b"released\\n")))
            return real_new(key)
        m.PKCS1_OAEP = types.SimpleNamespace(new=note)
        m.Security.rsa_pri_encrypt(b"x", %r)
        print("kept", refs[0]() is not None, flush=True)
    """ % key_pair(1024).private_pem)
    assert proc.stdout.split() == ["kept", "True", "released"]


def test_clear_key_cache_after_the_module_left_sys_modules(Security, kp1024):
    Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    saved = sys.modules.pop("corvenic.security")
    try:
        corvenic.clear_key_cache()
    finally:
        sys.modules["corvenic.security"] = saved
    assert kept() == 0


def test_clear_key_cache_does_not_import_the_module():
    proc = run_python("""
        import sys, corvenic
        corvenic.clear_key_cache()
        print("corvenic.security" in sys.modules, "Crypto" in sys.modules)
    """)
    assert proc.stdout.split() == ["False", "False"]


def test_a_failed_initialisation_starts_keeping_afresh():
    # The first import fails after RSA was imported (staticmethod refuses):
    # what the cache took of RSA goes with the dropped module. The next import
    # initialises again, and keeping works from nothing.
    proc = run_python("""
        import builtins, sys
        import base64, Crypto.Cipher.PKCS1_OAEP, Crypto.Util.number, corvenic
        from Crypto.PublicKey import RSA
        held = [sys.getrefcount(o) for o in (RSA, RSA.importKey, RSA.RsaKey)]
        real = builtins.staticmethod
        def refuse(f):
            raise RuntimeError("no")
        builtins.staticmethod = refuse
        try:
            import corvenic.security
        except RuntimeError:
            print("failed")
        builtins.staticmethod = real
        import gc; gc.collect()
        print(held == [sys.getrefcount(o) for o in (RSA, RSA.importKey, RSA.RsaKey)])
        sys.modules.pop("corvenic.security", None)
        from corvenic.security import Security
        print(corvenic.key_cache_info().keys)
        Security.rsa_pri_encrypt(b"x", %r)
        print(corvenic.key_cache_info().keys)
    """ % key_pair(1024).private_pem)
    assert proc.stdout.split() == ["failed", "True", "0", "1"]


TEXT_LIMIT = type(corvenic.security.Security.rsa_pri_encrypt)._kept_keys()[3]


@pytest.mark.parametrize("comment, is_kept", [
    (0, True), ("at the limit", True), ("one octet over", False), (10 << 20, False)])
def test_texts_up_to_the_limit_are_kept(Security, kp1024, comment, is_kept):
    # OpenSSH lines take a comment of any length: a kept text is a copy, so
    # only texts up to the limit are kept; longer ones are read every time.
    base = kp1024.public_ssh + b" "
    lengths = {"at the limit": TEXT_LIMIT, "one octet over": TEXT_LIMIT + 1}
    length = lengths[comment] if comment in lengths else len(base) + comment
    text = base + b"c" * (length - len(base))
    for _ in range(2):
        with pytest.raises(ValueError, match="Invalid cipher_text"):
            Security.rsa_pub_decrypt(b"AAAA", text)
    assert kept() == (1 if is_kept else 0)
    # The caller's text is not held: the copy is the cache's own.
    references = sys.getrefcount(text)
    with pytest.raises(ValueError, match="Invalid cipher_text"):
        Security.rsa_pub_decrypt(b"AAAA", text)
    assert sys.getrefcount(text) == references


# When a harness runs the exit functions: between two calls, or during a call,
# while it imports its key text.
HARNESS_RUNS_EXIT_FUNCTIONS = {
    "between calls": ("", "atexit._run_exitfuncs()"),
    "while a call imports its text": ("""
        def during_import(frame, event, arg):
            if event == "call" and frame.f_code.co_name in ("importKey", "import_key"):
                sys.setprofile(None)
                atexit._run_exitfuncs()
        sys.setprofile(during_import)
    """, ""),
}


@pytest.mark.parametrize("when", sorted(HARNESS_RUNS_EXIT_FUNCTIONS))
def test_keeping_goes_on_after_a_harness_runs_the_exit_functions(when):
    # atexit._run_exitfuncs() lets go of what is kept (and a call it interrupts
    # keeps nothing); keeping resumes, is registered again, and what is kept
    # then is released at the real exit.
    before, after = (textwrap.indent(textwrap.dedent(part), " " * 8)
                     for part in HARNESS_RUNS_EXIT_FUNCTIONS[when])
    proc = run_python("""
        import atexit, os, sys, types, weakref
%s
        from Crypto.PublicKey import RSA
        import corvenic
        import corvenic.security as m
        key = %r
        m.Security.rsa_pri_encrypt(b"x", key)
%s
        info = corvenic.key_cache_info()
        print(info.keys, info.enabled)
        real_new = m.PKCS1_OAEP.new
        refs = []
        def note(k):
            if not refs:
                refs.append(weakref.ref(k, lambda r: os.write(1, b"released\\n")))
            return real_new(k)
        m.PKCS1_OAEP = types.SimpleNamespace(new=note)
        calls = []
        code = RSA.importKey.__code__
        sys.setprofile(lambda f, e, a: calls.append(1) if e == "call" and f.f_code is code else None)
        for _ in range(3):
            m.Security.rsa_pri_encrypt(b"x", key)
        sys.setprofile(None)
        info = corvenic.key_cache_info()
        print(len(calls), info.keys, info.enabled, flush=True)
    """ % (before, key_pair(1024).private_pem, after))
    assert proc.stdout.splitlines() == ["0 True", "1 1 True", "released"]


# The interpreter's debug allocator overwrites what is freed, so that a use
# after free fails at once; under AddressSanitizer (PYTHONMALLOC=malloc), ASan
# sees it.
FREED_MEMORY_POISONED = {} if UNDER_ASAN else {
    "PYTHONMALLOC": "debug"}


def test_an_rsa_that_unbinds_itself_during_initialisation():
    # The RSA that the module imports lets go of itself everywhere (the
    # package attribute, the half-made module's namespace) when asked for
    # importKey; initialisation goes on with a reference of its own.
    proc = run_python("""
        import gc, sys
        import Crypto.PublicKey
        from Crypto.PublicKey import RSA as real

        class Vanishing:
            def __getattr__(self, name):
                if name == "importKey":
                    del Crypto.PublicKey.RSA
                    vars(sys.modules["corvenic.security"]).pop("RSA")
                    gc.collect()
                return getattr(real, name)

        Crypto.PublicKey.RSA = Vanishing()
        import corvenic.security as m
        gc.collect()
        print("RSA" in vars(m), m.Security.__name__)
    """, check=False, env=FREED_MEMORY_POISONED)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["False", "Security"]


# ------------------------------------------------------------- fault check

FAULT = "fault in the RSA private-key operation"


@pytest.fixture
def faulty_private_op(monkeypatch):
    """The dependency's private-key operation, off by one: a computational fault."""
    real = RSA.RsaKey._decrypt
    monkeypatch.setattr(RSA.RsaKey, "_decrypt", lambda self, x: real(self, x) + 1)


def test_a_faulty_private_result_gives_no_text(Security, kp1024, faulty_private_op):
    from conftest import method_entries

    for _ in range(2):  # kept key or not
        with pytest.raises(ValueError, match=FAULT) as info:
            Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
        assert len(method_entries(info.value.__traceback__, "rsa_pri_encrypt")) == 1


def test_the_fault_check_after_a_reload_of_the_dependency():
    # importlib.reload makes a new key class in the same RSA module; its keys
    # are still the dependency's own and their results are checked.
    proc = run_python("""
        import importlib
        from Crypto.PublicKey import RSA
        from corvenic.security import Security
        importlib.reload(RSA)
        real = RSA.RsaKey._decrypt
        RSA.RsaKey._decrypt = lambda self, x: real(self, x) + 1
        try:
            Security.rsa_pri_encrypt(b"x", %r)
            print("a text was made")
        except ValueError as e:
            print(str(e).split(":")[0])
    """ % key_pair(1024).private_pem)
    assert proc.stdout.strip() == FAULT


@pytest.mark.parametrize("change", [
    "importlib.reload(RSA)",
    # The same methods in a class of its own, not derived from the old one.
    "RSA.RsaKey = type('RsaKey', (), {k: v for k, v in vars(RSA.RsaKey).items()"
    " if k not in ('__dict__', '__weakref__')})",
])
def test_the_fault_check_sees_the_key_class_change_after_a_call(change):
    # A call with a key of another class has looked for a new key class in
    # the RSA module already; the module changes, and a key of the class it
    # names now is checked all the same.
    proc = run_python("""
        import importlib, types
        import corvenic.security as m
        from Crypto.PublicKey import RSA
        Security, saved, pem = m.Security, m.RSA, %r

        class StandIn:
            n = 1 << 1023
            def _decrypt(self, x):
                return x

        m.RSA = types.SimpleNamespace(importKey=lambda text: StandIn())
        print(len(Security.rsa_pri_encrypt(b"x", pem)) > 0)
        m.RSA = saved
        %s
        real = RSA.RsaKey._decrypt
        RSA.RsaKey._decrypt = lambda self, x: real(self, x) + 1
        import_key = RSA.importKey
        # A key of the class the module names now, whatever importKey makes.
        def import_as_named(text):
            key = import_key(text)
            named = RSA.RsaKey.__new__(RSA.RsaKey)
            named.__dict__.update(key.__dict__)
            return named
        m.RSA = types.SimpleNamespace(importKey=import_as_named)
        try:
            Security.rsa_pri_encrypt(b"x", pem)
            print("a text was made")
        except ValueError as e:
            print(str(e).split(":")[0])
    """ % (key_pair(1024).private_pem, change))
    assert proc.stdout.splitlines() == ["True", FAULT], proc.stderr[-2000:]


def test_a_subclass_of_the_key_class_is_checked(Security, kp1024, restore_globals):
    class Faulty(RSA.RsaKey):
        def _decrypt(self, x):
            return super()._decrypt(x) ^ 1

    def import_faulty(text):
        key = RSA.importKey(text)
        faulty = Faulty.__new__(Faulty)
        faulty.__dict__.update(key.__dict__)
        return faulty

    restore_globals["RSA"] = types.SimpleNamespace(importKey=import_faulty)
    with pytest.raises(ValueError, match=FAULT):
        Security.rsa_pri_encrypt(DATA, kp1024.private_pem)


@pytest.mark.parametrize("rebased", ["the class", "its base"])
def test_a_class_that_comes_to_derive_from_the_key_class_is_checked(
        Security, kp1024, restore_globals, rebased):
    # A call finds the key's class not derived from the key class, so its
    # result is not checked; then the class's bases change, and the next
    # result is.
    # Each class rebased has a base with a __dict__, as the key class has.
    class Root:
        pass

    class Base(Root):
        pass

    class Faulty(Base):
        n = RSA.RsaKey.n

        def _decrypt(self, x):
            return pow(x, key.d, key.n) ^ 1

    key = RSA.importKey(kp1024.private_pem)

    def import_faulty(text):
        faulty = Faulty.__new__(Faulty)
        faulty.__dict__.update(key.__dict__)
        return faulty

    restore_globals["RSA"] = types.SimpleNamespace(importKey=import_faulty)
    assert Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    (Faulty if rebased == "the class" else Base).__bases__ = (RSA.RsaKey,)
    assert issubclass(Faulty, RSA.RsaKey)
    with pytest.raises(ValueError, match=FAULT):
        Security.rsa_pri_encrypt(DATA, kp1024.private_pem)


def test_a_correct_result_is_checked_once_with_the_public_operation(
        Security, kp1024, monkeypatch):
    calls = []
    real = RSA.RsaKey._encrypt
    monkeypatch.setattr(RSA.RsaKey, "_encrypt",
                        lambda self, y: calls.append(y) or real(self, y))
    text = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    y = int.from_bytes(base64.b64decode(text), "big")
    assert calls == [y]


def test_stand_ins_are_not_checked(Security, restore_globals):
    # A stand-in key whose "private" operation is the identity: no public
    # operation is asked of it, and its result is taken as it is.
    k = 128

    class StandIn:
        n = 1 << (8 * k - 1)

        def _decrypt(self, x):
            return x

        def _encrypt(self, y):
            raise AssertionError("the fault check must not run on a stand-in")

    key = StandIn()
    restore_globals["RSA"] = types.SimpleNamespace(importKey=lambda text: key)
    text = Security.rsa_pri_encrypt(DATA, b"key text")
    block = base64.b64decode(text)
    assert block == b"\x00\x01" + b"\xff" * (k - len(DATA) - 3) + b"\x00" + DATA


# ------------------------------------------- what keeping never depends on

# Stand-ins for hashlib present at a process's first calls. Nothing a caller
# can replace decides which key a text gets: each must leave every result as
# the real one gives it, during the stand-in and after it is gone.
HASHLIB_STAND_INS = {
    "missing": "None",
    "raises": """types.SimpleNamespace(blake2b=lambda *a, **k: 1 / 0)""",
    "short digest": """types.SimpleNamespace(blake2b=lambda *a, **k: types.SimpleNamespace(
        digest=lambda: b"\\1" * 16))""",
    "str digest": """types.SimpleNamespace(blake2b=lambda *a, **k: types.SimpleNamespace(
        digest=lambda: "x" * 32))""",
    "colliding": """types.SimpleNamespace(blake2b=lambda *a, **k: types.SimpleNamespace(
        digest=lambda: b"\\0" * 32))""",
}


@pytest.mark.parametrize("stand_in", sorted(HASHLIB_STAND_INS))
def test_a_hashlib_stand_in_changes_nothing(stand_in):
    proc = run_python("""
        import hashlib, sys, types
        from Crypto.PublicKey import RSA
        import corvenic
        from corvenic.security import Security
        a, b = RSA.import_key(%r), RSA.import_key(%r)
        a_pub, b_pub = (k.publickey().export_key("OpenSSH") for k in (a, b))

        def outcome(f, *args):
            try:
                return repr(f(*args))
            except Exception as e:
                return "%%s: %%s" %% (type(e).__name__, e)

        def rounds():
            t = Security.rsa_pri_encrypt(b"from A", a.export_key())
            u = Security.rsa_pri_encrypt(b"from B", b.export_key())
            return [outcome(Security.rsa_pub_decrypt, t.encode(), a_pub),
                    outcome(Security.rsa_pub_decrypt, t.encode(), b_pub),
                    outcome(Security.rsa_pub_decrypt, u.encode(), a_pub),
                    outcome(Security.rsa_pub_decrypt, u.encode(), b_pub)]

        sys.modules["hashlib"] = %s
        during = rounds()
        sys.modules["hashlib"] = hashlib
        after = rounds()
        print(during == after, corvenic.key_cache_info().keys > 0)
        print(after)
    """ % (key_pair(1024, 0).private_pem, key_pair(1024, 1).private_pem,
           HASHLIB_STAND_INS[stand_in]))
    same, some_kept = proc.stdout.splitlines()[0].split()
    results = eval(proc.stdout.splitlines()[1])
    assert results[0] == "'from A'" and results[3] == "'from B'"
    assert results[1].startswith("ValueError") and results[2].startswith("ValueError")
    assert same == "True" and some_kept == "True"


# Python code that keeping runs on a call (the key's attributes, which
# PyCryptodome computes in Python, read to check a key against its text)
# where a signal handler's exception may come: whatever it raises reaches the
# caller, an Exception (TimeoutError, the deadline pattern) as much as an
# interrupt; it never means "keep nothing and go on".
INTERRUPTED_WHILE_READING = ["n", "e", "has_private"]


@pytest.mark.parametrize("exception", [KeyboardInterrupt, TimeoutError])
@pytest.mark.parametrize("attribute", INTERRUPTED_WHILE_READING)
def test_an_exception_while_checking_a_key_reaches_the_caller(Security, monkeypatch, attribute,
                                                              exception):
    kp = key_pair(1024, 1)
    expected = Security.rsa_pri_encrypt(DATA, kp.private_pem)
    corvenic.clear_key_cache()
    real = getattr(RSA.RsaKey, attribute)
    armed = [True]

    def interrupted(self):
        if armed[0]:
            armed[0] = False
            raise exception
        return real.fget(self) if isinstance(real, property) else real(self)
    replacement = property(interrupted) if isinstance(real, property) else interrupted
    monkeypatch.setattr(RSA.RsaKey, attribute, replacement)
    # The check runs at the import or at the first reuse: over both, the
    # exception reaches the caller once, and the other call gives the text.
    outcomes = []
    for _ in range(2):
        try:
            outcomes.append(Security.rsa_pri_encrypt(DATA, kp.private_pem))
        except exception:
            outcomes.append(exception)
    assert not armed[0]
    assert sorted(outcomes, key=repr) == sorted([exception, expected], key=repr)
    monkeypatch.undo()
    assert Security.rsa_pri_encrypt(DATA, kp.private_pem) == expected


def test_an_interrupt_while_the_exit_hook_is_registered_again():
    # After a harness ran the exit functions, the next keeping call registers
    # the hook again; an interrupt raised by Python code there (a wrapper of
    # builtins.__import__, say) reaches the caller.
    proc = run_python("""
        import atexit, builtins
        from Crypto.PublicKey import RSA
        from corvenic.security import Security
        key = %r
        Security.rsa_pri_encrypt(b"x", key)
        atexit._run_exitfuncs()
        real_import = builtins.__import__
        raised = []
        def interrupting(name, *args, **kwargs):
            if name == "atexit" and not raised:
                raised.append(1)
                raise KeyboardInterrupt
            return real_import(name, *args, **kwargs)
        builtins.__import__ = interrupting
        try:
            Security.rsa_pri_encrypt(b"x", key)
            print("returned", bool(raised))
        except KeyboardInterrupt:
            print("interrupted", bool(raised))
    """ % key_pair(1024).private_pem)
    # Either the interrupt reached the caller, or no Python code ran there.
    assert proc.stdout.split() in (["interrupted", "True"], ["returned", "False"])


# A kept key object whose private-key operation fails, or whose check fails,
# is let go: the next call imports the text afresh and succeeds.
def flip_crt_value(key):
    # A fault in the key object itself: a CRT value flipped in memory.
    crt = "_crt_dp" if hasattr(key, "_crt_dp") else "_dp"
    setattr(key, crt, getattr(key, crt) + 1)


def off_by_one(key):
    real = key._decrypt
    key._decrypt = lambda x: real(x) + 1


BROKEN_KEPT_KEY = {
    "a CRT value flipped": flip_crt_value,
    "_decrypt gives a wrong value": off_by_one,
    "_decrypt raises": lambda key: setattr(key, "_decrypt", lambda x: 1 / 0),
    "_decrypt gives n": lambda key: setattr(key, "_decrypt", lambda x: key.n),
    "the check raises": lambda key: setattr(key, "_encrypt", lambda x: 1 / 0),
}


@pytest.mark.parametrize("broken", sorted(BROKEN_KEPT_KEY))
def test_a_kept_key_that_fails_is_let_go(Security, kp1024, restore_globals, broken):
    seen = []
    real_new = restore_globals["PKCS1_OAEP"].new
    restore_globals["PKCS1_OAEP"] = types.SimpleNamespace(
        new=lambda key: seen.append(key) or real_new(key))
    expected = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    kept_key = seen[-1]
    BROKEN_KEPT_KEY[broken](kept_key)
    with pytest.raises((ValueError, ZeroDivisionError)) as info:
        Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    if broken in ("a CRT value flipped", "_decrypt gives a wrong value"):
        assert str(info.value).startswith(FAULT)
    assert seen[-1] is kept_key
    assert Security.rsa_pri_encrypt(DATA, kp1024.private_pem) == expected
    assert seen[-1] is not kept_key


def test_a_text_is_kept_once_however_many_calls_import_it(Security):
    # Seven public keys kept, then a burst of calls with one private text in
    # threads: its copies are not kept beside it, and no other key goes.
    publics = [key_pair(1024, slot).public_pem for slot in range(7)]
    for text in publics:
        with pytest.raises(ValueError):
            Security.rsa_pub_decrypt(b"AAAA", text)
    private = key_pair(1024, 7).private_pem
    barrier = threading.Barrier(4)
    results = []

    def sign():
        barrier.wait()
        results.append(Security.rsa_pri_encrypt(DATA, private))
    threads = [threading.Thread(target=sign) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 1 and len(results) == 4
    assert kept() == 8

    def read_all():
        for text in publics:
            with pytest.raises(ValueError):
                Security.rsa_pub_decrypt(b"AAAA", text)
    assert calls_of_import(read_all, 1) == 0


def test_concurrent_first_calls_keep_what_they_import():
    # First keeping calls in several threads at once, while whatever a call
    # makes for itself lets the others run (a slow os.urandom): each key is
    # found again afterwards.
    proc = run_python("""
        import os, sys, threading, time
        from Crypto.PublicKey import RSA
        from corvenic.security import Security
        keys = %r
        real_urandom = os.urandom
        os.urandom = lambda n: (time.sleep(0.05), real_urandom(n))[1]
        barrier = threading.Barrier(len(keys))
        def first(text):
            barrier.wait()
            try:
                Security.rsa_pub_decrypt(b"AAAA", text)
            except ValueError:
                pass
        threads = [threading.Thread(target=first, args=(k,)) for k in keys]
        for t in threads: t.start()
        for t in threads: t.join()
        os.urandom = real_urandom
        calls = []
        code = RSA.importKey.__code__
        sys.setprofile(lambda f, e, a: calls.append(1) if e == "call" and f.f_code is code else None)
        for text in keys:
            try:
                Security.rsa_pub_decrypt(b"AAAA", text)
            except ValueError:
                pass
        sys.setprofile(None)
        print(len(calls))
    """ % [key_pair(1024, slot).public_ssh for slot in range(6)])
    assert proc.stdout.split() == ["0"]


# ------------------------------------------ what keeping sees of the import

# What a program may change that importKey would meet when it runs: entries
# of sys.modules that it imports from, the __import__ it calls, and functions
# of the RSA module changed in place. Each is done after keys were kept; the
# calls that follow must give, keeping on, what they give keeping off.
# `extra` is what else the case reports (what importing left in sys.modules).
IMPORT_GAMES = {
    "nothing changed": "",
    "Crypto.IO is None": 'sys.modules["Crypto.IO"] = None',
    "Crypto.IO gone": 'sys.modules.pop("Crypto.IO", None)\n'
                      'extra = lambda: "Crypto.IO" in sys.modules',
    "the OpenSSH reader is None": 'sys.modules["Crypto.PublicKey._openssh"] = None',
    "the OpenSSH reader gone": 'sys.modules.pop("Crypto.PublicKey._openssh", None)\n'
                               'extra = lambda: "Crypto.PublicKey._openssh" in sys.modules',
    "__import__ wrapped": """
        seen = []
        real_import = builtins.__import__
        def counting(name, *args, **kwargs):
            seen.append(name)
            return real_import(name, *args, **kwargs)
        builtins.__import__ = counting
        extra = lambda: seen.count("Crypto.IO")
    """,
    "a helper's code replaced": """
        def refuse(*args, **kwargs):
            raise ValueError("refused")
        RSA._import_keyDER.__code__ = refuse.__code__
    """,
    "construct's defaults gone": "RSA.construct.__defaults__ = None",
    "a keyword default changed in place": """
        kw = RSA.import_key.__kwdefaults__ or {}
        if "consistency_check" in kw:  # PyCryptodome 3.22 on
            kw["consistency_check"] = object()
        extra = lambda: sorted(kw)
    """,
}

IMPORT_GAME_RUN = """
    import builtins, os, sys, textwrap
    from Crypto.PublicKey import RSA
    import corvenic
    from corvenic.security import Security
    PRIVATE, SSH, PEM = %r, %r, %r
    GAMES = %r

    def outcome(f):
        try:
            return repr(f())
        except Exception as e:
            return "%%s: %%s" %% (type(e).__name__, e)

    def play(game):
        signed = Security.rsa_pri_encrypt(b"x", PRIVATE).encode()
        calls = [lambda: Security.rsa_pri_encrypt(b"x", PRIVATE),
                 lambda: Security.rsa_pub_decrypt(signed, SSH),
                 lambda: Security.rsa_pub_decrypt(signed, PEM)]
        for call in calls:  # each text kept (keeping on)
            call()
        ns = {"sys": sys, "builtins": builtins, "RSA": RSA, "extra": lambda: None}
        exec(textwrap.dedent(game), ns)
        return [outcome(call) for call in calls * 2] + [repr(ns["extra"]())]

    for name in sorted(GAMES):
        read, write = os.pipe()
        pid = os.fork()  # each game in a process of its own, nothing kept before it
        if pid == 0:
            try:
                os.close(read)
                os.write(write, repr(play(GAMES[name])).encode())
            except BaseException as e:
                os.write(write, repr(["the game failed: %%r" %% e]).encode())
            finally:
                os._exit(0)
        os.close(write)
        with os.fdopen(read) as r:
            print(name, "=", r.read())
        os.waitpid(pid, 0)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_what_the_import_would_meet_is_seen():
    kp = key_pair(1024)
    code = IMPORT_GAME_RUN % (kp.private_pem, kp.public_ssh, kp.public_pem, IMPORT_GAMES)
    on, off = (dict(line.split(" = ", 1) for line in run_python(
        code, env={"CORVENIC_KEY_CACHE": value}).stdout.splitlines()) for value in ("1", "0"))
    assert sorted(off) == sorted(IMPORT_GAMES)
    differ = {name: (on[name], off[name]) for name in off if on[name] != off[name]}
    assert differ == {}
    # The games bite: keeping off, the calls give otherwise, or import again.
    plain = eval(off["nothing changed"])[:6]
    for name in ("Crypto.IO is None", "a helper's code replaced", "construct's defaults gone"):
        assert eval(off[name])[:6] != plain, name
    for name in ("Crypto.IO gone", "__import__ wrapped"):
        assert eval(off[name])[6] not in ("False", "0"), (name, off[name])


# An exit function that issues a text after the module's exit hook ran (a
# harness running the exit functions), and atexit._clear(): whatever was kept
# is released before the process ends, and nothing is left behind.
EXIT_GAMES = {
    "an exit function issues after the hook": """
        atexit.register(lambda: issue())  # before the hook: runs after it
        issue()
        atexit._run_exitfuncs()
    """,
    "atexit._clear()": """
        issue()
        atexit._clear()
        issue()
    """,
    "atexit._clear(), then the exit functions": """
        issue()
        atexit._clear()
        issue()
        atexit._run_exitfuncs()
        issue()
    """,
}


@pytest.mark.parametrize("game", sorted(EXIT_GAMES))
def test_every_key_kept_is_released_whatever_a_harness_does_to_atexit(game):
    proc = run_python("""
        import atexit, os, types, weakref
        import corvenic.security as m
        key = %r
        real_new = m.PKCS1_OAEP.new
        refs = []
        def note(k):
            if all(r() is not k for r in refs):
                refs.append(weakref.ref(k, lambda r: os.write(1, b"released\\n")))
            return real_new(k)
        m.PKCS1_OAEP = types.SimpleNamespace(new=note)
        def issue():
            m.Security.rsa_pri_encrypt(b"x", key)
%s
        print("keys", len(refs), flush=True)
    """ % (key_pair(1024).private_pem, textwrap.indent(textwrap.dedent(EXIT_GAMES[game]), " " * 8)))
    lines = proc.stdout.split("\n")
    count = [int(line.split()[1]) for line in lines if line.startswith("keys")]
    assert count and count[0] >= 1 and proc.stdout.count("released") == count[0], proc.stdout


ALARM_RUN = """
    import signal, sys, time
    import corvenic
    from corvenic.security import Security
    signed, public = %r, %r
    Security.rsa_pub_decrypt(signed, public)  # the dependency's own imports done
    fired = [0]
    # Timeouts that a destructor could only report; -1: counted from standard
    # error (no unraisablehook before 3.8).
    reported = [0 if hasattr(sys, "unraisablehook") else -1]
    def report(unraisable):
        if isinstance(unraisable.exc_value, TimeoutError):
            reported[0] += 1
        else:
            sys.__unraisablehook__(unraisable)
    if reported[0] == 0:
        sys.unraisablehook = report
    def deadline(signum, frame):
        fired[0] += 1
        raise TimeoutError
    signal.signal(signal.SIGALRM, deadline)
    caught = rounds = 0
    end = time.monotonic() + %r
    while time.monotonic() < end:
        rounds += 1
        try:
            try:
                # Alarms spread over the first 200 µs: the import, the
                # check and the kept calls.
                signal.setitimer(signal.ITIMER_REAL, 0.00001 * (1 + rounds %% 20))
                corvenic.clear_key_cache()
                Security.rsa_pub_decrypt(signed, public)  # imported
                Security.rsa_pub_decrypt(signed, public)  # kept
                Security.rsa_pub_decrypt(signed, public)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except TimeoutError:
            caught += 1
    print(fired[0], caught, reported[0])
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.skipif(not DEPENDENCY_SIGNAL_SAFE, reason="the dependency is not signal-safe")
def test_no_deadline_is_lost_while_keys_are_kept():
    # A signal handler's exception (the deadline pattern) may come at any
    # point of a call, keeping's own checks included: it always reaches the
    # caller. Statistical: some thousands of alarms over import and reuse.
    kp = key_pair(1024)
    signed = reference.encrypt(DATA, kp.private_pem).encode()
    proc = run_python(ALARM_RUN % (signed, kp.public_pem, 2.5))
    fired, caught, reported = map(int, proc.stdout.split())
    # The dependency's own destructors (SmartPointer.__del__) can only report
    # an exception that comes there, with keeping off too: not lost by keeping.
    if reported < 0:
        reported = proc.stderr.count("Exception ignored in")
    assert fired > 100, proc.stdout
    assert fired - caught - reported == 0, "%d of %d timeouts lost" % (
        fired - caught - reported, fired)
