"""Kept key imports: the codec reuses what RSA.importKey returned for the same
key text, and nothing but time tells the difference. And the check of every
private-key result against the public-key operation."""
import base64
import gc
import os
import sys
import threading
import types
import weakref

import pytest
from Crypto.PublicKey import RSA

import corvenic
import reference
from conftest import key_pair, run_python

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


@pytest.mark.parametrize("replace", ["RSA global", "RSA.importKey", "bytes subclass"])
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
        prk = BytesSubclass(prk)
        assert calls_of_import(lambda: Security.rsa_pri_encrypt(DATA, prk), 4) == 4
        return
    for _ in range(4):
        assert Security.rsa_pri_encrypt(DATA, prk) == expected
    assert len(calls) == 4


@pytest.mark.parametrize("method", ["rsa_pri_encrypt", "rsa_pub_decrypt"])
def test_a_bad_key_text_fails_on_every_call(Security, method):
    before = kept()
    for _ in range(3):
        with pytest.raises(ValueError):
            getattr(Security, method)(b"AAAA" * 86, b"not a key")
    assert kept() == before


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
            for round_ in range(30):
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


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_kept_key_works_after_fork(Security, kp1024):
    text = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
    Security.rsa_pub_decrypt(text.encode(), kp1024.public_ssh)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: issue and read with the kept key, report, leave
        try:
            os.close(read)
            with Imports() as imports:
                child = Security.rsa_pri_encrypt(DATA, kp1024.private_pem)
                back = Security.rsa_pub_decrypt(child.encode(), kp1024.public_ssh)
            os.write(write, "{} {} {}".format(child, back == DATA.decode(),
                                              imports.count).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        report = f.read().decode().split()
    os.waitpid(pid, 0)
    assert report == [text, "True", "0"]


@pytest.mark.parametrize("value, enabled", [("0", False), ("off", False), ("FALSE", False),
                                            ("no", False), ("1", True), ("", True)])
def test_keeping_turned_off_at_import(value, enabled):
    proc = run_python("""
        import sys
        from Crypto.PublicKey import RSA
        import corvenic
        from corvenic.security import Security
        key = RSA.generate(1024).export_key()
        calls = []
        code = RSA.importKey.__code__
        sys.setprofile(lambda f, e, a: calls.append(1) if e == "call" and f.f_code is code else None)
        for _ in range(3):
            Security.rsa_pri_encrypt(b"x", key)
        sys.setprofile(None)
        info = corvenic.key_cache_info()
        print(len(calls), info.keys, info.enabled)
    """, env={"CORVENIC_KEY_CACHE": value})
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
        m.Security.rsa_pri_encrypt(b"x", RSA.generate(1024).export_key())
        print("kept", refs[0]() is not None, flush=True)
    """)
    assert proc.stdout.split() == ["kept", "True", "released"]


def test_clear_key_cache_does_not_import_the_module():
    proc = run_python("""
        import sys, corvenic
        corvenic.clear_key_cache()
        print("corvenic.security" in sys.modules, "Crypto" in sys.modules)
    """)
    assert proc.stdout.split() == ["False", "False"]


def test_a_failed_initialisation_starts_keeping_afresh():
    # The first import fails after RSA was imported (staticmethod refuses);
    # the next one initialises again, and keeping works from nothing.
    proc = run_python("""
        import builtins, sys
        real = builtins.staticmethod
        def refuse(f):
            raise RuntimeError("no")
        builtins.staticmethod = refuse
        try:
            import corvenic.security
        except RuntimeError:
            print("failed")
        builtins.staticmethod = real
        sys.modules.pop("corvenic.security", None)
        from Crypto.PublicKey import RSA
        import corvenic
        from corvenic.security import Security
        print(corvenic.key_cache_info().keys)
        Security.rsa_pri_encrypt(b"x", RSA.generate(1024).export_key())
        print(corvenic.key_cache_info().keys)
    """)
    assert proc.stdout.split() == ["failed", "0", "1"]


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
