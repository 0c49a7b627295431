import os
import signal
import subprocess
import sys
import textwrap
import types

import pytest
from Crypto.PublicKey import RSA

import corvenic.security as security_module
import fixture_keys
import reference

HERE = os.path.dirname(os.path.abspath(__file__))
# The sanitizer lane runs the suite with AddressSanitizer's runtime preloaded.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
# Whether a signal handler's exception may come anywhere in the dependency's
# calls. PyCryptodome's GMP-backed Integer (the 3.x series) is not: one
# interrupted in its constructor is left half made, and using it crashes the
# process (a SIGSEGV in mpz_init_set, keeping off as well as on), or its
# import turns the exception into "RSA key format is not supported".
from Crypto.Math.Numbers import Integer  # noqa: E402

DEPENDENCY_SIGNAL_SAFE = Integer.__module__ != "Crypto.Math._IntegerGMP"

# A suite started in the background by a shell without job control (`pytest &`
# in a script) inherits an ignored SIGINT, and one started under nohup an
# ignored SIGHUP; so would every command it runs, which keeps them ignored, as
# it should. The signal tests are about what a command does when the signal
# reaches it, so the suite's commands start with the default dispositions.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
for _ignored in (signal.SIGHUP, signal.SIGTERM):
    if signal.getsignal(_ignored) is signal.SIG_IGN:
        signal.signal(_ignored, signal.SIG_DFL)


@pytest.fixture(scope="session")
def security():
    return security_module


@pytest.fixture(scope="session")
def Security():
    return security_module.Security


@pytest.fixture(scope="session")
def rendering(security):
    """The plain rendering's four functions, reading the module's own globals."""
    return reference.bind(vars(security))


@pytest.fixture(scope="session")
def method_names(Security):
    """The methods in the order the class defines them."""
    return [n for n, v in vars(Security).items() if isinstance(v, staticmethod)]


@pytest.fixture(scope="session", params=["module", "rendered"])
def impl(request, Security, rendering):
    """The four methods, from the module or from the plain rendering, for the
    behaviour that does not depend on the frame. `native` tells them apart."""
    if request.param == "module":
        methods = {name: getattr(Security, name) for name in rendering}
    else:
        methods = dict(rendering)
    return types.SimpleNamespace(native=request.param == "module", **methods)


class KeyPair:
    """A key and the texts the methods take: PEM private, OpenSSH and PEM public."""

    def __init__(self, key):
        self.key = key
        self.private_pem = key.export_key(format="PEM")
        self.public_ssh = key.publickey().export_key(format="OpenSSH")
        self.public_pem = key.publickey().export_key(format="PEM")
        self.k = (key.n.bit_length() + 7) // 8


_keys = {}


def key_pair(bits, slot=0):
    """A cached key pair of the given size; `slot` tells apart keys of one size.
    Fixed keys, not new ones (see fixture_keys.py)."""
    if (bits, slot) not in _keys:
        _keys[bits, slot] = KeyPair(fixture_keys.key(bits, slot))
    return _keys[bits, slot]


def key_with_bits(bits):
    """A key whose modulus has exactly `bits` bits (RSA.generate rounds some
    sizes; below 1024 bits it makes none). A fixed key, as key_pair's."""
    if ("exact", bits) not in _keys:
        _keys["exact", bits] = KeyPair(fixture_keys.key_with_bits(bits))
    return _keys["exact", bits]


@pytest.fixture(scope="session")
def kp1024():
    return key_pair(1024)


@pytest.fixture(scope="session")
def kp2048():
    return key_pair(2048)


@pytest.fixture
def restore_globals(security):
    """Lets a test rebind or delete module globals; puts them back afterwards."""
    saved = dict(security.__dict__)
    yield security.__dict__
    security.__dict__.clear()
    security.__dict__.update(saved)


def run_python(code, *flags, env=None, check=True):
    """Runs `code` in a fresh interpreter (same one as the tests) and returns it."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONOPTIMIZE", None)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=full_env,
        cwd=HERE,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            "subprocess failed ({}):\n{}\n{}".format(proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


def method_entries(tb, name):
    """The traceback entries that the module added for method `name`."""
    import traceback

    wanted = "corvenic.security.Security." + name
    return [f for f in traceback.extract_tb(tb) if f.name == wanted]


# ------------------------------------------------------ the command line's keys
# Made once, by the command itself, for every test of the command line.


@pytest.fixture(scope="session")
def cli_folder(tmp_path_factory):
    return tmp_path_factory.mktemp("cli")


@pytest.fixture(scope="session")
def keys(cli_folder):
    """The path of a 1024-bit private key made by keygen; PATH.pub beside it."""
    from cli_helpers import ok

    path = str(cli_folder / "issuer")
    ok("keygen", "--bits", "1024", path)
    return path


@pytest.fixture(scope="session")
def other_keys(cli_folder):
    """Another pair of the same size."""
    from cli_helpers import ok

    path = str(cli_folder / "other")
    ok("keygen", "--bits", "1024", path)
    return path


@pytest.fixture(scope="session")
def k(keys):
    """Octets of the modulus of `keys`."""
    return (RSA.import_key(open(keys, "rb").read()).n.bit_length() + 7) // 8


@pytest.fixture(scope="session")
def locked(cli_folder):
    """A key made by keygen with a UTF-8 passphrase from a file; its passphrase file."""
    from cli_helpers import SECRET, ok

    secret = cli_folder / "secret"
    secret.write_bytes(SECRET.encode() + b"\nnot part of it\n")
    path = str(cli_folder / "locked")
    ok("keygen", "--bits", "1024", "--passphrase-file", str(secret), path)
    return path, str(secret)


@pytest.fixture
def nobody(keys, tmp_path):
    """Runs the command as the unprivileged user nobody, in a folder that
    nobody may write (mode 0777), which holds a copy of `keys` it may read."""
    import shutil
    import tempfile
    from cli_helpers import unprivileged_prefix

    prefix = unprivileged_prefix()
    if prefix is None:
        pytest.skip("needs root and setpriv or runuser to run as an unprivileged user")
    probe = subprocess.run(prefix + [sys.executable, "-c", "import corvenic.security"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd="/")
    if probe.returncode != 0:
        pytest.skip("nobody cannot run this interpreter (it lives where nobody cannot "
                    "reach): " + probe.stdout.decode(errors="replace").strip()[-200:])
    folder = tempfile.mkdtemp(prefix="corvenic-nobody-")
    os.chmod(folder, 0o777)
    for name in ("issuer", "issuer.pub"):
        shutil.copy(keys[:-len("issuer")] + name, os.path.join(folder, name))
        os.chmod(os.path.join(folder, name), 0o644)

    def run(*args, stdin=b"", preexec_fn=None):
        return subprocess.run(prefix + [sys.executable, "-m", "corvenic", *args],
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=folder, start_new_session=True, preexec_fn=preexec_fn)

    yield types.SimpleNamespace(folder=folder, run=run)
    shutil.rmtree(folder)
