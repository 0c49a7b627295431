"""Runs each method many times on one path (success or a failure) and reports,
as JSON lines, how memory and reference counts moved. Driven by test_leaks.py
in a fresh interpreter per run:

    python leakcheck.py ITERATIONS [SCENARIO ...]
"""
import gc
import json
import os
import sys
import tracemalloc
import types

import corvenic.security as security

S = security.Security
NS = vars(security)
ORIGINAL = dict(NS)
K = 128
BLOCK = b"\x00\x01" + b"\xff" * (K - 3 - 5) + b"\x00" + b"hello"
NOT_UTF8 = b"\x00\x01" + b"\xff" * (K - 4) + b"\x00\xff"
DECODED = b"\x01" * K


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom()


class StubKey:
    n = 1 << (8 * K - 1)

    def _decrypt(self, x):
        return x

    def _encrypt(self, y):
        return y

    def publickey(self):
        return self

    def exportKey(self, format):
        return EXPORTED


KEY = StubKey()
EXPORTED = b"exported key"
CIPHER = types.SimpleNamespace(_key=KEY)
RESULT_BLOCK = [BLOCK]
KEPT = []  # what the control scenarios hold on to


def stubs(**override):
    number = types.SimpleNamespace(size=lambda n: 8 * K)
    values = {
        "PKCS1_OAEP": types.SimpleNamespace(new=lambda key: CIPHER),
        "RSA": types.SimpleNamespace(RsaKey=StubKey, importKey=lambda text: KEY,
                                     generate=lambda length: KEY),
        "Crypto": types.SimpleNamespace(Util=types.SimpleNamespace(number=number)),
        "ceil_div": lambda a, b: K,
        "bytes_to_long": lambda b: 1,
        "long_to_bytes": lambda i, k: RESULT_BLOCK[0],
        "base64": types.SimpleNamespace(b64encode=lambda b: b"QUJD",
                                        b64decode=lambda t: DECODED),
    }
    values.update(override)
    return values


def real_keys():
    from Crypto.PublicKey import RSA

    key = RSA.generate(1024)
    pem = key.export_key(format="PEM")
    ssh = key.publickey().export_key(format="OpenSSH")
    text = S.rsa_pri_encrypt(b"message", pem).encode()
    return key, pem, ssh, text


REAL = None


def real():
    global REAL
    if REAL is None:
        REAL = real_keys()
    return REAL


