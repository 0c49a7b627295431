"""The module reads a private key text only as far as its public parts: no
conditional jump of its own code, and no memory access it makes, depends on
the octets that encode the private parts.

Shown with valgrind memcheck, in one interpreter run under it for every key
format: the octets of the text that encode the private parts are marked
undefined (tests/native/secret_marks.c), and the text goes to both methods,
first with the key not kept (imported, then checked before it is kept), then
kept. memcheck then reports each branch on, and each address computed from,
a value that came from those octets. The module fails when such a report falls
in its own shared object, or in code it called (a libc string function, the
interpreter): the octets it hands on are its doing too.

What the dependency does is its own, and is kept out of the reports at the
source rather than filtered afterwards: RSA.importKey reads a defined copy of
the text, so the key object, and the signature made with it, hold no marked
value. A verdict that is public by nature (this text is the one kept) the
module declassifies itself. Errors whose value did not come from the mark
(the interpreter's own, such as a fresh int's unset digit) are told apart by
their origin."""
import base64
import binascii
import collections
import ctypes
import json
import os
import platform
import shutil
import struct
import subprocess
import sys
import warnings
import xml.etree.ElementTree as ET

import Crypto
import pytest
from Crypto.PublicKey import RSA
from Crypto.Util.number import inverse

import corvenic.security as security_module
from conftest import key_pair

HERE = os.path.dirname(os.path.abspath(__file__))
VALGRIND = shutil.which("valgrind")
CC = shutil.which("cc") or shutil.which("gcc")

# --------------------------------------------------------------- the formats


def pem_with_comment(key):
    """PKCS#1 PEM with an RFC 1421 header line (and the blank line after it)."""
    begin, rest = key.export_key(format="PEM").split(b"\n", 1)
    return begin + b"\nComment: issuer key, 2027\n\n" + rest


def _ssh_string(octets):
    return struct.pack(">I", len(octets)) + octets


