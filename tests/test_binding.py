"""Argument binding: which values reach a method body, and every TypeError text."""
import pytest

import corvenic.security
from conftest import method_entries

# The methods and their parameters, as the module's own method objects
# describe them.
METHODS = [n for n, v in vars(corvenic.security.Security).items()
           if isinstance(v, staticmethod)]
CODES = {name: getattr(corvenic.security.Security, name).__code__ for name in METHODS}
PARAMS = {name: code.co_varnames[:code.co_argcount] for name, code in CODES.items()}

# Each body's first use of its arguments, with the module globals replaced, so
# that the bound values can be seen. They run with assertions on, so the
# codec probes pass bytes.


class Probe(Exception):
    pass


@pytest.fixture
def seen(restore_globals):
    """Rebinds the globals so that each method reports the two values it received."""
    class Seen(list):
        key = None

    got = Seen()

    class FakeRSA:
        class RsaKey:
            pass

        @staticmethod
        def generate(length):
            got.append(("length", length))
            return FakeKey()

    class FakeKey(FakeRSA.RsaKey):
        def exportKey(self, format):
            got.append(("format", format))
            raise Probe

        def publickey(self):
            return self

    class FakeBase64:
        @staticmethod
        def b64decode(text):
            got.append(("text", text))
            raise Probe

    class FakeOAEP:
        new = None

    def import_key(text):
        got.append(("key", text))
        raise Probe

    FakeRSA.importKey = staticmethod(import_key)
    restore_globals.update(RSA=FakeRSA, base64=FakeBase64, PKCS1_OAEP=FakeOAEP)
    got.key = FakeKey()
    return got


def bound_values(Security, seen, name, *args, **kwargs):
    """What the body of `name` received for its two parameters."""
    first, second = PARAMS[name]
    if name == "generate_rsa_public":
        # The first value is a key object (checked); the format shows in exportKey.
        with pytest.raises(Probe):
            getattr(Security, name)(*args, **kwargs)
        return seen[-1][1]
    with pytest.raises(Probe):
        getattr(Security, name)(*args, **kwargs)
    return [v for _, v in seen]


@pytest.mark.parametrize("call, expected", [
    ((), [4096, "PEM"]),
    ((1,), [1, "PEM"]),
    ((1, "DER"), [1, "DER"]),
    (((), {"length": 2}), [2, "PEM"]),
    (((), {"export_format": "X"}), [4096, "X"]),
    (((), {"export_format": "X", "length": 3}), [3, "X"]),
    (((5,), {"export_format": "Y"}), [5, "Y"]),
    (((), {}), [4096, "PEM"]),
])
def test_generate_rsa_private_binds(Security, seen, call, expected):
    if len(call) == 2 and isinstance(call[1], dict):
        args, kwargs = call
    else:
        args, kwargs = call, {}
    assert bound_values(Security, seen, "generate_rsa_private", *args, **kwargs) == expected


@pytest.mark.parametrize("args, kwargs, expected", [
    ((b"data", b"key"), {}, [b"key"]),
    ((b"data",), {"prk": b"key"}, [b"key"]),
    ((), {"prk": b"key", "plaintext": b"d"}, [b"key"]),
])
def test_rsa_pri_encrypt_binds(Security, seen, args, kwargs, expected):
    assert bound_values(Security, seen, "rsa_pri_encrypt", *args, **kwargs) == expected


def test_prk_alone_leaves_plaintext_at_its_default(Security, seen, restore_globals):
    # The default plaintext is "", which the check refuses before the key is read.
    with pytest.raises(AssertionError):
        Security.rsa_pri_encrypt(prk=b"key")
    assert seen == []


