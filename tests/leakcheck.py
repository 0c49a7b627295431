"""Runs each method many times on one path (success or a failure) and reports,
as JSON lines, how memory and reference counts moved. Every scenario is a row
of SCENARIOS; test_leaks.py derives its runs from that table, each in a fresh
interpreter:

    python leakcheck.py ITERATIONS [SCENARIO ...]
"""
import functools
import gc
import json
import os
import sys
import tracemalloc
import types
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

import corvenic
import corvenic.security as security
import fixture_keys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
from stand_ins import BLOCK, CIPHER, EXPORTED, KEY, K, stand_ins  # noqa: E402

S = security.Security
NS = vars(security)
ORIGINAL = dict(NS)
NOT_UTF8 = b"\x00\x01" + b"\xff" * (K - 4) + b"\x00\xff"
KEPT = []  # what the control scenarios hold on to


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom()


def real_keys():
    key = fixture_keys.key(1024)
    pem = key.export_key(format="PEM")
    ssh = key.publickey().export_key(format="OpenSSH")
    text = S.rsa_pri_encrypt(b"message", pem).encode()
    # One key text more than are kept: used in turn, every call evicts one.
    capacity = corvenic.key_cache_info().capacity
    more = [fixture_keys.key(1024, slot).export_key(format="PEM")
            for slot in range(1, capacity + 1)]
    return key, pem, ssh, text, [pem] + more


class Real(NamedTuple):
    """Real keys and a text made with them, for the scenarios of kind "real"."""
    key: Any
    pem: bytes
    ssh: bytes
    text: bytes
    pems: List[bytes]  # more private key texts than are kept


def faulty_private_operation():
    """The dependency's private-key operation, off by one."""
    from Crypto.PublicKey import RSA

    real_decrypt = RSA.RsaKey._decrypt
    RSA.RsaKey._decrypt = lambda self, x: real_decrypt(self, x) + 1


_REAL: List[Real] = []


def real() -> Real:
    if not _REAL:
        _REAL.append(Real(*real_keys()))
    return _REAL[0]


SAME = object()  # raises_optimized: as with assertions


class Scenario(NamedTuple):
    """One path through a method, run many times over.

    kind: "stub" (the globals replaced by the stand-ins of bench/stand_ins.py, `bind` on top of
    them; None deletes a global), "real" (the real dependency; `args` is then a
    function of the Real keys) or "control" (a stub that leaks on purpose, to
    show that the checker sees it). `raises` is the exception each call must
    raise (None: it must succeed), `raises_optimized` the one under -O.
    `asserts`: the path exists only while assertions run. `env`: extra
    environment for the interpreter that runs it. `cost`: the run makes 1/cost
    of the usual number of calls (each call is that much dearer). For "real",
    `args` may give a list of argument tuples, used in turn; `before` is called
    before every call, and `prepare` once, before the first.
    """
    method: str
    args: Any
    kwargs: Dict[str, Any] = {}
    bind: Dict[str, Any] = {}
    raises: Optional[type] = None
    raises_optimized: Any = SAME
    kind: str = "stub"
    asserts: bool = False
    env: Dict[str, str] = {}
    cost: int = 1
    before: Any = None
    prepare: Any = None


KINDS = ("stub", "real", "control")

P, B = b"data", b"key"


def failing_key(op):
    return {"PKCS1_OAEP": types.SimpleNamespace(new=lambda k: types.SimpleNamespace(
        _key=types.SimpleNamespace(n=1, **{op: boom})))}


