"""Key generation and public-key derivation, by the module and by the plain
rendering alike."""
import pytest
from Crypto.PublicKey import RSA

import fixture_keys
from conftest import method_entries, run_python


class TestGeneratePrivate:
    def test_pair_of_key_and_pem(self, impl):
        key, pem = impl.generate_rsa_private(1024)
        assert isinstance(key, RSA.RsaKey) and key.has_private()
        assert key.n.bit_length() == 1024
        assert type(pem) is bytes and pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
        assert pem == key.exportKey(format="PEM")
        assert RSA.importKey(pem) == key

    @pytest.mark.parametrize("args, kwargs", [
        ((1024, "DER"), {}),
        ((1024,), {"export_format": "DER"}),
        ((), {"export_format": "DER", "length": 1024}),
    ])
    def test_position_or_keyword(self, impl, args, kwargs):
        key, der = impl.generate_rsa_private(*args, **kwargs)
        assert der == key.exportKey(format="DER") and der[:1] == b"\x30"

    def test_every_call_makes_a_new_key(self, impl):
        a, _ = impl.generate_rsa_private(1024)
        b, _ = impl.generate_rsa_private(1024)
        assert a.n != b.n

    def test_default_is_4096_pem(self, impl, restore_globals):
        # What the dependency is asked for; the key it gives back is the fixed
        # one of that size (making a 4096-bit key took a second or more; the
        # other tests here make keys for real).
        asked = []

        class Recording:
            @staticmethod
            def generate(*args, **kw):
                asked.append((args, kw))
                return fixture_keys.key(*args, **kw)

        restore_globals["RSA"] = Recording
        key, pem = impl.generate_rsa_private()
        assert asked == [((4096,), {})]
        assert key.n.bit_length() == 4096
        assert pem.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
        assert pem == key.exportKey(format="PEM")

    @pytest.mark.parametrize("args", [(512,), ("1024",), (1024.0,), (1024, "nonsense"),
                                      (1024, 7)])
    def test_dependency_refusals_pass_through(self, impl, args):
        def direct():
            return RSA.generate(args[0]).exportKey(format=args[1] if len(args) > 1 else "PEM")

        with pytest.raises(Exception) as expected:
            direct()
        with pytest.raises(Exception) as got:
            impl.generate_rsa_private(*args)
        assert type(got.value) is type(expected.value)
        assert str(got.value) == str(expected.value)
        if impl.native:
            assert len(method_entries(got.tb, "generate_rsa_private")) == 1

    def test_results_returned_untouched(self, impl, restore_globals):
        marker = object()

        class Key:
            def exportKey(self, **kw):
                return marker

        class FakeRSA:
            @staticmethod
            def generate(*args, **kw):
                assert args == ("any length",) and kw == {}
                return Key()

        restore_globals["RSA"] = FakeRSA
        key, export = impl.generate_rsa_private("any length")
        assert type(key) is Key and export is marker


class TestGeneratePublic:
    def test_from_generated_key(self, impl):
        key, _ = impl.generate_rsa_private(1024)
        public, ssh = impl.generate_rsa_public(key)
        assert not public.has_private() and public.n == key.n
        assert type(ssh) is bytes and ssh.startswith(b"ssh-rsa ")
        assert ssh == public.exportKey(format="OpenSSH")

    def test_pem_format_and_public_only_input(self, impl, kp1024):
        public, pem = impl.generate_rsa_public(kp1024.key, "PEM")
        assert pem == kp1024.public_pem
        again, ssh = impl.generate_rsa_public(private=public)
        assert again == public and ssh == kp1024.public_ssh

    @pytest.mark.parametrize("value", [None, b"key text", "key text", 1, object()])
    def test_key_text_and_other_objects_refused(self, impl, kp1024, value):
        if value == b"key text":
            value = kp1024.private_pem
        with pytest.raises(AssertionError) as info:
            impl.generate_rsa_public(value)
        assert info.value.args == ()
        if impl.native:
            assert len(method_entries(info.tb, "generate_rsa_public")) == 1

    def test_subclass_and_custom_instance_check(self, impl, restore_globals):
        class Key:
            def publickey(self):
                return self

            def exportKey(self, format):
                return format

        class Meta(type):
            def __instancecheck__(cls, obj):
                return isinstance(obj, Key)

        class FakeRSA:
            RsaKey = Meta("RsaKey", (), {})

        restore_globals["RSA"] = FakeRSA
        public, export = impl.generate_rsa_public(Key(), "X")
        assert type(public) is Key and export == "X"

    def test_failing_instance_test_passes_through(self, impl, restore_globals):
        class FakeRSA:
            RsaKey = "not a class"

        restore_globals["RSA"] = FakeRSA
        with pytest.raises(TypeError, match="isinstance"):
            impl.generate_rsa_public(object())

    def test_unknown_format_passes_through(self, impl, kp1024):
        with pytest.raises(ValueError) as expected:
            kp1024.key.publickey().exportKey(format="nonsense")
        with pytest.raises(ValueError) as got:
            impl.generate_rsa_public(kp1024.key, "nonsense")
        assert str(got.value) == str(expected.value)

    def test_without_assertions(self):
        proc = run_python("""
            import corvenic.security as s
            class Anything:
                def publickey(self): return self
                def exportKey(self, format): return "exported " + format
            del s.RSA   # not even looked up
            print(s.Security.generate_rsa_public(Anything())[1])
            try:
                s.Security.generate_rsa_public(b"key text")
            except AttributeError as e:
                print("AttributeError")
        """, "-O")
        assert proc.stdout.splitlines() == ["exported OpenSSH", "AttributeError"]