@pytest.mark.parametrize("args, kwargs, expected", [
    ((b"text", b"key"), {}, [b"text"]),
    ((), {"pbk": b"key", "cipher_text": b"t"}, [b"t"]),
    ((b"t",), {"pbk": b"key"}, [b"t"]),
])
def test_rsa_pub_decrypt_binds(Security, seen, args, kwargs, expected):
    assert bound_values(Security, seen, "rsa_pub_decrypt", *args, **kwargs) == expected


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, "OpenSSH"),
    (("KEY", "PEM"), {}, "PEM"),
    (("KEY",), {"export_format": "DER"}, "DER"),
    ((), {"export_format": "DER", "private": "KEY"}, "DER"),
])
def test_generate_rsa_public_binds(Security, seen, args, kwargs, expected):
    args = tuple(seen.key if a == "KEY" else a for a in args)
    kwargs = {k: seen.key if v == "KEY" else v for k, v in kwargs.items()}
    if not args and "private" not in kwargs:
        with pytest.raises(AssertionError):
            Security.generate_rsa_public(**kwargs)
        return
    assert bound_values(Security, seen, "generate_rsa_public", *args, **kwargs) == expected


def test_instance_and_class_bind_alike(Security, seen):
    via_class = bound_values(Security, seen, "generate_rsa_private", 9, export_format="Z")
    del seen[:]
    via_instance = bound_values(Security(), seen, "generate_rsa_private", 9, export_format="Z")
    assert via_class == via_instance == [9, "Z"]


def test_defaults_come_from_the_method_table(Security, seen):
    f = Security.generate_rsa_private
    old = f.__defaults__
    f.__defaults__ = (1, "other")
    try:
        assert bound_values(Security, seen, "generate_rsa_private") == [4096, "PEM"]
    finally:
        f.__defaults__ = old


def _errors():
    cases = []
    for name in METHODS:
        first, second = PARAMS[name]
        cases += [
            (name, (1, 2, 3), {},
             "{}() takes at most 2 positional arguments (3 given)".format(name)),
            (name, (1, 2, 3, 4), {"bogus": 1},
             "{}() takes at most 2 positional arguments (4 given)".format(name)),
            (name, (1,), {first: 2},
             "{}() got multiple values for keyword argument '{}'".format(name, first)),
            (name, (1, 2), {second: 2},
             "{}() got multiple values for keyword argument '{}'".format(name, second)),
            (name, (), {"bogus": 1},
             "{}() got an unexpected keyword argument 'bogus'".format(name)),
            (name, (), {first: 1, "later": 2},
             "{}() got an unexpected keyword argument 'later'".format(name)),
            (name, (1,), {"early": 1, first: 2},
             "{}() got an unexpected keyword argument 'early'".format(name)),
        ]
    cases += [
        ("generate_rsa_private", (1024,), {"length": 1024},
         "generate_rsa_private() got multiple values for keyword argument 'length'"),
        ("generate_rsa_private", (), {"format": "PEM"},
         "generate_rsa_private() got an unexpected keyword argument 'format'"),
    ]
    return cases


@pytest.mark.parametrize("name, args, kwargs, message", _errors())
def test_binding_errors(Security, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(Security, name)(*args, **kwargs)
    assert str(info.value) == message
    assert len(method_entries(info.tb, name)) == 1


@pytest.mark.parametrize("name", METHODS)
def test_non_string_keyword_through_tp_call(Security, name):
    # type(f).__call__ reaches the tuple-and-dict entry point with the mapping as is.
    f = getattr(Security, name)
    with pytest.raises(TypeError) as info:
        type(f).__call__(f, **{1: 2})
    assert str(info.value) == "{}() keywords must be strings".format(name)
    assert len(method_entries(info.tb, name)) == 1
    direct = type(f).__call__
    with pytest.raises(TypeError) as info:
        direct(f, *(), **{"bogus": 1})
    assert str(info.value) == "{}() got an unexpected keyword argument 'bogus'".format(name)


def test_keyword_mapping_changed_by_the_callee_is_safe(Security, restore_globals):
    # The body may drop the caller's objects; the bound values must stay alive.
    kwargs = {"length": [1] * 100, "export_format": "x" * 50}

    class FakeRSA:
        @staticmethod
        def generate(length):
            kwargs.clear()
            return Key()

    class Key:
        def exportKey(self, format):
            return format

    restore_globals["RSA"] = FakeRSA
    key, export = Security.generate_rsa_private(**kwargs)
    assert export == "x" * 50