SCENARIOS = {
    # stubbed dependency
    "pri ok": Scenario("rsa_pri_encrypt", (P, B)),
    "pri assert plaintext": Scenario("rsa_pri_encrypt", ("str", B), raises=AssertionError,
                                     asserts=True),
    "pri assert prk": Scenario("rsa_pri_encrypt", (P, None), raises=AssertionError,
                               asserts=True),
    "pri too many": Scenario("rsa_pri_encrypt", (P, B, 3), raises=TypeError),
    "pri bad keyword": Scenario("rsa_pri_encrypt", (P,), {"key": B}, raises=TypeError),
    "pri twice": Scenario("rsa_pri_encrypt", (P,), {"plaintext": B}, raises=TypeError),
    "pri name error": Scenario("rsa_pri_encrypt", (P, B), bind={"RSA": None},
                               raises=NameError),
    "pri import fails": Scenario("rsa_pri_encrypt", (P, B),
                                 bind={"RSA": types.SimpleNamespace(importKey=boom)},
                                 raises=Boom),
    "pri private op fails": Scenario("rsa_pri_encrypt", (P, B), bind=failing_key("_decrypt"),
                                     raises=Boom),
    "pri odd k": Scenario("rsa_pri_encrypt", (P, B), bind={"ceil_div": lambda a, b: 130.0},
                          raises=TypeError),
    "pri very negative k": Scenario("rsa_pri_encrypt", (P, B),
                                    bind={"ceil_div": lambda a, b: -2 ** 63 + 1},
                                    raises=OverflowError),
    "pri b64 fails": Scenario("rsa_pri_encrypt", (P, B),
                              bind={"base64": types.SimpleNamespace(b64encode=boom)},
                              raises=Boom),
    "pri reaches itself": Scenario("rsa_pri_encrypt", (P, B), bind={
        "RSA": types.SimpleNamespace(importKey=functools.partial(S.rsa_pri_encrypt, P))},
        raises=RecursionError, cost=100),
    "pub ok": Scenario("rsa_pub_decrypt", (P, B)),
    "pub assert": Scenario("rsa_pub_decrypt", ("str", B), raises=AssertionError,
                           asserts=True),
    "pub b64 fails": Scenario("rsa_pub_decrypt", (P, B),
                              bind={"base64": types.SimpleNamespace(b64decode=boom)},
                              raises=Boom),
    "pub length": Scenario("rsa_pub_decrypt", (P, B), bind={"ceil_div": lambda a, b: K + 1},
                           raises=ValueError),
    "pub block": Scenario("rsa_pub_decrypt", (P, B),
                          bind={"long_to_bytes": lambda i, k: b"\x00\x02" + BLOCK[2:]},
                          raises=ValueError),
    "pub utf8": Scenario("rsa_pub_decrypt", (P, B),
                         bind={"long_to_bytes": lambda i, k: NOT_UTF8},
                         raises=UnicodeDecodeError),
    "pub not buffer": Scenario("rsa_pub_decrypt", (P, B),
                               bind={"long_to_bytes": lambda i, k: 12}, raises=TypeError),
    "pub public op fails": Scenario("rsa_pub_decrypt", (P, B), bind=failing_key("_encrypt"),
                                    raises=Boom),
    "gen ok": Scenario("generate_rsa_private", (1024,), {"export_format": "PEM"}),
    "gen name error": Scenario("generate_rsa_private", (), bind={"RSA": None},
                               raises=NameError),
    "gen fails": Scenario("generate_rsa_private", (),
                          bind={"RSA": types.SimpleNamespace(generate=boom)}, raises=Boom),
    "gen export fails": Scenario("generate_rsa_private", (), bind={
        "RSA": types.SimpleNamespace(generate=lambda n: types.SimpleNamespace(exportKey=boom))},
        raises=Boom),
    "gen unexpected keyword": Scenario("generate_rsa_private", (), {"format": 1},
                                       raises=TypeError),
    "gen reaches itself": Scenario("generate_rsa_private", (), bind={
        "RSA": types.SimpleNamespace(generate=S.generate_rsa_private)},
        raises=RecursionError, cost=100),
    "public ok": Scenario("generate_rsa_public", (KEY,)),
    "public assert": Scenario("generate_rsa_public", (object(),), raises=AssertionError,
                              asserts=True),
    # The instance test is an assertion: under -O the call goes through.
    "public isinstance fails": Scenario("generate_rsa_public", (KEY,),
                                        bind={"RSA": types.SimpleNamespace(RsaKey=3)},
                                        raises=TypeError, raises_optimized=None),
    "public publickey fails": Scenario("generate_rsa_public",
                                       (types.SimpleNamespace(publickey=boom),),
                                       raises=AssertionError, raises_optimized=Boom),
    # real keys; the codec keeps imported keys, so "ok" rows are hits after
    # the first call
    "real pri ok": Scenario("rsa_pri_encrypt", lambda r: (b"message", r.pem), kind="real"),
    "real pri miss": Scenario("rsa_pri_encrypt", lambda r: (b"message", r.pem), kind="real",
                              before=corvenic.clear_key_cache),
    "real pri evicts": Scenario("rsa_pri_encrypt",
                                lambda r: [(b"message", pem) for pem in r.pems], kind="real"),
    "real pri keeping off": Scenario("rsa_pri_encrypt", lambda r: (b"message", r.pem),
                                     kind="real", env={"CORVENIC_KEY_CACHE": "0"}),
    "real pri fault": Scenario("rsa_pri_encrypt", lambda r: (b"message", r.pem),
                               raises=ValueError, kind="real",
                               prepare=faulty_private_operation),
    "real pri bad key": Scenario("rsa_pri_encrypt", lambda r: (b"message", b"junk"),
                                 raises=ValueError, kind="real"),
    "real pri too long": Scenario("rsa_pri_encrypt", lambda r: (b"m" * 127, r.pem),
                                  raises=ValueError, kind="real"),
    "real pub ok": Scenario("rsa_pub_decrypt", lambda r: (r.text, r.ssh), kind="real"),
    "real pub miss": Scenario("rsa_pub_decrypt", lambda r: (r.text, r.ssh), kind="real",
                              before=corvenic.clear_key_cache),
    "real pub invalid": Scenario("rsa_pub_decrypt",
                                 lambda r: (r.text[:-8] + b"AAAAAAA=", r.ssh),
                                 raises=ValueError, kind="real"),
    "real pub short": Scenario("rsa_pub_decrypt", lambda r: (b"AAAA", r.ssh),
                               raises=ValueError, kind="real"),
    "real public ok": Scenario("generate_rsa_public", lambda r: (r.key,), kind="real"),
    # controls: stubs that leak, so the checker is seen to catch a leak
    "control keeps memory": Scenario("rsa_pri_encrypt", (P, B), bind={
        "base64": types.SimpleNamespace(b64encode=lambda b: KEPT.append(bytes(b)) or b"QUJD")},
        kind="control"),
    "control keeps a reference": Scenario("rsa_pri_encrypt", (P, B), bind={
        "RSA": types.SimpleNamespace(importKey=lambda text: KEPT.append(text) or KEY)},
        kind="control"),
}

