"""Keeping imported keys changes only speed: random sequences of calls, each
step worked by two processes, one with keeping on and one with
CORVENIC_KEY_CACHE=0, must give the same results and the same exceptions
(type and message), step by step.

The processes run tests/keycache_worker.py; each example starts in a fresh
child of them (see there). What legitimately differs between the two (time,
key_cache_info(), how often importKey runs) is never compared.

Three families of steps, each in its own run so that a difference in one does
not hide one in the other:

- issuing and reading with three keys' texts in many renderings (only those
  that this PyCryptodome reads as the key), junk key texts, tampered texts,
  the same call again, clear_key_cache(), bursts of threads; and stand-ins
  for hashlib in sys.modules, before the first call or later, and put back;
- patches inside PyCryptodome (RSA._import_keyDER, RSA.construct) that give
  another key for one key's texts, undone again, with calls using that key's
  texts, with or without clear_key_cache() after patching and after undoing
  (a patch in the RSA module is seen by every call);
- what is done to the process around the calls: forks, signal handlers that
  raise, sys.modules entries that importKey imports from and __import__,
  functions of the RSA module changed in place, reloads, and the exit
  functions run or cleared by a harness.

The runs are derandomized (settings(derandomize=True), no example database)
and the keys are the suite's fixed ones, so that CI sees the same examples
every time and a failure shows again on the next run. For a longer run:

    CORVENIC_DIFF_EXAMPLES=1000 pytest tests/test_keycache_differential.py

(1000 examples for each family.)
"""
import ast
import base64
import os
import pickle
import random
import select
import struct
import subprocess
import sys

import pytest
from Crypto.IO import PEM
from Crypto.PublicKey import RSA
from Crypto.Util.asn1 import DerSequence
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import (Bundle, RuleBasedStateMachine, initialize, multiple,
                                 precondition, rule, run_state_machine_as_test)

from conftest import DEPENDENCY_SIGNAL_SAFE, HERE, key_pair

SETTINGS = settings(
    stateful_step_count=20,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)
WORKER = os.path.join(HERE, "keycache_worker.py")
ANSWER_TIMEOUT = 120  # seconds; a worker that takes longer is taken as hung
KEY_COUNT = 3


# ---------------------------------------------------------------- the keys