def scenario(name):
    """(globals to bind, callable, args, kwargs, expected exception or None)."""
    p, b = b"data", b"key"
    table = {
        # stubbed dependency
        "pri ok": ({}, "rsa_pri_encrypt", (p, b), {}, None),
        "pri assert plaintext": ({}, "rsa_pri_encrypt", ("str", b), {}, AssertionError),
        "pri assert prk": ({}, "rsa_pri_encrypt", (p, None), {}, AssertionError),
        "pri too many": ({}, "rsa_pri_encrypt", (p, b, 3), {}, TypeError),
        "pri bad keyword": ({}, "rsa_pri_encrypt", (p,), {"key": b}, TypeError),
        "pri twice": ({}, "rsa_pri_encrypt", (p,), {"plaintext": b}, TypeError),
        "pri name error": ({"RSA": None}, "rsa_pri_encrypt", (p, b), {}, NameError),
        "pri import fails": ({"RSA": types.SimpleNamespace(importKey=boom)},
                             "rsa_pri_encrypt", (p, b), {}, Boom),
        "pri private op fails": ({"PKCS1_OAEP": types.SimpleNamespace(
            new=lambda k: types.SimpleNamespace(_key=types.SimpleNamespace(
                n=1, _decrypt=boom)))}, "rsa_pri_encrypt", (p, b), {}, Boom),
        "pri odd k": ({"ceil_div": lambda a, b: 130.0}, "rsa_pri_encrypt", (p, b), {},
                      TypeError),
        "pri b64 fails": ({"base64": types.SimpleNamespace(b64encode=boom)},
                          "rsa_pri_encrypt", (p, b), {}, Boom),
        "pub ok": ({}, "rsa_pub_decrypt", (p, b), {}, None),
        "pub assert": ({}, "rsa_pub_decrypt", ("str", b), {}, AssertionError),
        "pub b64 fails": ({"base64": types.SimpleNamespace(b64decode=boom)},
                          "rsa_pub_decrypt", (p, b), {}, Boom),
        "pub length": ({"ceil_div": lambda a, b: K + 1}, "rsa_pub_decrypt", (p, b), {},
                       ValueError),
        "pub block": ({"long_to_bytes": lambda i, k: b"\x00\x02" + BLOCK[2:]},
                      "rsa_pub_decrypt", (p, b), {}, ValueError),
        "pub utf8": ({"long_to_bytes": lambda i, k: NOT_UTF8}, "rsa_pub_decrypt", (p, b), {},
                     UnicodeDecodeError),
        "pub not buffer": ({"long_to_bytes": lambda i, k: 12}, "rsa_pub_decrypt", (p, b), {},
                           TypeError),
        "pub public op fails": ({"PKCS1_OAEP": types.SimpleNamespace(
            new=lambda k: types.SimpleNamespace(_key=types.SimpleNamespace(
                n=1, _encrypt=boom)))}, "rsa_pub_decrypt", (p, b), {}, Boom),
        "gen ok": ({}, "generate_rsa_private", (1024,), {"export_format": "PEM"}, None),
        "gen name error": ({"RSA": None}, "generate_rsa_private", (), {}, NameError),
        "gen fails": ({"RSA": types.SimpleNamespace(generate=boom)},
                      "generate_rsa_private", (), {}, Boom),
        "gen export fails": ({"RSA": types.SimpleNamespace(
            generate=lambda n: types.SimpleNamespace(exportKey=boom))},
            "generate_rsa_private", (), {}, Boom),
        "gen unexpected keyword": ({}, "generate_rsa_private", (), {"format": 1}, TypeError),
        "public ok": ({}, "generate_rsa_public", (KEY,), {}, None),
        "public assert": ({}, "generate_rsa_public", (object(),), {}, AssertionError),
        "public isinstance fails": ({"RSA": types.SimpleNamespace(RsaKey=3)},
                                    "generate_rsa_public", (KEY,), {}, TypeError),
        "public publickey fails": ({}, "generate_rsa_public",
                                   (types.SimpleNamespace(publickey=boom),), {},
                                   Boom),
        # controls: stubs that leak, so the checker is seen to catch a leak
        "control keeps memory": ({"base64": types.SimpleNamespace(
            b64encode=lambda b: KEPT.append(bytes(b)) or b"QUJD")},
            "rsa_pri_encrypt", (p, b), {}, None),
        "control keeps a reference": ({"RSA": types.SimpleNamespace(
            importKey=lambda text: KEPT.append(text) or KEY)},
            "rsa_pri_encrypt", (p, b), {}, None),
    }
    if name.startswith("real "):
        key, pem, ssh, text = real()
        real_table = {
            "real pri ok": ("rsa_pri_encrypt", (b"message", pem), None),
            "real pri bad key": ("rsa_pri_encrypt", (b"message", b"junk"), ValueError),
            "real pri too long": ("rsa_pri_encrypt", (b"m" * 127, pem), ValueError),
            "real pub ok": ("rsa_pub_decrypt", (text, ssh), None),
            "real pub invalid": ("rsa_pub_decrypt", (text[:-8] + b"AAAAAAA=", ssh), ValueError),
            "real pub short": ("rsa_pub_decrypt", (b"AAAA", ssh), ValueError),
            "real public ok": ("generate_rsa_public", (key,), None),
        }
        method, args, exc = real_table[name]
        return {}, method, args, {}, exc
    bind, method, args, kwargs, exc = table[name]
    if name == "public publickey fails" and sys.flags.optimize == 0:
        exc = AssertionError
    if name == "public isinstance fails" and sys.flags.optimize:
        exc = None  # the instance test is an assertion
    values = stubs(**{k: v for k, v in bind.items() if v is not None})
    for k, v in bind.items():
        if v is None:
            values.pop(k)
    return values, method, args, kwargs, exc


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run(name, iterations):
    values, method, args, kwargs, exc = scenario(name)
    NS.clear()
    NS.update(ORIGINAL)
    for k in ("PKCS1_OAEP", "RSA", "Crypto", "ceil_div", "bytes_to_long", "long_to_bytes",
              "base64"):
        if values:
            NS.pop(k, None)
    NS.update(values)
    f = getattr(S, method)

    def once():
        try:
            result = f(*args, **kwargs)
        except BaseException as e:
            if exc is None or not isinstance(e, exc):
                raise
            return None
        if exc is not None:
            raise AssertionError("expected " + exc.__name__)
        return result

    watched = list(args) + list(kwargs.values()) + list(NS.values())
    watched += [KEY, EXPORTED, BLOCK, CIPHER]
    result = once()
    if isinstance(result, tuple):
        watched += list(result)
    del result
    # Singletons change count with any activity on some versions.
    watched = [o for o in watched if o is not None and not isinstance(o, bool)]
    for _ in range(iterations // 4):
        once()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    # Two equal batches: a leak grows memory in each, while a one-off step (a
    # cache filling, a table resizing) shows in one of them only.
    tracemalloc.start()
    traced, resident = [], []
    for _ in range(2):
        before_traced = tracemalloc.get_traced_memory()[0]
        before_rss = rss()
        for _ in range(iterations):
            once()
        gc.collect()
        traced.append(tracemalloc.get_traced_memory()[0] - before_traced)
        resident.append(rss() - before_rss)
    tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]
    changed = [i for i in range(len(watched)) if after[i] != counts[i]]
    return {"scenario": name, "iterations": iterations,
            "traced_growth": min(traced), "traced_batches": traced,
            "rss_growth": min(resident), "rss_batches": resident,
            "refcount_changes": [repr(watched[i])[:60] for i in changed]}


def main():
    iterations = int(sys.argv[1])
    for name in sys.argv[2:]:
        print(json.dumps(run(name, iterations)), flush=True)


if __name__ == "__main__":
    main()