for _name, _s in SCENARIOS.items():
    if _s.kind not in KINDS:
        raise ValueError("scenario {!r}: unknown kind {!r}".format(_name, _s.kind))


def named(kind, optimized=False):
    """The scenarios of one kind, grouped by the environment they need."""
    groups = {}  # type: Dict[Tuple[Tuple[str, str], ...], List[str]]
    for name, s in SCENARIOS.items():
        if s.kind == kind and not (optimized and s.asserts):
            groups.setdefault(tuple(sorted(s.env.items())), []).append(name)
    return groups


def setup(name):
    """(globals to bind, callable, args, kwargs, expected exception or None)."""
    s = SCENARIOS[name]
    exc = s.raises
    if sys.flags.optimize and s.raises_optimized is not SAME:
        exc = s.raises_optimized
    if s.kind == "real":
        args = s.args(real())
        if s.prepare is not None:
            s.prepare()
        return {}, s.method, args, s.kwargs, exc
    values = stand_ins(**{k: v for k, v in s.bind.items() if v is not None})
    for k, v in s.bind.items():
        if v is None:
            values.pop(k)
    return values, s.method, s.args, s.kwargs, exc


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run(name, iterations):
    iterations = max(1, iterations // SCENARIOS[name].cost)
    NS.clear()
    NS.update(ORIGINAL)
    values, method, args, kwargs, exc = setup(name)
    if values:
        # Every global the stand-ins cover goes, so that a deleted one is missing.
        for k in stand_ins():
            NS.pop(k, None)
    NS.update(values)
    f = getattr(S, method)
    turns = args if isinstance(args, list) else [args]
    turn = [0]
    # Batches of whole rounds, so that each ends with the same keys kept.
    iterations = max(len(turns), iterations - iterations % len(turns))
    before = SCENARIOS[name].before

    def once():
        if before is not None:
            before()
        a = turns[turn[0] % len(turns)]
        turn[0] += 1
        try:
            result = f(*a, **kwargs)
        except BaseException as e:
            if exc is None or not isinstance(e, exc):
                raise
            return None
        if exc is not None:
            raise AssertionError("expected " + exc.__name__)
        return result

    watched = [a for t in turns for a in t] + list(kwargs.values()) + list(NS.values())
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
