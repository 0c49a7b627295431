"""The module frame: namespace, class, method objects, lifecycle, tracebacks."""
import builtins
import functools
import inspect
import pickle
import sys
import traceback
import types
import weakref

import pytest

import reference
from conftest import method_entries, run_python

# What the tests take as given is read from the module itself (its class and
# method objects) or from the plain rendering, never restated here.


def rendered(name):
    return reference.functions()[name]


class TestNamespace:
    def test_names_in_order(self, security):
        names = list(vars(security))
        host = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
        assert names[: len(host)] == host
        assert names[len(host):] == [
            "__builtins__", "base64", "Crypto", "PKCS1_OAEP", "ceil_div", "bytes_to_long",
            "long_to_bytes", "RSA", "__author__", "__date__", "__contact__", "__copyright__",
            "Security", "__test__",
        ]

    def test_values(self, security):
        import base64
        import Crypto
        from Crypto.Cipher import PKCS1_OAEP
        from Crypto.PublicKey import RSA
        from Crypto.Util import number

        assert security.__builtins__ is builtins
        assert security.base64 is base64
        assert security.Crypto is Crypto
        assert security.PKCS1_OAEP is PKCS1_OAEP
        assert security.RSA is RSA
        assert security.ceil_div is number.ceil_div
        assert security.bytes_to_long is number.bytes_to_long
        assert security.long_to_bytes is number.long_to_bytes
        assert security.__date__ == "2021/6/25"
        for attr in ("__author__", "__contact__", "__copyright__"):
            value = getattr(security, attr)
            assert isinstance(value, str) and value and "\n" not in value
        assert "@" in security.__contact__
        assert security.__test__ == {} and type(security.__test__) is dict
        assert security.__name__ == "corvenic.security"
        assert security.__package__ == "corvenic"
        assert security.__doc__ is None
        assert security.__file__ == security.__spec__.origin
        assert not hasattr(security, "__path__")
        assert sys.modules["corvenic.security"] is security

    def test_class(self, Security):
        assert Security.__bases__ == (object,)
        assert type(Security) is type
        assert Security.__module__ == "corvenic.security"
        assert Security.__qualname__ == "Security" and Security.__name__ == "Security"
        assert Security.__doc__ is None
        own = [n for n in vars(Security) if not (n.startswith("__") and n.endswith("__"))]
        assert own == list(reference.functions())
        for name in own:
            assert type(vars(Security)[name]) is staticmethod


METHODS = list(reference.functions())