def _modulus_octets(key):
    return key.n.to_bytes((key.n.bit_length() + 7) // 8, "big")


def _chosen_keys():
    """KEY_COUNT distinct 1024-bit keys, the same in every run (the suite's
    fixed keys, so that a derandomized run is the same run every time), none
    of whose moduli holds a line feed: a PEM header line carries another key's
    modulus raw, and a header ends at a line feed."""
    keys, slot = [], 0
    while len(keys) < KEY_COUNT:
        key = key_pair(1024, slot).key
        if b"\n" not in _modulus_octets(key):
            keys.append(key)
        slot += 1
    return keys


def _with_header(pem, header):
    begin, rest = pem.split(b"\n", 1)
    return begin + b"\n" + header + b"\n\n" + rest


def _each_line(pem, f):
    return b"\n".join(f(line) for line in pem.split(b"\n"))


def _body_lines(pem, f):
    lines = pem.split(b"\n")
    return b"\n".join([lines[0]] + [f(line) for line in lines[1:-1]] + [lines[-1]])


def _renderings(key, partner):
    """The key texts of `key`, by name, in the groups the rules draw from;
    `partner` is the key whose modulus the "other modulus" texts carry."""
    pem1 = key.export_key("PEM")
    public = key.publickey()
    ssh = public.export_key("OpenSSH")
    spki = public.export_key("PEM")
    foreign = _modulus_octets(partner)
    return {
        "private": {
            "PEM PKCS#1": pem1,
            "PEM PKCS#8": key.export_key("PEM", pkcs=8),
            "DER PKCS#1": key.export_key("DER"),
            "DER PKCS#8": key.export_key("DER", pkcs=8),
        },
        "private variants": {
            "PEM, a Comment header": _with_header(pem1, b"Comment: issuer key"),
            "PEM, trailing spaces": _each_line(pem1, lambda line: line + b"   "),
            "PEM, indented body": _body_lines(pem1, lambda line: b"  " + line),
            "PEM, CR LF": pem1.replace(b"\n", b"\r\n"),
            "PEM, final line feed": pem1 + b"\n",
        },
        "private, another modulus": {
            "PEM, a Comment header with another modulus": _with_header(
                pem1, b"Comment: " + foreign),
        },
        "public": {
            "OpenSSH": ssh,
            "PEM SubjectPublicKeyInfo": spki,
            "DER SubjectPublicKeyInfo": public.export_key("DER"),
            "PEM PKCS#1 public": PEM.encode(DerSequence([key.n, key.e]).encode(),
                                            "RSA PUBLIC KEY").encode(),
        },
        "public variants": {
            "OpenSSH, a comment": ssh + b" issuer@host",
            "OpenSSH, final line feed": ssh + b"\n",
            "PEM public, a Comment header": _with_header(spki, b"Comment: issuer key"),
            "PEM public, trailing spaces": _each_line(spki, lambda line: line + b" "),
        },
        "public, another modulus": {
            "OpenSSH, another modulus as comment": ssh + b" " + foreign,
        },
    }


def _reads_as(text, key, private):
    try:
        got = RSA.importKey(text)
    except (ValueError, IndexError, TypeError):
        return False
    return got.n == key.n and got.has_private() == private


class KeyTexts:
    """The keys, their texts that this PyCryptodome reads (a rendering is
    used only if it reads as its own key for every key), and texts that are
    no key at all."""

    def __init__(self):
        keys = _chosen_keys()
        # The key whose modulus the "another modulus" texts of key i carry.
        self.partner = [(i + 1) % len(keys) for i in range(len(keys))]
        per_key = [_renderings(k, keys[self.partner[i]]) for i, k in enumerate(keys)]
        self.count = len(keys)
        self.k = min((k.n.bit_length() + 7) // 8 for k in keys)
        self.texts = {}
        self.groups = {}
        for group in per_key[0]:
            private = group.startswith("private")
            names = [name for name in per_key[0][group]
                     if all(_reads_as(r[group][name], k, private)
                            for r, k in zip(per_key, keys))]
            self.groups[group] = names
            for i, r in enumerate(per_key):
                for name in names:
                    self.texts[i, name] = r[group][name]
        junk = {
            "empty": b"",
            "not a key": b"not a key",
            "PEM cut short": keys[0].export_key()[:200],
            "PEM without a body": b"-----BEGIN RSA PRIVATE KEY-----\n"
                                  b"-----END RSA PRIVATE KEY-----\n",
            "OpenSSH without a key": b"ssh-rsa AAAA",
        }
        self.junk = sorted(junk)
        for name, text in junk.items():
            self.texts["junk", name] = text
        self.components = [(k.n, k.e, k.d, k.p, k.q, k.u) for k in keys]

    def table(self):
        return {"components": self.components, "texts": self.texts}

    def names(self, *groups):
        """A strategy of rendering names from `groups`, each group as likely
        as the others (empty ones left out)."""
        return st.one_of(*[st.sampled_from(self.groups[g]) for g in groups if self.groups[g]])

    def ids(self, *groups):
        """A strategy of key text ids (key index, rendering) from `groups`."""
        return st.tuples(st.integers(0, self.count - 1), self.names(*groups))


_made = []


def key_texts():
    """The KeyTexts, made at the first use (not when the tests are collected)."""
    if not _made:
        _made.append(KeyTexts())
    return _made[0]


# Issuing draws mostly private key texts, reading mostly public ones; each
# also takes the other kind and junk, whose errors must match as well.
ISSUE_RENDERINGS = (("private",), ("private variants",), ("private, another modulus",),
                    ("public", "public variants"))
READ_RENDERINGS = (("public",), ("public variants",), ("public, another modulus",),
                   ("private", "private variants"))
JUNK = st.deferred(lambda: st.tuples(st.just("junk"), st.sampled_from(key_texts().junk)))
ISSUE_KEYS = st.deferred(lambda: st.one_of(*[key_texts().ids(*g) for g in ISSUE_RENDERINGS],
                                           JUNK))
READ_KEYS = st.deferred(lambda: st.one_of(*[key_texts().ids(*g) for g in READ_RENDERINGS],
                                          JUNK))
# The texts of one key: issuing with its private, reading with its public ones.
ISSUE_NAMES = st.deferred(lambda: st.one_of(*[key_texts().names(*g)
                                              for g in ISSUE_RENDERINGS[:3]]))
READ_NAMES = st.deferred(lambda: st.one_of(*[key_texts().names(*g)
                                             for g in READ_RENDERINGS[:3]]))
DATA = st.one_of(
    st.sampled_from([b"", b"licence: 10 seats", b"\x00", "\u20ac".encode()]),
    st.binary(max_size=12),
    st.text(max_size=8).map(lambda s: s.encode("utf-8")),
    # the longest, and too long
    st.deferred(lambda: st.binary(min_size=key_texts().k - 3, max_size=key_texts().k)),
)
HASHLIB_KINDS = ["None", "no blake2b", "honest", "raises", "short digest", "str digest",
                 "colliding digest"]
PATCHED = ["_import_keyDER", "construct"]
# What the process family does around the calls (the worker makes each).
IN_PLACE = ["a helper's code", "construct's defaults", "a keyword default"]
MODULE_GAMES = ["None: Crypto.IO", "deleted: Crypto.IO", "None: the OpenSSH reader",
                "deleted: the OpenSSH reader", "__import__ wrapped"]
RELOADS = ["Crypto.PublicKey.RSA", "Crypto.IO.PEM"]
EXIT_FUNCTIONS = ["run", "clear", "an exit function issues"]


# ------------------------------------------------------------- the workers

class Worker:
    def __init__(self, name, keeping):
        env = dict(os.environ)
        env["CORVENIC_KEY_CACHE"] = "1" if keeping else "0"
        self.name = name
        self.proc = subprocess.Popen([sys.executable, WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, cwd=HERE)

    def send(self, message):
        body = pickle.dumps(message, protocol=2)
        self.proc.stdin.write(struct.pack(">I", len(body)) + body)
        self.proc.stdin.flush()

    def _read(self, n):
        fd, chunks = self.proc.stdout.fileno(), []
        while n:
            ready, _, _ = select.select([fd], [], [], ANSWER_TIMEOUT)
            if not ready:
                raise AssertionError("the worker %s gave no answer in %d s"
                                     % (self.name, ANSWER_TIMEOUT))
            chunk = os.read(fd, n)
            if not chunk:
                raise AssertionError("the worker %s ended (status %s)"
                                     % (self.name, self.proc.wait()))
            chunks.append(chunk)
            n -= len(chunk)
        return b"".join(chunks)

    def receive(self):
        return pickle.loads(self._read(struct.unpack(">I", self._read(4))[0]))

    def close(self):
        try:
            self.send(("quit",))
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Workers:
    """The two processes, asked the same step at the same time."""

    def __init__(self):
        self.on = Worker("keeping on", True)
        self.off = Worker("keeping off", False)

    def ask(self, message):
        self.on.send(message)
        self.off.send(message)
        return self.on.receive(), self.off.receive()

    def close(self):
        self.on.close()
        self.off.close()


@pytest.fixture(scope="module")
def workers():
    pair = Workers()
    try:
        on, off = pair.ask(("init", key_texts().table()))
        # What the workers' own module says of keeping, before any call.
        assert on[0] == off[0] == "ready"
        assert on[1][2] is True and off[1][2] is False, (on, off)
        yield pair
    finally:
        pair.close()


# -------------------------------------------------------------- the steps

class Text:
    """A text an earlier step issued; its repr names that step."""

    def __init__(self, value, label):
        self.value = value
        self.label = label

    def __repr__(self):
        return self.label


def tampered(text, how, at):
    if how == "as issued":
        return text
    if how == "one bit flipped":
        raw = bytearray(base64.b64decode(text))
        raw[at % len(raw)] ^= 1 << (at % 8)
        return base64.b64encode(bytes(raw))
    if how == "cut short":
        return text[:-4]
    if how == "padding dropped":
        return text.rstrip(b"=")
    if how == "wrapped at 64":
        return b"\n".join(text[i:i + 64] for i in range(0, len(text), 64))
    if how == "a character outside Base64":
        p = at % (len(text) + 1)
        return text[:p] + b"!" + text[p:]
    if how == "random octets":
        k = key_texts().k
        raw = random.Random(at).getrandbits(8 * k).to_bytes(k, "big")
        return base64.b64encode(raw)
    raise ValueError(how)


TAMPERINGS = ["as issued", "one bit flipped", "cut short", "padding dropped",
              "wrapped at 64", "a character outside Base64", "random octets"]


def _short(value, limit=120):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "...(%d chars)" % len(text)


TEXTS = Bundle("texts")


class KeepingChangesOnlySpeed(RuleBasedStateMachine):
    """The steps every run takes; the subclasses add a family of their own."""

    workers = None  # set by the test

    def __init__(self):
        super().__init__()
        self.steps = []
        self.hashlib = None
        self.patched = None
        self.calls = 0  # codec calls since the last clear_key_cache()
        self.history = []  # the single calls made, for the same again
        self.ask(("reset",), "reset: a fresh process, nothing kept or replaced")

    def ask(self, message, label):
        self.steps.append(label)
        if message[0] in ("issue", "read", "burst"):
            self.calls += 1
        elif message[0] == "clear":
            self.calls = 0
        on, off = self.workers.ask(message)
        for answer in (on, off):
            if answer[0] in ("worker error", "crashed"):
                raise AssertionError("%s at step %d:\n%s" % (answer, len(self.steps) - 1,
                                                              self._steps()))
        if on != off:
            raise AssertionError(
                "keeping on and keeping off differ at step %d:\n%s\n"
                "  keeping on:  %s\n  keeping off: %s"
                % (len(self.steps) - 1, self._steps(), _short(on, 2000), _short(off, 2000)))
        return on

    def _steps(self):
        return "\n".join("  %2d. %s" % (n, label) for n, label in enumerate(self.steps))

    @rule(target=TEXTS, key=ISSUE_KEYS, data=DATA)
    def issue(self, key, data):
        return self._issue(key, data)

    def _issue(self, key, data):
        label = "rsa_pri_encrypt(%s, key %s)" % (_short(data, 60), key)
        self.history.append((("issue", key, data), label))
        answer = self.ask(("issue", key, data), label)
        if answer[0] != "ok":
            return multiple()
        made = len(self.steps) - 1
        self.steps[-1] += " -> text %d" % made
        return Text(ast.literal_eval(answer[1]).encode("ascii"),
                    "text %d (key %s)" % (made, key))

    @rule(text=TEXTS, how=st.sampled_from(TAMPERINGS), at=st.integers(0, 1 << 16), key=READ_KEYS)
    def read(self, text, how, at, key):
        self._read(text, how, at, key)

    def _read(self, text, how, at, key):
        value = tampered(text.value, how, at)
        label = "rsa_pub_decrypt(%s, %s, key %s)" % (text, how if how != "one bit flipped"
                                                     else "bit %d flipped" % at, key)
        self.history.append((("read", value, key), label))
        self.ask(("read", value, key), label)

    # The path that keeping is for: a key text that comes again soon.
    @precondition(lambda self: self.history)
    @rule(back=st.integers(1, 3))
    def again(self, back):
        message, label = self.history[-min(back, len(self.history))]
        self.ask(message, label + ", again")

    @precondition(lambda self: self.calls > 0)  # else it is a step that does nothing
    @rule()
    def clear(self):
        self.ask(("clear",), "clear_key_cache()")

    @rule(text=TEXTS, same=st.booleans(),
          calls=st.lists(st.one_of(st.tuples(st.just("issue"), ISSUE_KEYS, DATA),
                                   st.tuples(st.just("read"), READ_KEYS)),
                         min_size=2, max_size=4))
    def burst(self, text, same, calls):
        if same:
            calls = [calls[0]] * len(calls)
        steps, labels = [], []
        for call in calls:
            if call[0] == "issue":
                steps.append(call)
                labels.append("rsa_pri_encrypt(%s, key %s)" % (_short(call[2], 40), call[1]))
            else:
                steps.append(("read", text.value, call[1]))
                labels.append("rsa_pub_decrypt(%s, key %s)" % (text, call[1]))
        self.ask(("burst", steps), "%d threads at once: %s" % (len(steps), "; ".join(labels)))


class WithCallsAndStandIns(KeepingChangesOnlySpeed):
    """sys.modules["hashlib"] replaced: before the first call that could keep
    a key (the first step), or later; and put back."""

    examples = 50

    def _install(self, kind):
        self.ask(("install hashlib", kind), "sys.modules['hashlib'] = stand-in: %s" % kind)
        self.hashlib = kind

    @initialize(kind=st.sampled_from([None] + HASHLIB_KINDS))
    def start(self, kind):
        if kind is not None:
            self._install(kind)

    @precondition(lambda self: self.hashlib is None)
    @rule(kind=st.sampled_from(HASHLIB_KINDS))
    def install_hashlib(self, kind):
        self._install(kind)

    @precondition(lambda self: self.hashlib is not None)
    @rule()
    def remove_hashlib(self):
        self.ask(("remove hashlib",), "sys.modules['hashlib'] put back")
        self.hashlib = None


class WithPatchedDependency(KeepingChangesOnlySpeed):
    """A function that RSA.importKey calls, patched to give another key for
    one key's texts: the key whose modulus that key's "another modulus" texts
    carry."""

    # A difference here takes a patch, a call with the right text while it is
    # in place, its undoing and the same call again: more examples.
    examples = 100

    def __init__(self):
        super().__init__()
        self.patched_key = None

    # Every example of this family starts patched; those without a patch are
    # the other family's.
    @initialize(where=st.sampled_from(PATCHED), src=st.integers(0, KEY_COUNT - 1))
    def start(self, where, src):
        self.patch(where, src)

    @precondition(lambda self: self.patched is None)
    @rule(where=st.sampled_from(PATCHED), src=st.integers(0, KEY_COUNT - 1),
          clear=st.booleans())
    def patch(self, where, src, clear=False):
        dst = key_texts().partner[src]
        self.ask(("patch", where, src, dst),
                 "RSA.%s patched: key %d's texts give key %d" % (where, src, dst))
        if clear:
            self.ask(("clear",), "clear_key_cache()")
        self.patched = where
        self.patched_key = src

    @precondition(lambda self: self.patched_key is not None)
    @rule(target=TEXTS, name=ISSUE_NAMES, data=DATA)
    def issue_with_the_patched_key(self, name, data):
        return self._issue((self.patched_key, name), data)

    @precondition(lambda self: self.patched_key is not None)
    @rule(text=TEXTS, name=READ_NAMES)
    def read_with_the_patched_key(self, text, name):
        self._read(text, "as issued", 0, (self.patched_key, name))

    # Here the calls are those with the texts of the key that is, or was,
    # patched (the other family makes all the others), and clear_key_cache()
    # comes only, if so drawn, with a patch or its undoing: more of the
    # sequences then keep what was imported around a patch, which is what
    # this family is about.
    issue = read = burst = clear = None

    @precondition(lambda self: self.patched is not None)
    @rule(clear=st.booleans())
    def unpatch(self, clear):
        self.ask(("unpatch",), "RSA.%s put back" % self.patched)
        if clear:
            self.ask(("clear",), "clear_key_cache()")
        self.patched = None


class WithProcessGames(KeepingChangesOnlySpeed):
    """What a program or its test harness does to the process around the
    calls: forks (the example goes on in the child), a signal handler that
    raises at moving points of a call, sys.modules entries that importKey
    imports from made None or deleted, __import__ wrapped, functions of the
    RSA module changed in place, reloads, and the exit functions run or
    cleared by a harness."""

    examples = 40

    def __init__(self):
        super().__init__()
        self.in_place = False
        self.modules = False

    @rule()
    def fork(self):
        self.ask(("fork",), "fork(): the example goes on in the child")

    @precondition(lambda self: DEPENDENCY_SIGNAL_SAFE)
    @rule(call=st.one_of(st.tuples(st.just("issue"), ISSUE_KEYS, DATA),
                         st.tuples(st.just("read"), TEXTS, READ_KEYS)))
    def alarms(self, call):
        if call[0] == "read":
            step, label = ("read", call[1].value, call[2]), "rsa_pub_decrypt(%s, key %s)" % (
                call[1], call[2])
        else:
            step, label = call, "rsa_pri_encrypt(%s, key %s)" % (_short(call[2], 40), call[1])
        self.ask(("alarms", step), "under moving alarms: " + label)

    @precondition(lambda self: not self.in_place)
    @rule(kind=st.sampled_from(IN_PLACE))
    def patch_in_place(self, kind):
        self.ask(("patch in place", kind), "changed in place: %s" % kind)
        self.in_place = True

    @precondition(lambda self: self.in_place)
    @rule()
    def undo_in_place(self):
        self.ask(("undo in place",), "the change in place undone")
        self.in_place = False

    @precondition(lambda self: not self.modules)
    @rule(kind=st.sampled_from(MODULE_GAMES))
    def modules_game(self, kind):
        self.ask(("modules", kind), "sys.modules or __import__: %s" % kind)
        self.modules = True

    @precondition(lambda self: self.modules)
    @rule()
    def modules_put_back(self):
        self.ask(("modules put back",), "sys.modules and __import__ put back")
        self.modules = False

    @rule(name=st.sampled_from(RELOADS))
    def reload(self, name):
        self.ask(("reload", name), "importlib.reload(%s)" % name)

    @rule(kind=st.sampled_from(EXIT_FUNCTIONS), key=ISSUE_KEYS)
    def exit_functions(self, kind, key):
        self.ask(("exit functions", kind, ("issue", key, b"at exit")),
                 "a harness: exit functions %s (key %s)" % (kind, key))


def test_the_key_texts_read_as_their_keys():
    # The renderings that every PyCryptodome since the oldest one admitted
    # reads; the rules would lose their main paths without them.
    for group in ("private", "public"):
        assert len(key_texts().groups[group]) == 4, key_texts().groups
    assert key_texts().groups["public variants"], key_texts().groups


@pytest.mark.parametrize("machine", [WithCallsAndStandIns, WithPatchedDependency,
                                     WithProcessGames],
                         ids=["calls, threads and stand-ins", "patches in the dependency",
                              "forks, alarms, imports, reloads and exit functions"])
def test_keeping_changes_only_speed(workers, machine):
    machine.workers = workers
    # (empty: the family's own number)
    examples = int(os.environ.get("CORVENIC_DIFF_EXAMPLES") or machine.examples)
    run_state_machine_as_test(machine, settings=settings(SETTINGS, max_examples=examples))
