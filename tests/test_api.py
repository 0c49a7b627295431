"""The Python API (corvenic.generate, load_*_key, PrivateKey, PublicKey,
KeyRing and the errors), against the command line on the same keys and data:
the same texts, the same data, the same refusals; then what only the API
has: passphrases as arguments, batches in memory, save(), the objects."""
import base64
import copy
import os
import pickle
import subprocess
import sys
import threading
import warnings

import pytest
from Crypto.PublicKey import RSA

import corvenic
from cli_helpers import ERROR, SECRET, SSH_KEYGEN, mode
from conftest import key_pair, key_with_bits
from corvenic import _keys, _texts, keys as api_keys
from corvenic._errors import Failure
from corvenic.security import Security
from corvenic.files import pair as files_pair
from corvenic.files import reading as files_reading
from forked_commands import Commands
from test_secret_octets import OPENSSH_MAGIC, _ssh_mpint as ssh_mpint, _ssh_string as ssh_string, \
    openssh_private

PUB_COMMENT = "shop key, 2027"
OPENSSH_COMMENT = b"issuer key"  # what openssh_private writes
DATA = b"licence: 10 seats"


@pytest.fixture(scope="module")
def command():
    """Runs the command line (each run forked from one interpreter that has
    imported it: see forked_commands)."""
    with Commands() as commands:
        yield commands.run


@pytest.fixture(scope="module")
def pair():
    return key_pair(1024, 0)


@pytest.fixture(scope="module")
def other():
    return key_pair(1024, 1)


@pytest.fixture(scope="module")
def files(tmp_path_factory, pair, other):
    """Key files of `pair` in every form the command line reads, and others."""
    folder = tmp_path_factory.mktemp("api")
    key = pair.key
    contents = {
        "pkcs1.pem": pair.private_pem,
        "pkcs8.pem": key.export_key(format="PEM", pkcs=8),
        "pkcs8.der": key.export_key(format="DER", pkcs=8),
        "openssh": openssh_private(key),
        "legacy-locked.pem": key.export_key(format="PEM", passphrase=SECRET.encode(), pkcs=1),
        # What OpenSSL would open with "a" alone: no passphrase corvenic takes.
        "nul-locked.pem": key.export_key(format="PEM", passphrase=b"a\x00b", pkcs=8,
                                         protection=_keys.PROTECTION,
                                         prot_params=_keys.PROTECTION_PARAMS),
        "pbkdf2-locked.der": key.export_key(
            format="DER", passphrase=SECRET.encode(), pkcs=8,
            protection="PBKDF2WithHMAC-SHA1AndAES128-CBC"),
        "pub.ssh": pair.public_ssh + b" " + PUB_COMMENT.encode() + b"\n",
        "pub.pem": pair.public_pem,
        "pub.der": key.publickey().export_key(format="DER"),
        "other.pub": other.public_ssh + b"\n",
        "tiny.pem": key_with_bits(24).private_pem,
        # Read as a key by its structure, refused by the import's checks.
        "damaged.pem": RSA.construct((key.n, key.e, key.d + 2, key.p, key.q),
                                     consistency_check=False).export_key(format="PEM"),
        "notakey": b"-----BEGIN RSA PRIVATE KEY-----\nnot base64\n-----END RSA PRIVATE KEY-----\n",
        "secret": SECRET.encode() + b"\nnot part of it\n",
        "wrong": b"not the passphrase\n",
    }
    paths = {}
    for name, data in contents.items():
        path = folder / name
        path.write_bytes(data)
        os.chmod(str(path), 0o600)
        paths[name] = str(path)
    # Written by the API itself: keygen's form (scrypt), which the command reads.
    corvenic.load_private_key(paths["pkcs1.pem"]).save(str(folder / "saved"),
                                                       passphrase=SECRET)
    paths["saved"] = str(folder / "saved")
    paths["missing"] = str(folder / "missing")
    paths["folder"] = str(folder)
    return paths


def passphrase_file(files, given):
    return {SECRET: files["secret"], SECRET.encode(): files["secret"],
            "wrong": files["wrong"]}.get(given)


def named(files, given):
    """`given`, or the path of the file it names as "{name}"."""
    if isinstance(given, str) and given.startswith("{") and given.endswith("}"):
        return files[given[1:-1]]
    return given


def cli_refusal(proc):
    """The message of a refusal of the command, checked to be one."""
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 1 and not proc.stdout and ERROR.match(err), (proc, err)
    return err[len("corvenic: error: "):-1]


# --------------------------------------------------- issuing: API and command