@pytest.mark.parametrize("name", METHODS)
class TestMethodObjects:
    def test_attributes(self, security, Security, name):
        f = getattr(Security, name)
        assert vars(Security)[name].__func__ is f
        assert f.__name__ == name
        assert f.__qualname__ == "Security." + name
        assert f.__module__ == "corvenic.security"
        assert f.__globals__ is vars(security)
        assert f.__defaults__ == rendered(name).__defaults__
        assert f.__kwdefaults__ is None
        assert f.__annotations__ == {}
        assert (f.__doc__ is None) == (name != "rsa_pri_encrypt")
        assert getattr(Security(), name) is f

    def test_code_and_signature(self, Security, name):
        f = getattr(Security, name)
        code = f.__code__
        assert code.co_argcount == 2
        assert code.co_kwonlyargcount == 0
        assert code.co_varnames == rendered(name).__code__.co_varnames
        assert code.co_nlocals == len(code.co_varnames)
        assert code.co_filename == "corvenic/security"
        assert code.co_name == name
        assert inspect.signature(f) == inspect.signature(rendered(name))
        assert inspect.isroutine(f)

    @pytest.mark.parametrize("run", ["call", "exec"])
    def test_running_the_code_object(self, Security, name, run):
        # The code only describes the method; run anyway, it raises the same
        # on every version.
        code = getattr(Security, name).__code__
        if run == "call":
            expected = AssertionError
            run_it = lambda: types.FunctionType(code, {})(1, 2)  # noqa: E731
        else:
            # exec passes no arguments, so binding refuses before any bytecode
            # runs: this row shows that the parameters are real ones.
            expected = TypeError
            run_it = lambda: exec(code, {})  # noqa: E731
        with pytest.raises(expected) as info:
            run_it()
        if run == "call":  # and the error stands on the method's first line
            assert info.traceback[-1].lineno + 1 == code.co_firstlineno

    @pytest.mark.parametrize("holder", [
        lambda f: weakref.ref(f)(),
        lambda f: weakref.proxy(f).__name__ and f,
        lambda f: next(iter(weakref.WeakSet([f]))),
        lambda f: weakref.WeakKeyDictionary({f: 1}) and f,
        lambda f: weakref.WeakValueDictionary({1: f})[1],
        lambda f: functools.lru_cache()(lambda g: g)(weakref.ref(f))(),
    ], ids=["ref", "proxy", "WeakSet", "WeakKeyDictionary", "WeakValueDictionary",
            "cached ref"])
    def test_weak_references(self, Security, name, holder):
        f = getattr(Security, name)
        assert holder(f) is f
        registry = weakref.WeakKeyDictionary()
        registry[f] = "seen"
        assert registry[f] == "seen" and len(registry) == 1

    def test_weak_references_go_when_the_method_does(self, name):
        # A method object freed (here, in a cycle through its __dict__) calls
        # back its weak references and leaves them dead, proxies included.
        proc = run_python("""
            import gc, weakref
            import corvenic.security as m
            f = vars(m.Security)["{name}"].__func__
            delattr(m.Security, "{name}")
            f.me = f
            called = []
            r = weakref.ref(f, lambda ref: called.append(1))
            p = weakref.proxy(f)
            del f
            gc.collect()
            try:
                p.__name__
                proxy = "alive"
            except ReferenceError:
                proxy = "dead"
            print(called, r() is None, proxy)
        """.format(name=name))
        assert proc.stdout.split() == ["[1]", "True", "dead"]

    def test_defaults_writable_but_ignored(self, Security, name):
        f = getattr(Security, name)
        old = f.__defaults__
        try:
            f.__defaults__ = (b"surprise", b"surprise")
            assert f.__defaults__ == (b"surprise", b"surprise")
            f.__defaults__ = None
            assert f.__defaults__ is None
            with pytest.raises(TypeError):
                f.__defaults__ = [1, 2]
        finally:
            f.__defaults__ = old
        assert f.__defaults__ == old

    def test_pickles_by_reference(self, Security, name):
        f = getattr(Security, name)
        assert pickle.loads(pickle.dumps(f)) is f

    def test_repr(self, Security, name):
        assert repr(getattr(Security, name)).startswith("<function Security." + name + " at ")


def test_docstring(Security):
    doc = Security.rsa_pri_encrypt.__doc__
    lines = doc.split("\n")
    assert len(lines) == 22 and lines[-1] == " " * 8  # 21 lines, each ended by a break
    body = lines[:-1]
    assert body[0] == "" and body[15] == ""
    assert all(line.startswith(" " * 8) for line in body if line)
    assert "rfc2313" in body[1] and "rfc3447" in body[16] and "7.1.1" in body[16]
    table = "\n".join(body[2:15])
    for symbol in ("ab", "BT", "EB", "ED", "MD'", "PS", "mod n", "X || Y"):
        assert symbol in table
    assert body[14].strip().startswith("||X||")
    assert body[17].strip() == "DB = lHash || PS || 0x01 || M."
    assert [line.strip() for line in body[18:]] == [":param plaintext:", ":param prk:", ":return:"]


class TestGlobalsAtCallTime:
    def test_rebinding_rsa(self, security, Security, restore_globals):
        calls = []

        class FakeRSA:
            @staticmethod
            def generate(length):
                calls.append(length)
                return FakeKey()

        class FakeKey:
            def exportKey(self, **kw):
                return ("exported", kw)

        restore_globals["RSA"] = FakeRSA
        key, export = Security.generate_rsa_private(7)
        assert calls == [7]
        assert isinstance(key, FakeKey)
        assert export == ("exported", {"format": "PEM"})

    def test_deleted_global_is_name_error(self, Security, restore_globals):
        del restore_globals["RSA"]
        with pytest.raises(NameError, match=r"^name 'RSA' is not defined$") as info:
            Security.generate_rsa_private(1024)
        assert len(method_entries(info.tb, "generate_rsa_private")) == 1

    def test_an_error_in_the_lookup_reaches_the_caller(self, Security, restore_globals):
        # A key in the namespace with the name's hash whose first comparison
        # raises: the lookup fails after that one comparison, as a global's
        # lookup fails in Python code, and the builtins are never asked.
        class Compared(Exception):
            pass

        compared = []

        class Colliding:
            def __hash__(self):
                return hash("RSA")

            def __eq__(self, other):
                compared.append(other)
                if len(compared) == 1:
                    raise Compared(other)
                return False

        del restore_globals["RSA"]
        restore_globals[Colliding()] = None
        with pytest.raises(Compared) as info:
            Security.generate_rsa_private(1024)
        assert info.value.args == ("RSA",)
        assert compared == ["RSA"]
        assert len(method_entries(info.tb, "generate_rsa_private")) == 1

    def test_falls_back_to_builtins(self, Security, restore_globals, monkeypatch):
        sentinel = object()

        class FromBuiltins:
            @staticmethod
            def generate(length):
                raise LookupError(sentinel)

        del restore_globals["RSA"]
        monkeypatch.setattr(builtins, "RSA", FromBuiltins, raising=False)
        with pytest.raises(LookupError) as info:
            Security.generate_rsa_private()
        assert info.value.args == (sentinel,)

    def test_captured_value_error_survives_builtins_change(self, Security, kp1024,
                                                          monkeypatch):
        class Other(Exception):
            pass

        monkeypatch.setattr(builtins, "ValueError", Other)
        with pytest.raises(builtins.__dict__["Exception"]) as info:
            Security.rsa_pub_decrypt(b"AAAA", kp1024.public_ssh)
        assert type(info.value).__name__ == "ValueError"
        assert not isinstance(info.value, Other)