def _ssh_mpint(value):
    return _ssh_string(value.to_bytes(value.bit_length() // 8 + 1, "big"))


def openssh_private(key, comment=b"issuer key", public_key=None):
    """The key in the openssh-key-v1 format, unencrypted, as ssh-keygen writes
    it (70 Base64 characters a line). PyCryptodome reads it but may not write it.
    `public_key` puts another key in the public section (which the import
    does not read), as in a damaged or forged file."""
    shown = key if public_key is None else public_key
    public = _ssh_string(b"ssh-rsa") + _ssh_mpint(shown.e) + _ssh_mpint(shown.n)
    section = struct.pack(">II", 0x5EC1E7, 0x5EC1E7) + _ssh_string(b"ssh-rsa")
    for value in (key.n, key.e, key.d, inverse(key.q, key.p), key.p, key.q):
        section += _ssh_mpint(value)
    section += _ssh_string(comment)
    section += bytes(range(1, 1 + -len(section) % 8))
    blob = (OPENSSH_MAGIC + _ssh_string(b"none") + _ssh_string(b"none") + _ssh_string(b"")
            + struct.pack(">I", 1) + _ssh_string(public) + _ssh_string(section))
    body = base64.b64encode(blob)
    lines = [body[i:i + 70] for i in range(0, len(body), 70)]
    return (b"-----BEGIN OPENSSH PRIVATE KEY-----\n" + b"\n".join(lines)
            + b"\n-----END OPENSSH PRIVATE KEY-----\n")


FORMATS = collections.OrderedDict([
    ("pkcs1-pem", lambda key: key.export_key(format="PEM")),
    ("pkcs8-pem", lambda key: key.export_key(format="PEM", pkcs=8)),
    ("pkcs1-der", lambda key: key.export_key(format="DER")),
    ("pkcs8-der", lambda key: key.export_key(format="DER", pkcs=8)),
    ("pem-comment", pem_with_comment),
    ("openssh", openssh_private),
])


@pytest.fixture(scope="module")
def key():
    return key_pair(1024).key


# ------------------------------------------------ where the private parts are

SEQUENCE, INTEGER, OCTET_STRING = 0x30, 0x02, 0x04
OPENSSH_MAGIC = b"openssh-key-v1\0"
BASE64_ALPHABET = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# The secret octets of a text: text[start:end]. `decoded` is what a PEM text's
# body decodes to (the text itself for DER); its private parts start at
# decoded[offset].
Region = collections.namedtuple("Region", "start end decoded offset")


def _tlv(der, pos):
    """(tag, value start, value end) of the DER element at `pos`."""
    tag, length = der[pos], der[pos + 1]
    start = pos + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[start:start + count], "big")
        start += count
    return tag, start, start + length


def _d_of_rsa_private_key(der, pos):
    """Where d's value octets start in the RSAPrivateKey at `pos`: its INTEGER
    after version, n and e."""
    tag, at, _ = _tlv(der, pos)
    assert tag == SEQUENCE
    for _ in range(3):
        tag, _, at = _tlv(der, at)
        assert tag == INTEGER
    tag, start, _ = _tlv(der, at)
    assert tag == INTEGER
    return start


def der_secret_offset(der):
    """PKCS#1: a SEQUENCE of INTEGERs. PKCS#8: version, AlgorithmIdentifier,
    then the PKCS#1 structure inside an OCTET STRING."""
    tag, at, _ = _tlv(der, 0)
    assert tag == SEQUENCE
    tag, _, at = _tlv(der, at)
    assert tag == INTEGER
    tag, _, after = _tlv(der, at)
    if tag == INTEGER:
        return _d_of_rsa_private_key(der, 0)
    assert tag == SEQUENCE
    tag, start, _ = _tlv(der, after)
    assert tag == OCTET_STRING
    return _d_of_rsa_private_key(der, start)


def _ssh_string_end(blob, at):
    return at + 4 + int.from_bytes(blob[at:at + 4], "big")


def openssh_secret_offset(blob):
    """Where d's value octets start: after the magic, cipher, kdf and kdf
    options, the key count and the public key, then in the private section
    after its length, its two check numbers, the key type, n, e and d's own
    length. (The check numbers, type, n and e are not secret; n and e there are
    the ones the dependency builds the key from.)"""
    assert blob.startswith(OPENSSH_MAGIC)
    at = len(OPENSSH_MAGIC)
    for _ in range(3):
        at = _ssh_string_end(blob, at)
    assert int.from_bytes(blob[at:at + 4], "big") == 1
    at = _ssh_string_end(blob, at + 4)  # the public key
    at += 4 + 8
    for _ in range(3):
        at = _ssh_string_end(blob, at)
    return at + 4


def pem_body(text):
    """(start, end) of a PEM text's Base64 body: after the BEGIN line and any
    header lines with the blank line that ends them, up to the END line."""
    lines = text.splitlines(True)
    at, i = len(lines[0]), 1
    if b":" in lines[1]:
        while lines[i].strip():
            at += len(lines[i])
            i += 1
        at += len(lines[i])
    return at, text.index(b"-----END", at)


def secret_region(text):
    if not text.startswith(b"-----BEGIN"):
        offset = der_secret_offset(text)
        return Region(offset, len(text), text, offset)
    body, end = pem_body(text)
    chars = [i for i in range(body, end) if text[i] in BASE64_ALPHABET]
    decoded = binascii.a2b_base64(text[body:end])
    if decoded.startswith(OPENSSH_MAGIC):
        offset = openssh_secret_offset(decoded)
    else:
        offset = der_secret_offset(decoded)
    # Body character c carries bits 6c to 6c+5 of the decoded octets: the first
    # with a bit of octet `offset` holds its bit 8*offset. From there on, to the
    # END line, every character (line breaks and padding too) is marked.
    return Region(chars[8 * offset // 6], end, decoded, offset)


@pytest.mark.parametrize("fmt", list(FORMATS))
def test_region_starts_at_the_first_octet_of_d(key, fmt):
    text = FORMATS[fmt](key)
    region = secret_region(text)
    # As DER and the SSH mpint both write it: a leading zero when the top bit is set.
    d = key.d.to_bytes(key.d.bit_length() // 8 + 1, "big")
    assert region.decoded[region.offset:region.offset + len(d)] == d
    # Its length just before it: the region starts at its first octet, not inside it.
    if region.decoded.startswith(OPENSSH_MAGIC):
        assert region.decoded[region.offset - 4:region.offset] == struct.pack(">I", len(d))
    else:
        header = bytes([INTEGER] + ([0x81] if len(d) > 127 else []) + [len(d)])
        assert region.decoded[region.offset - len(header):region.offset] == header
    if text.startswith(b"-----BEGIN"):
        body, end = pem_body(text)
        assert region.end == end and text[end:].startswith(b"-----END")
        # The characters before the region carry only octets before d.
        carried = sum(1 for c in text[body:region.start] if c in BASE64_ALPHABET)
        assert 6 * carried <= 8 * region.offset < 6 * carried + 6
    else:
        assert (region.start, region.end) == (region.offset, len(text))


def test_comment_header_is_not_taken_for_body(key):
    text = pem_with_comment(key)
    body, _ = pem_body(text)
    assert text[:body].endswith(b"Comment: issuer key, 2027\n\n")
    assert secret_region(text).decoded == key.export_key(format="DER")


# ------------------------------------------------------- the run under memcheck

# Runs under valgrind: argv[1] the helper library, argv[2] the cases (JSON).
# Prints which formats the module kept after its first call.
DRIVER = r"""
import ctypes
import json
import sys

helper = ctypes.CDLL(sys.argv[1])
for name in ("mark_undefined", "mark_defined"):
    getattr(helper, name).argtypes = [ctypes.c_void_p, ctypes.c_size_t]
helper.undefined_bits.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
helper.note.argtypes = [ctypes.c_char_p]
helper.branch_on.argtypes = helper.index_by.argtypes = [ctypes.c_void_p]
if not helper.on_valgrind():
    sys.exit("not running under valgrind")


def address(b):
    # ctypes hands out the object's own buffer (no copy): its octets lie
    # inside the object, right after the header.
    assert type(b) is bytes
    addr = ctypes.cast(ctypes.c_char_p(b), ctypes.c_void_p).value
    assert addr == id(b) + bytes.__basicsize__ - 1, "not the object's own buffer"
    return addr


def declassify(b):
    helper.mark_defined(address(b), len(b))
    return b


def undefined(b):
    bits = (ctypes.c_ubyte * len(b))()
    assert helper.undefined_bits(address(b), bits, len(b)) == 1
    return [i for i, v in enumerate(bits) if v]


# Installed before the module starts, which takes RSA.importKey as the one
# whose results it may keep.
from Crypto.PublicKey import RSA

dependency_import = RSA.importKey


def import_from_a_defined_copy(extern_key, *args, **kwargs):
    if type(extern_key) is bytes:
        extern_key = declassify(bytes(bytearray(extern_key)))
    return dependency_import(extern_key, *args, **kwargs)


RSA.importKey = import_from_a_defined_copy

import corvenic
from corvenic.security import Security

data = b"licence: 10 seats"
kept = {}
for case in json.load(open(sys.argv[2])):
    text = bytes.fromhex(case["text"])
    start, end = case["start"], case["end"]
    helper.mark_undefined(address(text) + start, end - start)
    assert undefined(text) == list(range(start, end))
    helper.note(("case " + case["name"]).encode())
    corvenic.clear_key_cache()
    signed = Security.rsa_pri_encrypt(data, text)
    kept[case["name"]] = corvenic.key_cache_info().keys == 1
    Security.rsa_pri_encrypt(data, text)
    corvenic.clear_key_cache()
    assert Security.rsa_pub_decrypt(signed.encode(), text) == data.decode()
    assert Security.rsa_pub_decrypt(signed.encode(), text) == data.decode()
    assert undefined(text) == list(range(start, end))

# The harness's own check: one branch on a marked octet, one load indexed by it.
helper.note(b"case self-check")
helper.branch_on(address(text) + start)
helper.index_by(address(text) + start)
print(json.dumps(kept))
"""

VALGRIND_COMMAND = [
    "--tool=memcheck", "--track-origins=yes", "--error-limit=no", "--read-var-info=no",
    "--leak-check=no", "--num-callers=50", "--xml=yes",
]

Run = collections.namedtuple("Run", "xml helper kept")


def sanitizer_build(path):
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


@pytest.fixture(scope="module")
def memcheck(tmp_path_factory, key):
    """Builds the helper and runs every format under memcheck, once."""
    if VALGRIND is None:
        pytest.skip("valgrind not installed")
    if CC is None:
        pytest.skip("no C compiler")
    if sanitizer_build(security_module.__file__):
        pytest.skip("the module is built with AddressSanitizer, which valgrind cannot run")
    work = tmp_path_factory.mktemp("secret-octets")
    helper = str(work / "secret_marks.so")
    build = subprocess.run(
        [CC, "-shared", "-fPIC", "-g", "-O0", "-o", helper,
         os.path.join(HERE, "native", "secret_marks.c")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if build.returncode != 0:
        if "memcheck.h" in build.stderr:
            pytest.skip("valgrind's headers (valgrind/memcheck.h) not installed")
        raise AssertionError(build.stderr)
    if ctypes.CDLL(helper).on_valgrind():
        pytest.skip("already running under valgrind")
    cases, unread = [], []
    for name, make in FORMATS.items():
        text = make(key)
        try:
            RSA.importKey(text)
        except ValueError:
            unread.append(name)
            continue
        region = secret_region(text)
        cases.append({"name": name, "text": text.hex(), "start": region.start,
                      "end": region.end})
    if unread:
        # Older releases read no PEM header but Proc-Type.
        warnings.warn("PyCryptodome {} reads no key in the format {}: not run under memcheck"
                      .format(Crypto.__version__, ", ".join(unread)))
    cases_file = str(work / "cases.json")
    with open(cases_file, "w") as f:
        json.dump(cases, f)
    xml = str(work / "memcheck.xml")
    # Every allocation seen by memcheck; the driver's checks are asserts.
    env = dict(os.environ, PYTHONMALLOC="malloc")
    for name in ("LD_PRELOAD", "PYTHONOPTIMIZE"):
        env.pop(name, None)
    proc = subprocess.run(
        [VALGRIND] + VALGRIND_COMMAND + ["--xml-file=" + xml, sys.executable, "-c", DRIVER,
                                         helper, cases_file],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
        cwd=HERE, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-5000:]
    kept = json.loads(proc.stdout.splitlines()[-1])
    assert list(kept) == [case["name"] for case in cases]
    return Run(xml, helper, kept)


Finding = collections.namedtuple("Finding", "kind function where case")
USES = {"UninitCondition": "branch", "UninitValue": "address"}


def _obj(frame):
    return os.path.realpath(frame.findtext("obj") or "?")


def findings(xml, owner, marker):
    """The reports of a branch or an address that depends on a value made
    undefined by a client request in `marker` (the helper library), made in
    the code of shared object `owner` or in code that it called (a libc string
    function, the interpreter); one for each place, with the first case that
    reached it. Only the marks are followed: a report whose value has another
    origin, or none recorded, is the interpreter's own."""
    owner, marker = os.path.realpath(owner), os.path.realpath(marker)
    found, case = [], None
    for element in ET.parse(xml).getroot():
        if element.tag == "clientmsg":
            text = element.findtext("text").strip()
            if text.startswith("case "):
                case = text[len("case "):]
            continue
        if element.tag != "error" or element.findtext("kind") not in USES:
            continue
        stacks = element.findall("stack")
        if (len(stacks) < 2 or "client request" not in (element.findtext("auxwhat") or "")
                or _obj(stacks[1].find("frame")) != marker):
            continue
        frames = stacks[0].findall("frame")
        mine = [i for i, f in enumerate(frames) if _obj(f) == owner]
        if not mine:
            continue
        f = frames[mine[0]]
        where = ("{}:{}".format(f.findtext("file"), f.findtext("line"))
                 if f.findtext("file") else os.path.basename(owner))
        if mine[0] > 0:
            where += ", in {} ({})".format(frames[0].findtext("fn") or "???",
                                           os.path.basename(_obj(frames[0])))
        finding = Finding(USES[element.findtext("kind")], f.findtext("fn") or "???", where, case)
        if finding[:3] not in (seen[:3] for seen in found):
            found.append(finding)
    return found


# The instructions that open every valgrind client request on x86-64.
CLIENT_REQUEST_X86_64 = bytes.fromhex("48c1c70348c1c70d48c1c73d48c1c733")


def hint(module_path):
    """Why a module may fail that declassifies its public verdicts itself."""
    if platform.machine() != "x86_64":
        return ""
    with open(module_path, "rb") as f:
        if CLIENT_REQUEST_X86_64 in f.read():
            return ""
    return ("\n(the module holds no valgrind client request: it declassifies nothing, as when "
            "built where valgrind/memcheck.h was missing)")


def test_module_never_uses_the_secret_octets(memcheck):
    found = findings(memcheck.xml, security_module.__file__, memcheck.helper)
    assert not found, "the module used octets of the private parts:\n" + "\n".join(
        "  {0.kind} in {0.function} ({0.where}), first with {0.case}".format(f)
        for f in found) + hint(security_module.__file__)
    assert any(memcheck.kept.values()), "no format was kept: the kept-key path never ran"


def test_harness_sees_a_branch_and_a_load_on_a_marked_octet(memcheck):
    found = findings(memcheck.xml, memcheck.helper, memcheck.helper)
    assert {(f.kind, f.function, f.case) for f in found} == {
        ("branch", "branch_on", "self-check"), ("address", "index_by", "self-check")}