K = 128  # octets of the 1024-bit modulus
ISSUES = [
    # (key file, passphrase, data, what comes out: None for the text, or the
    # error class, and whether the command's message is the API's)
    ("pkcs1.pem", None, DATA, None),
    ("pkcs8.pem", None, "grüße, ключ".encode(), None),
    ("pkcs8.der", None, b"", None),
    ("openssh", None, b"a\x00b\nc\r\n", None),
    ("pkcs1.pem", None, b"x" * (K - 3), None),
    ("legacy-locked.pem", SECRET, DATA, None),
    ("pbkdf2-locked.der", SECRET.encode(), DATA, None),
    ("saved", SECRET, DATA, None),
    ("pkcs1.pem", None, b"x" * (K - 2), (corvenic.DataError, True)),
    ("pkcs1.pem", None, b"ok\xff", (corvenic.DataError, True)),
    ("pkcs1.pem", None, "\udc80", (corvenic.DataError, True)),
    ("pub.ssh", None, DATA, (corvenic.KeyFileError, True)),
    ("missing", None, DATA, (corvenic.KeyFileError, True)),
    ("notakey", None, DATA, (corvenic.KeyFileError, True)),
    ("tiny.pem", None, DATA, (corvenic.KeyFileError, True)),
    ("damaged.pem", None, DATA, (corvenic.KeyFileError, True)),
    ("legacy-locked.pem", "wrong", DATA, (corvenic.PassphraseError, False)),
    ("pbkdf2-locked.der", None, DATA, (corvenic.PassphraseError, False)),
]


@pytest.mark.parametrize("name, passphrase, data, refusal", ISSUES,
                         ids=["{}-{}".format(row[0], i) for i, row in enumerate(ISSUES)])
def test_issue_as_the_command(command, files, pair, name, passphrase, data, refusal):
    octets = data.encode("utf-8", "surrogatepass") if isinstance(data, str) else data
    args = ["encrypt", "--key", files[name]]
    if passphrase is not None:
        args += ["--passphrase-file", passphrase_file(files, passphrase)]
    proc = command(*args, stdin=octets)
    api = "wrong passphrase" if passphrase == "wrong" else passphrase
    try:
        text = corvenic.load_private_key(files[name], passphrase=api).issue(data)
    except corvenic.Error as e:
        assert refusal is not None, e
        error_class, same_message = refusal
        assert type(e) is error_class
        message = cli_refusal(proc)
        if same_message:
            assert str(e) == message
        return
    assert refusal is None, text
    assert proc.returncode == 0, proc.stderr
    assert text == proc.stdout.decode("ascii").rstrip("\n")
    assert text == Security.rsa_pri_encrypt(octets, pair.private_pem)


@pytest.mark.parametrize("form", ["pkcs1.pem", "pkcs8.der", "openssh"])
def test_too_small_a_key_refused_before_its_operation(tmp_path, monkeypatch, capsys, form):
    """The size comes from the key's own numbers: a key too small for any
    data is refused without the module being asked to use it. (Its
    private-key operation on a modulus this small may fail at random, where
    the random blinding value shares a factor with the modulus.)"""
    key = key_with_bits(24).key
    path = tmp_path / "tiny"
    path.write_bytes({"pkcs1.pem": key.export_key(format="PEM"),
                      "pkcs8.der": key.export_key(format="DER", pkcs=8),
                      "openssh": openssh_private(key)}[form])
    os.chmod(str(path), 0o600)

    class Unused:
        def __getattr__(self, name):
            raise AssertionError("the module was asked for " + name)

    import types
    stand_in = types.ModuleType("corvenic.security")
    stand_in.Security = Unused()
    monkeypatch.setitem(sys.modules, "corvenic.security", stand_in)
    monkeypatch.setattr(corvenic, "security", stand_in, raising=False)
    with pytest.raises(corvenic.KeyFileError, match="too small a key: at 24 bits"):
        corvenic.load_private_key(str(path))
    from corvenic import cli as cli_module

    assert cli_module.main(["encrypt", "--key", str(path)]) == 1
    assert "too small a key: at 24 bits" in capsys.readouterr().err


def _pem_with_openssh_header(key, other):
    """The key's PKCS #1 PEM with a header line that holds an OpenSSH private
    key's marker and a blob of another key's public half."""
    public = ssh_string(b"ssh-rsa") + ssh_mpint(other.e) + ssh_mpint(other.n)
    blob = (OPENSSH_MAGIC + ssh_string(b"none") + ssh_string(b"none") + ssh_string(b"")
            + (1).to_bytes(4, "big") + ssh_string(public) + ssh_string(b""))
    blob += b"\x00" * (-len(blob) % 3)
    lines = key.export_key(format="PEM").split(b"\n")
    header = b"Comment: -----BEGIN OPENSSH PRIVATE KEY-----" + base64.b64encode(blob)
    return b"\n".join(lines[:1] + [header, b""] + lines[1:]) + b"\n"


def _unchecked(key, **numbers):
    fields = dict(n=key.n, e=key.e, d=key.d, p=key.p, q=key.q)
    fields.update(numbers)
    return RSA.construct((fields["n"], fields["e"], fields["d"], fields["p"], fields["q"]),
                         consistency_check=False).export_key(format="PEM")


NOT_RSA = "is not an RSA key file (PEM, DER or OpenSSH)"
# Key texts whose structure says one thing and whose import another: what
# counts is the key the import reads, which the module signs with.
MISLEADING = [
    ("openssh, another key's public section",
     lambda a, b: openssh_private(a, public_key=b), None),
    ("pem, a header holding another key's openssh blob",
     _pem_with_openssh_header, None),
    ("openssh, a tiny key behind a large public section",
     lambda a, b: openssh_private(key_with_bits(24).key, public_key=b),
     "too small a key: at 24 bits"),
    ("e of 1", lambda a, b: _unchecked(a, e=1), NOT_RSA),
    ("an even modulus", lambda a, b: _unchecked(a, n=a.n + 1), NOT_RSA),
]