class TestTracebacks:
    @pytest.mark.parametrize("name, args, exc", [
        ("rsa_pri_encrypt", (1, 2, 3), TypeError),
        ("rsa_pri_encrypt", ("text", b""), AssertionError),
        ("rsa_pri_encrypt", (b"", b"not a key"), ValueError),
        ("rsa_pub_decrypt", (b"", b"not a key"), ValueError),
        ("generate_rsa_private", (12,), ValueError),
        ("generate_rsa_public", (None,), AssertionError),
    ])
    def test_one_entry_per_failure(self, Security, name, args, exc):
        with pytest.raises(exc) as info:
            getattr(Security, name)(*args)
        entries = method_entries(info.tb, name)
        assert len(entries) == 1
        assert entries[0].filename == "corvenic/security"
        others = [f.name for f in __import__("traceback").extract_tb(info.tb)
                  if f.name.startswith("corvenic.security")]
        assert others == ["corvenic.security.Security." + name]

    def test_entry_sits_between_caller_and_dependency(self, Security):
        import traceback

        with pytest.raises(ValueError) as info:
            Security.rsa_pri_encrypt(b"", b"not a key")
        frames = traceback.extract_tb(info.tb)
        names = [f.name for f in frames]
        mine = names.index("corvenic.security.Security.rsa_pri_encrypt")
        assert frames[mine - 1].filename == __file__
        assert "Crypto" in frames[mine + 1].filename

    def test_entries_name_the_failing_step(self, Security, kp1024):
        with pytest.raises(AssertionError) as first:
            Security.rsa_pri_encrypt("text", b"")
        with pytest.raises(AssertionError) as second:
            Security.rsa_pri_encrypt(b"", "text")
        with pytest.raises(ValueError) as length:
            Security.rsa_pub_decrypt(b"AAAA", kp1024.public_ssh)
        lines = [method_entries(i.tb, n)[0].lineno for i, n in (
            (first, "rsa_pri_encrypt"), (second, "rsa_pri_encrypt"),
            (length, "rsa_pub_decrypt"))]
        assert lines[0] + 1 == lines[1]
        assert lines[2] > lines[1]

    @pytest.mark.parametrize("name, bind, args", [
        ("rsa_pri_encrypt", {}, ("text", b"")),
        ("rsa_pri_encrypt", {}, (b"", "text")),
        ("rsa_pri_encrypt", {}, (b"", b"not a key")),
        ("rsa_pri_encrypt", {"Crypto": None}, (b"", "KEY")),
        ("rsa_pri_encrypt", {"ceil_div": None}, (b"", "KEY")),
        ("rsa_pri_encrypt", {}, (b"z" * 127, "KEY")),
        ("rsa_pri_encrypt", {}, (b"", "PUBLIC")),
        ("rsa_pri_encrypt", {"long_to_bytes": None}, (b"", "KEY")),
        ("rsa_pri_encrypt", {"base64": None}, (b"", "KEY")),
        ("rsa_pub_decrypt", {}, (b"", "text")),
        ("rsa_pub_decrypt", {}, (b"A", "PUBLIC")),
        ("rsa_pub_decrypt", {}, (b"AAAA", b"not a key")),
        ("rsa_pub_decrypt", {}, (b"AAAA", "PUBLIC")),
        ("rsa_pub_decrypt", {"bytes_to_long": None}, ("TEXT", "PUBLIC")),
        ("rsa_pub_decrypt", {"long_to_bytes": None}, ("TEXT", "PUBLIC")),
        ("rsa_pub_decrypt", {}, ("OTHER", "PUBLIC")),
        ("rsa_pub_decrypt", {}, ("NOT UTF-8", "PUBLIC")),
        ("generate_rsa_private", {}, (12,)),
        ("generate_rsa_private", {}, (1024, "nonsense")),
        ("generate_rsa_public", {}, (None,)),
        ("generate_rsa_public", {}, ("KEY OBJECT", "nonsense")),
    ])
    def test_entry_line_is_the_renderings(self, Security, rendering, kp1024, restore_globals,
                                          name, bind, args):
        # The plain rendering is laid out on the module's lines: the same
        # failure must point at the same statement in both.
        text = Security.rsa_pri_encrypt(b"x", kp1024.private_pem).encode()
        values = {"KEY": kp1024.private_pem, "PUBLIC": kp1024.public_ssh, "TEXT": text,
                  "KEY OBJECT": kp1024.key,
                  "OTHER": reference.raw_private(b"\x00\x02" + b"\xff" * 125, kp1024.key),
                  "NOT UTF-8": reference.raw_private(b"\x00\x01" + b"\xff" * 124 + b"\x00\xff",
                                                     kp1024.key)}
        args = tuple(values.get(a, a) if isinstance(a, str) else a for a in args)
        for key in bind:
            del restore_globals[key]
        with pytest.raises(Exception) as mine:
            getattr(Security, name)(*args)
        with pytest.raises(Exception) as plain:
            rendering[name](*args)
        assert type(mine.value) is type(plain.value)
        assert str(mine.value) == str(plain.value)
        line = [f.lineno for f in traceback.extract_tb(plain.tb)
                if f.filename == reference.FILENAME and f.name == name][-1]
        assert method_entries(mine.tb, name)[0].lineno == line

    def test_binding_errors_point_at_def(self, Security):
        for name in METHODS:
            with pytest.raises(TypeError) as info:
                getattr(Security, name)(1, 2, 3)
            line = method_entries(info.tb, name)[0].lineno
            assert line == getattr(Security, name).__code__.co_firstlineno

    @pytest.mark.parametrize("name, args", [
        ("rsa_pri_encrypt", (b"", b"not a key")),     # the key import, far below "def"
        ("rsa_pri_encrypt", (b"z" * 127, "KEY")),     # the private-key operation
        ("rsa_pri_encrypt", (b"", "PUBLIC")),
        ("rsa_pri_encrypt", (b"", "text")),
        ("rsa_pub_decrypt", (b"AAAA", "PUBLIC")),     # the length test
        ("generate_rsa_private", (12,)),
        ("generate_rsa_public", (None,)),
        ("rsa_pub_decrypt", (1, 2, 3)),               # binding
    ])
    def test_entry_code_is_made_once_per_line(self, Security, kp1024, name, args):
        values = {"KEY": kp1024.private_pem, "PUBLIC": kp1024.public_ssh}
        args = tuple(values.get(a, a) if isinstance(a, str) else a for a in args)
        codes = []
        for _ in range(3):
            with pytest.raises(Exception) as info:
                getattr(Security, name)(*args)
            tb = info.tb
            while tb is not None and tb.tb_frame.f_code.co_name != (
                    "corvenic.security.Security." + name):
                tb = tb.tb_next
            codes.append(tb.tb_frame.f_code)
        assert codes[0] is codes[1] is codes[2]

    def test_failures_leave_no_state(self, Security, kp1024):
        # The same failure repeated gives the same exception and one entry each time.
        for _ in range(3):
            with pytest.raises(ValueError) as info:
                Security.rsa_pub_decrypt(b"AAAA", kp1024.public_ssh)
            assert len(method_entries(info.tb, "rsa_pub_decrypt")) == 1


class TestLifecycle:
    def test_reimport_gives_same_module(self, security, restore_globals):
        import importlib

        restore_globals["marker"] = "kept"
        del sys.modules["corvenic.security"]
        try:
            again = importlib.import_module("corvenic.security")
        finally:
            sys.modules["corvenic.security"] = security
        assert again is security
        assert again.marker == "kept"
        assert importlib.reload(security) is security
        assert security.marker == "kept"

    def test_fresh_process_reimport_and_reload(self):
        run_python("""
            import importlib, sys
            import corvenic.security as s
            ns = dict(vars(s)); cls = s.Security
            s.RSA = "rebound"
            del sys.modules["corvenic.security"]
            import corvenic.security as t
            assert t is s and t.Security is cls and t.RSA == "rebound"
            assert importlib.reload(t) is t and t.Security is cls and t.RSA == "rebound"
            assert list(vars(t)) == list(ns)
        """)

    def test_create_returns_held_module_for_any_spec(self):
        proc = run_python("""
            import importlib.util
            import corvenic.security as s
            spec = importlib.util.spec_from_file_location("elsewhere.security", s.__file__)
            print(importlib.util.module_from_spec(spec) is s)
        """)
        assert proc.stdout.split() == ["True"]

    def test_second_module_object_refused(self):
        # Two module objects created before either is initialised: the second exec fails.
        proc = run_python("""
            import importlib.util
            spec = importlib.util.find_spec("corvenic.security")
            first = importlib.util.module_from_spec(spec)
            second = importlib.util.module_from_spec(spec)
            print(first is second)
            spec.loader.exec_module(first)
            try:
                spec.loader.exec_module(second)
            except RuntimeError as e:
                print(e)
            spec.loader.exec_module(first)
            again = importlib.import_module("corvenic.security")
            print(again is first, hasattr(second, "Security"))
        """)
        assert proc.stdout.splitlines() == [
            "False",
            "Module 'security' has already been imported. Re-initialisation is not supported.",
            "True False",
        ]

    def test_missing_dependency_then_success(self):
        proc = run_python("""
            import sys, traceback
            class Block:
                def find_spec(self, name, path=None, target=None):
                    if name == "Crypto" or name.startswith("Crypto."):
                        raise ModuleNotFoundError("No module named 'Crypto'", name="Crypto")
            blocker = Block()
            sys.meta_path.insert(0, blocker)
            for attempt in range(3):
                try:
                    import corvenic.security
                except ModuleNotFoundError as e:
                    names = [f.name for f in traceback.extract_tb(e.__traceback__)]
                    print(type(e).__name__, names.count("init corvenic.security"),
                          "corvenic.security" in sys.modules)
            sys.meta_path.remove(blocker)
            import corvenic.security as s
            print(sorted(k for k in vars(s) if not k.startswith("__"))[:3])
            k, pem = s.Security.generate_rsa_private(1024)
            print(type(pem).__name__)
        """)
        lines = proc.stdout.splitlines()
        assert lines[:3] == ["ModuleNotFoundError 1 False"] * 3
        assert lines[3:] == ["['Crypto', 'PKCS1_OAEP', 'RSA']", "bytes"]

    def test_missing_from_import_name(self):
        proc = run_python("""
            import sys, traceback
            import Crypto.Cipher
            vars(Crypto.Cipher).pop("PKCS1_OAEP", None)
            sys.modules.pop("Crypto.Cipher.PKCS1_OAEP", None)
            class Block:
                def find_spec(self, name, path=None, target=None):
                    if name == "Crypto.Cipher.PKCS1_OAEP":
                        raise ModuleNotFoundError(name, name=name)
            sys.meta_path.insert(0, Block())
            try:
                import corvenic.security
            except ImportError as e:
                names = [f.name for f in traceback.extract_tb(e.__traceback__)]
                print(type(e).__name__, "|", e, "|", names.count("init corvenic.security"))
        """)
        assert proc.stdout.strip() == "ImportError | cannot import name PKCS1_OAEP | 1"

    def test_version_warning_silent_on_match(self):
        proc = run_python("import corvenic.security", "-W", "error")
        assert proc.stderr == ""