@pytest.mark.parametrize("case, make, refusal", MISLEADING, ids=[row[0] for row in MISLEADING])
def test_the_key_is_the_one_the_import_reads(tmp_path, pair, other, command, case, make,
                                             refusal):
    path = tmp_path / "key"
    path.write_bytes(make(pair.key, other.key))
    os.chmod(str(path), 0o600)
    if not refusal:
        try:
            RSA.import_key(path.read_bytes())
        except ValueError:
            pytest.skip("this PyCryptodome does not read it")
    name = str(path)
    proc = command("encrypt", "--key", name, stdin=DATA)
    if refusal:
        with pytest.raises(corvenic.KeyFileError) as caught:
            corvenic.load_private_key(name)
        assert refusal in str(caught.value)
        assert str(caught.value) == cli_refusal(proc)
        return
    key = corvenic.load_private_key(name)
    real = corvenic.load_public_key(pair.public_pem)
    assert key.public_key() == real and key.fingerprint == real.fingerprint
    assert key.bits == pair.key.n.bit_length()
    assert real.read(key.issue(DATA)) == DATA.decode()
    assert proc.returncode == 0 and real.read(proc.stdout) == DATA.decode(), proc.stderr
    shown = command("pubkey", "--fingerprint", name)
    assert shown.stdout.decode().split()[1] == real.fingerprint, shown


def test_pubkey_shows_a_key_too_small_to_use(tmp_path, command):
    """pubkey shows any key; only issuing and reading need room for data."""
    tiny = key_with_bits(24)
    path = tmp_path / "tiny"
    path.write_bytes(tiny.private_pem)
    os.chmod(str(path), 0o600)
    shown = command("pubkey", str(path))
    assert shown.returncode == 0 and shown.stdout == tiny.public_ssh + b"\n", shown
    assert command("pubkey", "--fingerprint", str(path)).stdout.startswith(b"24 SHA256:")
    assert "too small a key" in cli_refusal(command("encrypt", "--key", str(path), stdin=b"a"))