# Other interpreters of the same process: each row is where the module is
# imported, in order ("main" or a new subinterpreter), and what each import
# does. Whichever interpreter imports it first keeps it; every other one is
# refused, also one that comes after an ended one (on 3.6 often at the same
# address), and the module keeps working where it was first imported.
INTERPRETERS = [
    pytest.param(["main", "sub"], ["imported", "refused"], id="main first"),
    pytest.param(["main"] + ["sub"] * 10 + ["main"], ["imported"] + ["refused"] * 10 +
                 ["imported"], id="main first, ten others"),
    pytest.param(["sub", "main"], ["imported", "refused"], id="subinterpreter first"),
    pytest.param(["sub"] * 4, ["imported"] + ["refused"] * 3,
                 id="after an ended subinterpreter"),
]


@pytest.mark.parametrize("where, outcomes", INTERPRETERS)
def test_one_interpreter_per_process(where, outcomes):
    code = "\n".join([
        "import sys",
        "try:",
        "    import corvenic.security as s",
        "    sys.stdout.write('imported\\n' if s.Security.rsa_pri_encrypt else 'dead\\n')",
        "except ImportError as e:",
        "    sys.stdout.write('refused: %s\\n' % e)",
    ])
    proc = run_python("""
        import sys
        try:
            import _testcapi
        except ImportError:
            print("skip"); raise SystemExit
        for where in {where!r}:
            if where == "main":
                exec({code!r})
            else:
                _testcapi.run_in_subinterp({code!r})
            sys.stdout.flush()
    """.format(where=where, code=code))
    if proc.stdout.strip() == "skip":
        pytest.skip("_testcapi not available")
    refused = ("refused: Interpreter change detected - this module can only be loaded "
               "into one interpreter per process.")
    assert proc.stdout.splitlines() == [refused if o == "refused" else o for o in outcomes]