def test_threads_share_one_public_half(files):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    barrier = threading.Barrier(16)
    seen = []

    def ask():
        barrier.wait()
        seen.append(key.public_key())
    threads = [threading.Thread(target=ask) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({id(public) for public in seen}) == 1


# --------------------------------------------------- reading: API and command

def _noncanonical(text):
    """The text with the unused bits of its last character set: the same octets."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    body = text.rstrip("=")
    last = alphabet.index(body[-1])
    assert last % 2 == 0
    changed = body[:-1] + alphabet[last + 1] + text[len(body):]
    assert base64.b64decode(changed) == base64.b64decode(text)
    return changed


def _tampered(text):
    middle = len(text) // 2
    return text[:middle] + ("A" if text[middle] != "A" else "B") + text[middle + 1:]


TEXTS = {
    "genuine": lambda p, o: Security.rsa_pri_encrypt(DATA, p.private_pem),
    "data with line breaks": lambda p, o: Security.rsa_pri_encrypt(b"a\nb\r\n", p.private_pem),
    "wrapped": lambda p, o: "  " + "\n ".join(
        TEXTS["genuine"](p, o)[i:i + 64] for i in range(0, 200, 64)) + "\r\n",
    "after a byte order mark": lambda p, o: "\ufeff" + TEXTS["genuine"](p, o),
    "not canonical": lambda p, o: _noncanonical(TEXTS["genuine"](p, o)),
    "no padding": lambda p, o: TEXTS["genuine"](p, o).rstrip("="),
    "tampered": lambda p, o: _tampered(TEXTS["genuine"](p, o)),
    "another key's": lambda p, o: Security.rsa_pri_encrypt(DATA, o.private_pem),
    "empty": lambda p, o: "",
    "too long": lambda p, o: "A" * (_texts.longest_text_input(K) + 1),
    "data not UTF-8": lambda p, o: Security.rsa_pri_encrypt(b"\xff", p.private_pem),
}
READS = [
    # (key files, text, whether it reads)
    (["pub.ssh"], "genuine", True),
    (["pub.pem"], "data with line breaks", True),
    (["pub.der"], "wrapped", True),
    (["pkcs8.pem"], "after a byte order mark", True),
    (["openssh"], "genuine", True),
    (["other.pub", "pub.ssh"], "genuine", True),
    (["pub.ssh"], "not canonical", False),
    (["pub.ssh"], "no padding", False),
    (["pub.ssh"], "tampered", False),
    (["pub.ssh"], "another key's", False),
    (["pub.ssh"], "empty", False),
    (["pub.ssh"], "too long", False),
    (["pub.ssh"], "data not UTF-8", False),
    (["pub.ssh", "pub.pem"], "another key's", False),
    (["other.pub", "pub.ssh"], "too long", False),
]


@pytest.mark.parametrize("names, text, reads", READS,
                         ids=["{}-{}".format("+".join(r[0]), r[1]) for r in READS])
def test_read_as_the_command(command, files, pair, other, names, text, reads):
    text = TEXTS[text](pair, other)
    args = ["decrypt"]
    for name in names:
        args += ["--key", files[name]]
    proc = command(*args, stdin=text.encode("utf-8"))
    keys = [corvenic.load_public_key(files[name]) for name in names]
    reader = keys[0] if len(keys) == 1 else corvenic.KeyRing(keys)
    for given in (text, text.encode("utf-8")):
        assert reader.verify(given) is reads
        if reads:
            assert reader.read(given) == proc.stdout.decode("utf-8")
        else:
            with pytest.raises(corvenic.NotGenuine) as caught:
                reader.read(given)
            assert str(caught.value) == cli_refusal(proc)


def test_key_ring_order_as_which_key(command, files, pair, other):
    """The first key that reads a text reads it, and it is the key that
    --which-key names."""
    text = Security.rsa_pri_encrypt(DATA, pair.private_pem)
    proc = command("decrypt", "--which-key", "--key", files["other.pub"], "--key",
                   files["pub.ssh"], "--key", files["pub.pem"], stdin=text.encode())
    assert proc.returncode == 0, proc.stderr
    ring = corvenic.KeyRing([corvenic.load_public_key(files[name])
                             for name in ("other.pub", "pub.ssh", "pub.pem")])
    data, key = ring.read_with_key(text)
    assert data == proc.stdout.decode()
    assert key is ring.keys[1] and key.comment == PUB_COMMENT
    assert "read with {}: 1024 {} {} (RSA)".format(files["pub.ssh"], key.fingerprint,
                                                    PUB_COMMENT) in proc.stderr.decode()
    # Private keys stand for their public halves; order is kept as given.
    mixed = corvenic.KeyRing([corvenic.load_private_key(files["pkcs1.pem"]), ring.keys[0]])
    assert mixed.read_with_key(text)[1] == ring.keys[1]
    assert mixed.read_with_key(Security.rsa_pri_encrypt(DATA, other.private_pem))[1] \
        is mixed.keys[1]


@pytest.mark.parametrize("args, made", [
    (["pubkey", "--fingerprint", "{pub.ssh}"],
     lambda f: "1024 {} {} (RSA)\n".format(corvenic.load_public_key(f["pub.ssh"]).fingerprint,
                                           PUB_COMMENT).encode()),
    (["pubkey", "--fingerprint", "{openssh}"],
     lambda f: "1024 {} {} (RSA)\n".format(
         corvenic.load_private_key(f["openssh"]).fingerprint,
         corvenic.load_private_key(f["openssh"]).public_key().comment).encode()),
    (["pubkey", "{pkcs8.der}"], lambda f: corvenic.load_private_key(f["pkcs8.der"])
     .public_bytes()),
    (["pubkey", "--format", "PEM", "{pub.ssh}"],
     lambda f: corvenic.load_public_key(f["pub.ssh"]).public_bytes(format="pem")),
])
def test_public_half_as_pubkey(command, files, args, made):
    proc = command(*[named(files, a) for a in args])
    assert proc.returncode == 0, proc.stderr
    assert made(files) == proc.stdout


def test_comments_and_sizes(files):
    private = corvenic.load_private_key(files["openssh"])
    assert private.public_key().comment == OPENSSH_COMMENT.decode()
    assert corvenic.load_private_key(files["pkcs1.pem"]).public_key().comment is None
    assert corvenic.load_public_key(files["pub.ssh"]).comment == PUB_COMMENT
    assert {corvenic.load_public_key(files[n]).bits for n in ("pub.ssh", "pub.der")} == {1024}
    assert corvenic.load_private_key(key_with_bits(1031).private_pem).bits == 1031
    assert corvenic.load_public_key(key_with_bits(2049).public_ssh).bits == 2049


# ---------------------------------------------------------- keys from bytes

@pytest.mark.parametrize("name", ["pkcs1.pem", "pkcs8.der", "openssh", "legacy-locked.pem"])
def test_key_text_as_the_file(files, name):
    with open(files[name], "rb") as f:
        data = f.read()
    from_file = corvenic.load_private_key(files[name], passphrase=SECRET)
    from_text = corvenic.load_private_key(data, passphrase=SECRET)
    assert from_text.fingerprint == from_file.fingerprint
    assert from_text.issue(DATA) == from_file.issue(DATA)
    assert corvenic.load_public_key(files["pub.der"]).read(from_text.issue(DATA)) == \
        DATA.decode()


@pytest.mark.parametrize("source, passphrase, error", [
    (b"", None, corvenic.KeyFileError),
    (b"ssh-rsa AAAA", None, corvenic.KeyFileError),
    (b"x" * (files_reading.KEY_FILE_LIMIT + 1), None, corvenic.KeyFileError),
    ("-----BEGIN RSA PRIVATE KEY-----\n...", None, TypeError),
    (12, None, TypeError),
    ("{pkcs1.pem}", b"", ValueError),
    ("{nul-locked.pem}", b"a\x00b", corvenic.PassphraseError),
    ("{pkcs1.pem}", "a\x00b", corvenic.PassphraseError),
    ("", None, ValueError),
    ("{pkcs1.pem}", 1234, TypeError),
    ("{pub.pem}", None, corvenic.KeyFileError),
])
def test_refused_sources(files, source, passphrase, error):
    source = named(files, source)
    with pytest.raises(error):
        corvenic.load_private_key(source, passphrase=passphrase)


def test_empty_path_refused_as_an_argument(files):
    for call in (corvenic.load_public_key, corvenic.load_private_key,
                 corvenic.load_private_key(files["pkcs1.pem"]).save):
        with pytest.raises(ValueError, match="empty path"):
            call("")


def _tab_split(line):
    return line.replace(b" ", b"\t")


KEY_FILE_RULES = [
    # (what the file holds, the comment of the key the command line reads
    # from it, or None for a refusal)
    ("line split by tabs", lambda p, o: _tab_split(p.public_ssh + b" me") + b"\n", "me"),
    ("tabs, CR LF and blank lines", lambda p, o: b"\n \r\n\t" + _tab_split(p.public_ssh)
     + b"\t\tme too\r\n\n", "me too"),
    ("two lines", lambda p, o: p.public_ssh + b" me\n" + o.public_ssh + b" you\n", None),
    ("a line, then garbage", lambda p, o: p.public_ssh + b" me\ngarbage\n", None),
    ("two private keys", lambda p, o: p.private_pem + b"\n" + o.private_pem, None),
]


@pytest.mark.parametrize("content, comment", [row[1:] for row in KEY_FILE_RULES],
                         ids=[row[0] for row in KEY_FILE_RULES])
def test_key_text_holds_to_the_key_file_rules(command, tmp_path, pair, other, content,
                                              comment):
    """Key text as bytes is read as the file that holds it is, and the file
    as the command line reads it: the same key and comment, or the same
    refusal (naming what the API names)."""
    data = content(pair, other)
    path = tmp_path / "key"
    path.write_bytes(data)
    proc = command("pubkey", "--fingerprint", str(path))
    found = []
    for source in (str(path), data):
        try:
            key = corvenic.load_public_key(source)
        except corvenic.KeyFileError as e:
            found.append(("refused", str(e)))
        else:
            assert key.fingerprint == corvenic.load_public_key(pair.public_pem).fingerprint
            found.append(("loaded", key.comment))
    outcome = "refused" if comment is None else "loaded"
    assert [kind for kind, _ in found] == [outcome, outcome], found
    if comment is None:
        shown = cli_refusal(proc).replace(_keys.EACH_KEY, api_keys._EACH_KEY)
        assert [message for _, message in found] == \
            [shown, shown.replace(str(path), api_keys._KEY_TEXT)]
    else:
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.decode().split(" ", 2)[2] == comment + " (RSA)\n"
        assert [given for _, given in found] == [comment, comment]


# ------------------------------------------------------------- passphrases

@pytest.mark.parametrize("name", ["legacy-locked.pem", "pbkdf2-locked.der"])
@pytest.mark.parametrize("passphrase, opens", [
    (SECRET, True), (SECRET.encode(), True), (bytearray(SECRET.encode()), True),
    ("hunter2 €", False), (b"hunter2", False), (SECRET + "\n", False), (None, False),
])
def test_passphrases(files, pair, name, passphrase, opens):
    if opens:
        key = corvenic.load_private_key(files[name], passphrase=passphrase)
        assert key.issue(DATA) == Security.rsa_pri_encrypt(DATA, pair.private_pem)
        return
    with pytest.raises(corvenic.PassphraseError) as caught:
        corvenic.load_private_key(files[name], passphrase=passphrase)
    assert isinstance(caught.value, corvenic.KeyFileError)
    # A passphrase given never shows in the error.
    assert "hunter2" not in str(caught.value) and SECRET not in str(caught.value)


def _nul_refusal():
    with pytest.raises(Failure) as caught:
        _keys.refuse_nul(b"\x00")
    return str(caught.value)


@pytest.mark.parametrize("passphrase", [b"abc\x00def", "a\x00b", bytearray(b"\x00")])
def test_new_passphrase_with_a_nul_refused(files, tmp_path, passphrase):
    """A NUL ends a passphrase for OpenSSL and ssh: a key protected with one
    would open with another there, or not at all. Refused as the command
    line refuses it, before anything is written."""
    key = corvenic.load_private_key(files["pkcs1.pem"])
    with pytest.raises(ValueError) as caught:
        key.private_bytes(passphrase)
    assert str(caught.value) == _nul_refusal()
    with pytest.raises(ValueError) as caught:
        key.save(str(tmp_path / "k"), passphrase=passphrase)
    assert str(caught.value) == _nul_refusal()
    assert os.listdir(str(tmp_path)) == []


def test_passphrase_of_plain_and_public_keys(files):
    # A key that is not protected needs none: one given is not used (as the
    # command line lets --passphrase-file go).
    assert corvenic.load_private_key(files["pkcs1.pem"], passphrase="any").bits == 1024
    # The public half of a protected key needs it opened first.
    with pytest.raises(corvenic.PassphraseError):
        corvenic.load_public_key(files["legacy-locked.pem"])


def test_errors_are_of_their_kinds():
    kinds = {
        corvenic.NotGenuine: (corvenic.Error, ValueError),
        corvenic.KeyFileError: (corvenic.Error,),
        corvenic.PassphraseError: (corvenic.KeyFileError, corvenic.Error),
        corvenic.DataError: (corvenic.Error, ValueError),
        corvenic.BatchError: (corvenic.Error,),
    }
    for kind, bases in kinds.items():
        for base in bases:
            assert issubclass(kind, base), (kind, base)
    assert not issubclass(corvenic.KeyFileError, ValueError)
    assert not issubclass(corvenic.BatchError, ValueError)


# ----------------------------------------------------------------- batches

@pytest.mark.parametrize("jobs", [1, 2])
def test_batches_give_what_single_calls_give(files, jobs):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    items = ["order {}".format(i) if i % 2 else "ördér {}\n".format(i).encode()
             for i in range(120)]
    texts = key.issue_many(iter(items), jobs=jobs)
    assert texts == [key.issue(item) for item in items]
    ring = corvenic.KeyRing([corvenic.load_public_key(files["other.pub"]), key])
    expected = [item if isinstance(item, str) else item.decode() for item in items]
    assert key.public_key().read_many(texts, jobs=jobs) == expected
    assert ring.read_many([t.encode() for t in texts], jobs=jobs) == expected
    assert key.issue_many([], jobs=jobs) == []


@pytest.mark.parametrize("jobs", [1, 2])
@pytest.mark.parametrize("bad, cause", [
    ({150: b"x" * K, 170: b"\xff"}, corvenic.DataError),
    ({3: b"\xff", 150: 7}, corvenic.DataError),
    ({90: 7, 150: b"\xff"}, TypeError),
])
def test_batch_issue_fails_whole(files, jobs, bad, cause):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    items = [bad.get(i, "order {}".format(i)) for i in range(200)]
    with pytest.raises(corvenic.BatchError) as caught:
        key.issue_many(items, jobs=jobs)
    first = min(bad)
    assert caught.value.index == first
    assert type(caught.value.__cause__) is cause
    with pytest.raises(cause) as single:
        key.issue(bad[first])
    assert str(caught.value.__cause__) == str(single.value)


@pytest.mark.parametrize("jobs", [1, 2])
def test_batch_read_fails_whole(files, pair, other, jobs):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    texts = key.issue_many(["order {}".format(i) for i in range(200)])
    texts[160] = Security.rsa_pri_encrypt(DATA, other.private_pem)
    texts[180] = "not a text"
    for reader in (key.public_key(), corvenic.KeyRing([key])):
        with pytest.raises(corvenic.BatchError) as caught:
            reader.read_many(texts, jobs=jobs)
        assert caught.value.index == 160
        assert isinstance(caught.value.__cause__, corvenic.NotGenuine)


@pytest.mark.parametrize("jobs, error", [(-1, ValueError), ("2", TypeError),
                                         (True, TypeError), (None, TypeError)])
def test_batch_jobs_refused(files, jobs, error):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    with pytest.raises(error):
        key.issue_many(["a"], jobs=jobs)


# -------------------------------------------------------------------- save

def test_save_writes_the_pair(files, tmp_path):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    path = tmp_path / "issuer"
    old_mask = os.umask(0o022)
    try:
        key.save(path, comment="shop")
    finally:
        os.umask(old_mask)
    assert mode(path) == 0o600 and mode(str(path) + ".pub") == 0o644
    assert path.read_bytes() == key.private_bytes()
    public = (tmp_path / "issuer.pub").read_bytes()
    assert public == key.public_bytes()[:-1] + b" shop\n"
    assert corvenic.load_public_key(str(path) + ".pub").comment == "shop"
    assert corvenic.load_private_key(path).fingerprint == key.fingerprint
    # No replacing without force; the pair there stays as it is.
    new = corvenic.load_private_key(key_pair(1024, 2).private_pem)
    with pytest.raises(corvenic.KeyFileError, match="exists"):
        new.save(str(path))
    assert path.read_bytes() == key.private_bytes()
    new.save(str(path), force=True)
    assert corvenic.load_private_key(str(path)).fingerprint == new.fingerprint
    assert corvenic.load_public_key(str(path) + ".pub").fingerprint == new.fingerprint


def test_save_keeps_the_comment_beside_the_key(command, files, other, tmp_path):
    """A key loaded from KEY takes the comment of KEY.pub when that holds its
    public half, as the command line shows it; save() writes it again."""
    first = str(tmp_path / "s2")
    corvenic.load_private_key(files["pkcs1.pem"]).save(first, comment="me")
    proc = command("pubkey", "--fingerprint", first)
    assert proc.stdout.decode().endswith(" me (RSA)\n"), proc
    assert corvenic.load_private_key(first).public_key().comment == "me"
    assert corvenic.load_public_key(first).comment == "me"
    key = corvenic.load_private_key(first)
    key.save(str(tmp_path / "s3"))
    assert (tmp_path / "s3.pub").read_bytes() == key.public_bytes()[:-1] + b" me\n"
    # Another key's comment is not this key's.
    (tmp_path / "s2.pub").write_bytes(other.public_ssh + b" not mine\n")
    assert corvenic.load_private_key(first).public_key().comment is None


def test_save_names_its_own_parameter(files, tmp_path):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    path = str(tmp_path / "k")
    key.save(path)
    with pytest.raises(corvenic.KeyFileError) as caught:
        key.save(path)
    assert str(caught.value) == files_pair.EXISTS.format(path, "force=True")


def test_save_names_its_own_parameter_for_a_file_made_meanwhile(files, tmp_path,
                                                                monkeypatch):
    """A file made by another program between the check and the link is
    never replaced, and the refusal names save()'s own parameter."""
    key = corvenic.load_private_key(files["pkcs1.pem"])
    path = str(tmp_path / "k")
    real = files_pair.pair_targets

    def then_made(names, *args, **kw):
        targets = real(names, *args, **kw)
        with open(names[1], "wb") as f:
            f.write(b"theirs\n")
        return targets
    monkeypatch.setattr(files_pair, "pair_targets", then_made)
    with pytest.raises(corvenic.KeyFileError) as caught:
        key.save(path)
    assert str(caught.value) == files_pair.EXISTS.format(path + ".pub", "force=True")
    assert sorted(os.listdir(str(tmp_path))) == ["k.pub"]
    assert open(path + ".pub", "rb").read() == b"theirs\n"


def test_save_with_a_passphrase(files, tmp_path):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    path = str(tmp_path / "locked")
    key.save(path, passphrase=SECRET.encode())
    with pytest.raises(corvenic.PassphraseError):
        corvenic.load_private_key(path)
    assert corvenic.load_private_key(path, passphrase=SECRET).fingerprint == key.fingerprint


@pytest.mark.parametrize("case", ["pub is a directory", "second file fails",
                                  "second file fails, force", "comment with a line break"])
def test_save_both_or_neither(files, tmp_path, monkeypatch, case):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    path = str(tmp_path / "issuer")
    before = {}
    if case == "pub is a directory":
        os.mkdir(path + ".pub")
    if "force" in case:
        for name, data in ((path, b"old private\n"), (path + ".pub", b"old public\n")):
            with open(name, "wb") as f:
                f.write(data)
            before[name] = data
    if "fails" in case:
        real = files_pair.PairFile.put_in_place

        def failing(self, replace):
            if self.name.endswith(".pub"):
                raise OSError(28, "No space left on device")
            real(self, replace)
        monkeypatch.setattr(files_pair.PairFile, "put_in_place", failing)
    error = ValueError if "comment" in case else corvenic.KeyFileError
    with pytest.raises(error):
        key.save(path, comment="a\nb" if "comment" in case else None, force="force" in case)
    left = sorted(os.listdir(str(tmp_path)))
    assert left == sorted(os.path.basename(n) for n in before) + \
        (["issuer.pub"] if case == "pub is a directory" else [])
    for name, data in before.items():
        with open(name, "rb") as f:
            assert f.read() == data


# ------------------------------------------------------------ the objects

def test_repr_shows_no_secret(files):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    ring = corvenic.KeyRing([key])
    numbers = RSA.import_key(open(files["pkcs1.pem"], "rb").read())
    secrets = [str(numbers.d), str(numbers.p), "{:x}".format(numbers.q),
               key.private_bytes().decode()[40:80]]
    for obj in (key, key.public_key(), ring):
        shown = repr(obj)
        assert "1024 bits" in shown and key.fingerprint in shown, shown
        assert not any(secret in shown for secret in secrets), shown
        assert str(obj) == shown


def test_private_key_cannot_be_pickled(files):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(key, protocol)
        with pytest.raises(TypeError):
            pickle.dumps(corvenic.KeyRing([key]).keys + (key,), protocol)
    assert copy.copy(key) is key and copy.deepcopy(key) is key
    public = pickle.loads(pickle.dumps(key.public_key()))
    assert public == key.public_key() and public.read(key.issue(DATA)) == DATA.decode()
    ring = pickle.loads(pickle.dumps(corvenic.KeyRing([corvenic.load_public_key(
        files["pub.ssh"])])))
    assert ring.keys[0].comment == PUB_COMMENT and ring.verify(key.issue(DATA))


def test_keys_cannot_be_changed(files):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    for obj, name in ((key, "bits"), (key, "_prepared"), (key.public_key(), "_key"),
                      (corvenic.KeyRing([key]), "_keys")):
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
        with pytest.raises(AttributeError):
            delattr(obj, name)
    for kind in (corvenic.PrivateKey, corvenic.PublicKey):
        with pytest.raises(TypeError):
            kind()
    with pytest.raises(ValueError):
        corvenic.KeyRing([])
    with pytest.raises(TypeError):
        corvenic.KeyRing([b"ssh-rsa AAAA"])


def test_threads_share_a_key(files):
    key = corvenic.load_private_key(files["pkcs1.pem"])
    public = key.public_key()
    items = ["order {}".format(i) for i in range(40)]
    expected = [key.issue(item) for item in items]
    results = {}

    def work(n):
        results[n] = [(key.issue(item), public.read(key.issue(item))) for item in items]

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results[n] == list(zip(expected, items)) for n in range(4))


def test_exposed_key_file_warns(files, tmp_path):
    path = tmp_path / "open"
    path.write_bytes(open(files["pkcs1.pem"], "rb").read())
    for file_mode, warns in ((0o644, True), (0o600, False)):
        os.chmod(str(path), file_mode)
        for load in (corvenic.load_private_key, corvenic.load_public_key):
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                load(str(path))
            exposed = [w for w in seen if issubclass(w.category, corvenic.ExposedKeyWarning)]
            assert len(exposed) == warns, (file_mode, load)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        corvenic.load_public_key(files["pub.ssh"])
        os.chmod(files["pub.ssh"], 0o644)
        try:
            corvenic.load_public_key(files["pub.ssh"])  # a public key may be read by all
        finally:
            os.chmod(files["pub.ssh"], 0o600)
    assert not seen


@pytest.mark.parametrize("bits, error", [(1023, ValueError), (16385, ValueError),
                                         ("2048", TypeError), (True, TypeError)])
def test_generate_refuses(bits, error):
    with pytest.raises(error):
        corvenic.generate(bits)


def _weak_warnings(call):
    """What `call` warns of a weak key: (message, file name) of each."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    return [(str(w.message), os.path.basename(w.filename)) for w in seen
            if issubclass(w.category, corvenic.WeakKeyWarning)]


HERE_FILE = os.path.basename(__file__)


@pytest.mark.parametrize("bits", [1024, 2047, 2048, 4096])
@pytest.mark.parametrize("call", ["issue", "issue_many"])
def test_issuing_with_a_weak_key_warns(bits, call):
    key = corvenic.load_private_key(
        (key_with_bits(bits) if bits % 1024 else key_pair(bits)).private_pem)
    said = _weak_warnings(lambda: getattr(key, call)(*{"issue": (DATA,),
                                                        "issue_many": ([DATA] * 3,)}[call]))
    # Once a call, at the caller's line, in the words encrypt uses.
    assert said == ([(_texts.weak_issuing_key(bits), HERE_FILE)] if bits < 2048 else [])


@pytest.mark.parametrize("call, error", [
    (lambda key: key.issue(123), TypeError),
    (lambda key: key.issue_many([DATA], jobs=-1), ValueError),
    (lambda key: key.issue_many([DATA], jobs="2"), TypeError),
])
def test_a_refused_call_is_not_warned_about(call, error):
    key = corvenic.load_private_key(key_pair(1024).private_pem)

    def refused():
        with pytest.raises(error):
            call(key)

    assert _weak_warnings(refused) == []


def test_a_weak_new_key_warns_and_is_made():
    made = []
    said = _weak_warnings(lambda: made.append(corvenic.generate(1024)))
    assert said == [(_texts.weak_new_key(1024), HERE_FILE)]
    assert made[0].bits == 1024
    with warnings.catch_warnings():
        warnings.simplefilter("error", corvenic.WeakKeyWarning)
        with pytest.raises(corvenic.WeakKeyWarning, match="1024-bit key is weak"):
            corvenic.generate(1024)
    # A refused size is refused before any warning.
    assert _weak_warnings(lambda: pytest.raises(ValueError, corvenic.generate, 1000)) == []


def test_generate():
    key = corvenic.generate(1024)
    assert key.bits == 1024 and key.fingerprint.startswith("SHA256:")
    text = key.issue(DATA)
    assert text == Security.rsa_pri_encrypt(DATA, key.private_bytes())
    assert key.public_key().read(text) == DATA.decode()
    assert corvenic.load_public_key(key.public_bytes()).fingerprint == key.fingerprint


def test_str_path_is_no_key_text(files):
    with open(files["pkcs1.pem"], "rb") as f:
        text = f.read()
    with pytest.raises(TypeError, match="bytes"):
        corvenic.load_public_key(text.decode())


def test_every_public_name_is_lazy_documented_and_importable():
    """Loading the package imports nothing of it, on every version; every
    name comes on its first use, each with its doc."""
    code = (
        "import sys, inspect\n"
        "import corvenic\n"
        "loaded = sorted(m for m in sys.modules if m.startswith('corvenic'))\n"
        "assert loaded == ['corvenic'], loaded\n"
        "for name in corvenic.__all__:\n"
        "    exec('from corvenic import ' + name)\n"
        "    obj = getattr(corvenic, name)\n"
        "    assert name == '__version__' or (obj.__doc__ or '').strip(), name\n"
        "    if inspect.isclass(obj) and obj.__module__.startswith('corvenic.'):\n"
        "        for attr, value in vars(obj).items():\n"
        "            if not attr.startswith('_'):\n"
        "                assert (value.__doc__ or '').strip(), (name, attr)\n"
        "print(len(corvenic.__all__))\n")
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    assert proc.returncode == 0, proc.stderr.decode()
    assert int(proc.stdout) == len(corvenic.__all__) > 10


@pytest.mark.skipif(SSH_KEYGEN is None, reason="ssh-keygen not installed")
def test_ssh_keygen_protected_key(tmp_path):
    """A key that ssh-keygen protected (bcrypt), opened with a str
    passphrase; its fingerprint is the one ssh-keygen shows."""
    path = str(tmp_path / "ssh")
    subprocess.run([SSH_KEYGEN, "-q", "-t", "rsa", "-b", "1024", "-N", SECRET, "-C", "mine",
                    "-f", path], check=True)
    with pytest.raises(corvenic.PassphraseError):
        corvenic.load_private_key(path, passphrase="hunter2")
    key = corvenic.load_private_key(path, passphrase=SECRET)
    public = corvenic.load_public_key(path + ".pub")
    shown = subprocess.run([SSH_KEYGEN, "-l", "-E", "sha256", "-f", path + ".pub"],
                           stdout=subprocess.PIPE, check=True).stdout.decode().split()
    assert shown[:3] == ["1024", key.fingerprint, "mine"]
    assert public == key.public_key() and public.comment == "mine"
    assert public.read(key.issue(DATA)) == DATA.decode()