def test_an_isolated_interpreter_is_refused_by_the_interpreter_itself():
    # An interpreter that checks its extensions (isolated, even with the main
    # GIL) is refused before the module is created, so it is not recorded as
    # the first one: the main interpreter imports it afterwards.
    proc = run_python("""
        try:
            import _interpreters
            config = _interpreters.new_config("isolated", gil="shared")
        except (ImportError, AttributeError):
            print("skip"); raise SystemExit
        sub = _interpreters.create(config)
        failed = _interpreters.run_string(sub, "import corvenic.security")
        print(failed.type.__name__ if failed else "imported")
        import corvenic.security
        print("imported" if corvenic.security.Security else "dead")
    """)
    if proc.stdout.strip() == "skip":
        pytest.skip("no configurable interpreters before 3.13")
    assert proc.stdout.split() == ["ImportError", "imported"]


class TestOptimizeFlag:
    def test_assertions_follow_minus_o(self):
        # Without the checks, the defaults go on to the dependency and the host.
        proc = run_python("""
            import corvenic.security as s
            from Crypto.PublicKey import RSA
            S = s.Security
            def kind(call):
                try:
                    call()
                except Exception as e:
                    return type(e).__name__
            print(kind(S.rsa_pri_encrypt), kind(lambda: RSA.importKey(None)))
            print(kind(S.rsa_pub_decrypt), kind(lambda: __import__("base64").b64decode("")))
            print(kind(S.generate_rsa_public))
        """, "-O")
        first, second, third = proc.stdout.splitlines()
        mine, dependency = first.split()
        assert mine == dependency != "AssertionError"
        # b64decode("") succeeds; the key import of None fails next.
        assert second.split() == [dependency, "None"]
        assert third == "AttributeError"

    def test_flag_read_at_every_call(self):
        proc = run_python("""
            import ctypes, corvenic.security as s
            flag = ctypes.c_int.in_dll(ctypes.pythonapi, "Py_OptimizeFlag")
            def kind():
                try:
                    s.Security.generate_rsa_public(None)
                except Exception as e:
                    return type(e).__name__
            print(kind())
            flag.value = 1
            print(kind())
            flag.value = 0
            print(kind())
        """)
        assert proc.stdout.split() == ["AssertionError", "AttributeError", "AssertionError"]


@pytest.mark.parametrize("probe", [
    "repr(f)", "f.__name__", "f.__qualname__", "f.__code__.co_name", "f.__globals__['RSA']",
    "str(inspect.signature(f))", "f(1024)[0].n.bit_length()", "f(1, 2, 3)",
    "pickle.dumps(f)",
])
def test_usable_after_the_collectors_clear(probe):
    # tp_clear runs on objects the collector frees, and code (a finaliser)
    # may still reach them afterwards: what the function relies on stays.
    proc = run_python("""
        import ctypes, inspect, pickle
        import corvenic.security as m
        f = m.Security.generate_rsa_private
        # tp_clear is the 25th pointer-sized field of a type object on every
        # supported version (after the object header, name, sizes and slots).
        slot = ctypes.c_void_p.from_address(id(type(f)) + 24 * ctypes.sizeof(ctypes.c_void_p))
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot.value)
        assert clear(f) == 0
        try:
            print(repr({probe})[:40])
        except TypeError as e:
            print("TypeError", e)
        print(f.__module__, f.__doc__, f.__defaults__)
    """.format(probe=probe), check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 and lines[1] == "None None None"
