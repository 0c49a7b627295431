"""The corvenic command: make keys, issue messages with a private key, read them back.

Every command is a thin layer over corvenic.security; this module only reads
and writes files, asks for passphrases and turns failures into one-line
messages. Nothing reaches standard output (or an output file) before every
part of the work has succeeded.
"""
import argparse
import base64
import binascii
import os
import sys
import threading
from typing import IO, Any, Callable, Iterable, List, Optional, Sequence, Tuple

from . import __version__
from ._files import Failure, NewFile, Output, commit_together, read_input, read_lines
from ._keys import (ask, fingerprint, import_key, load_key, octets, openssh_comment,
                    passphrase_from_file, protect, read_key_file, require_protection)

PROG = "corvenic"
DEFAULT_BITS = 4096
MIN_BITS = 1024
MAX_BITS = 16384
# Keys below this size can be factored with enough means: warn, do not refuse.
WEAK_BITS = 2048
# Most octets of data the command line issues: k - 3, padding may be empty.
PADDING_MIN = 3
# OpenSSL, Node and Java want at least eight octets of padding: k - 11.
PEER_PADDING_MIN = 11
FORMATS = ("OpenSSH", "PEM")
WHITESPACE = b" \t\n\r\v\f"
# What a text may carry around and between its characters: a line break after
# every character and then some, more than any wrapping makes.
TEXT_WHITESPACE_SLACK = 256
BOM = b"\xef\xbb\xbf"


# ------------------------------------------------------------------ helpers


def _security() -> Any:
    # Imported on first use, so that --help and --version stay fast.
    from . import security

    return security.Security


def say(text: str) -> None:
    """A line on standard error. One that cannot be written (a closed or full
    stream) is dropped: it must not stop a run, nor lose its result."""
    if sys.stderr is None:
        return
    try:
        print(text, file=sys.stderr)
        sys.stderr.flush()
    except (OSError, ValueError):
        # What could not be written stays in the stream's buffer, and the
        # interpreter's last flush at exit would fail on it again and turn a
        # finished run into status 120: let the rest go nowhere.
        sys.stderr = open(os.devnull, "w")


def warn(message: str) -> None:
    say("{}: warning: {}".format(PROG, message))


def text_length(k: int) -> int:
    """Characters in the text of a key whose modulus has k octets."""
    return 4 * ((k + 2) // 3)


def longest_text_input(k: int) -> int:
    """The most octets that input holding one text can have."""
    return 2 * text_length(k) + TEXT_WHITESPACE_SLACK


def canonical_text(raw: bytes) -> bytes:
    """A text without its whitespace, checked to be Base64 in its one
    canonical spelling (padding, and zero unused bits in the last character),
    so that one message has exactly one text."""
    compact = raw.translate(None, WHITESPACE)
    if not compact:
        raise Failure("no text to read")
    try:
        decoded = base64.b64decode(compact, validate=True)
    except (binascii.Error, ValueError):
        raise Failure("the text is not Base64")
    if base64.b64encode(decoded) != compact:
        raise Failure("the text is not in canonical Base64 (padding, or unused bits "
                      "of its last character that are not zero)")
    return compact


def without_bom(raw: bytes) -> bytes:
    """A text saved by an editor that marks UTF-8 with a byte order mark:
    the mark is no part of the text."""
    return raw[len(BOM):] if raw.startswith(BOM) else raw


def _in_batch(number: Optional[int], error: Failure) -> Failure:
    if number is None:
        return error
    return Failure("line {}: {}".format(number, error))


class _Issuer:
    """A private key read once for a whole run: the module gets the very same
    key text for every message, so that it can keep the key it imported."""

    def __init__(self, path: str, passphrase_file: Optional[str]) -> None:
        Security = _security()
        data = read_key_file(path)
        try:
            # A key that imports without a passphrase goes to the module as it
            # is, and the module's own import is the only one.
            probe = Security.rsa_pri_encrypt(b"", data)
            self.key_text = data
            self.k = len(base64.b64decode(probe))
        except Exception:
            key = import_key(path, data, passphrase_file)
            if not key.has_private():
                raise Failure("{} holds a public key; this needs the private key"
                              .format(path))
            self.key_text = key.export_key(format="PEM")
            self.k = octets(key)
        self.limit = self.k - PADDING_MIN
        self.peer_limit = self.k - PEER_PADDING_MIN
        self.too_long = ("the data is longer than {} octets, the most that this key "
                         "takes (its modulus has {} octets)".format(self.limit, self.k))

    def issue(self, data: bytes) -> str:
        if len(data) > self.limit:
            raise Failure(self.too_long)
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise Failure("the data is not UTF-8 text (octet {} is not valid), so it "
                          "could not be read back".format(e.start))
        text: str = _security().rsa_pri_encrypt(data, self.key_text)
        return text


class _Reader:
    """A public key (or the public half of a private key) read once for a run."""

    def __init__(self, path: str, passphrase_file: Optional[str]) -> None:
        key = load_key(path, passphrase_file)
        self.k = octets(key)
        self.bits = int(key.n).bit_length()
        self.key_text = key.publickey().export_key(format="PEM")

    def read(self, raw: bytes) -> bytes:
        compact = canonical_text(raw)
        try:
            data: str = _security().rsa_pub_decrypt(compact, self.key_text)
        except UnicodeDecodeError:
            raise Failure("the text holds data that is not UTF-8")
        except ValueError:
            raise Failure("the text was not made with the private key of this {}-bit "
                          "public key, or it is damaged".format(self.bits))
        return data.encode("utf-8")

    def read_input(self, path: Optional[str]) -> bytes:
        """The data of the one text in INPUT, refused whole when the input is
        longer than a text can be."""
        longest = longest_text_input(self.k)
        raw = without_bom(read_input(path, longest + len(BOM)))
        if len(raw) > longest:
            raise Failure("the input is longer than a text of this key can be ({} "
                          "octets at most, with whitespace)".format(longest))
        return self.read(raw)


class _Spinner:
    """Shows that a long step is working, on a terminal only."""

    FRAMES = "|/-\\"

    def __init__(self, message: str, stream: Optional[IO[str]]) -> None:
        self.message = message
        self.stream = stream
        self.done = threading.Event()
        self.thread: Optional[threading.Thread] = None

    def __enter__(self) -> "_Spinner":
        if self.stream is not None and self.stream.isatty():
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()
        return self

    def _run(self) -> None:
        assert self.stream is not None
        i = 0
        while True:
            self.stream.write("\r{} {}".format(self.message, self.FRAMES[i % 4]))
            self.stream.flush()
            i += 1
            if self.done.wait(0.1):
                return

    def __exit__(self, *exc: object) -> None:
        self.done.set()
        if self.thread is not None and self.stream is not None:
            self.thread.join()
            self.stream.write("\r" + " " * (len(self.message) + 2) + "\r")
            self.stream.flush()


# ----------------------------------------------------------------- commands


def _new_passphrase(args: argparse.Namespace) -> Optional[bytes]:
    if args.passphrase_file is not None:
        return passphrase_from_file(args.passphrase_file)
    if not args.passphrase:
        return None
    passphrase = ask("Passphrase for the new key: ")
    if ask("Same passphrase again: ") != passphrase:
        raise Failure("the passphrases do not match")
    return passphrase


def cmd_keygen(args: argparse.Namespace) -> int:
    path = args.path
    public_path = path + ".pub"
    # Said before "exists", which would send the user to --force in vain.
    for p in (path, public_path):
        if os.path.isdir(p):
            raise Failure("{} is a directory".format(p))
    if not args.force:
        for p in (path, public_path):
            if os.path.lexists(p):
                raise Failure("{} exists; use --force to replace it".format(p))
    directory = os.path.dirname(path)
    if directory and not os.path.isdir(directory):
        raise Failure("no such directory: {}".format(directory))
    # Both files are made (empty) before the work, so that a target that
    # cannot be written fails at once, not after a long key generation.
    if args.passphrase or args.passphrase_file is not None:
        require_protection()
    files: List[NewFile] = []
    try:
        files.append(NewFile(path, 0o600))
        files.append(NewFile(public_path, 0o666))
        passphrase = _new_passphrase(args)
        Security = _security()
        with _Spinner("generating a {}-bit RSA key".format(args.bits), sys.stderr):
            key, private_pem = Security.generate_rsa_private(args.bits)
        if passphrase is not None:
            private_pem = protect(key, passphrase)
        public, public_openssh = Security.generate_rsa_public(key)
        files[0].write(private_pem + b"\n")
        files[1].write(public_openssh + b"\n")
        commit_together(files, replace=args.force)
    finally:
        for f in files:
            f.discard()
    say("private key: {}\npublic key:  {}\nfingerprint: {}".format(
        path, public_path, fingerprint(public)))
    # Said once the pair is made, so that a refusal stays one line.
    if args.bits < WEAK_BITS:
        warn("a {}-bit key is weak; use {} bits or more for anything that matters"
             .format(args.bits, WEAK_BITS))
    return 0


def cmd_pubkey(args: argparse.Namespace) -> int:
    out = Output(args.output, [args.key_file, args.passphrase_file])
    try:
        data = read_key_file(args.key_file)
        key = import_key(args.key_file, data, args.passphrase_file)
        if args.fingerprint:
            result = fingerprint(key, openssh_comment(data)).encode("utf-8")
        else:
            _, export = _security().generate_rsa_public(key, args.format)
            result = export
        out.commit(result + b"\n")
    finally:
        out.discard()
    return 0


def _inputs(args: argparse.Namespace) -> List[Optional[str]]:
    """The files a command reads, which its output may not replace."""
    return [args.key, args.passphrase_file, args.input]


def cmd_encrypt(args: argparse.Namespace) -> int:
    out = Output(args.output, _inputs(args))
    try:
        issuer = _Issuer(args.key, args.passphrase_file)
        items: Iterable[Tuple[Optional[int], bytes]]
        if args.lines:
            items = read_lines(args.input, issuer.limit, issuer.too_long)
        else:
            items = [(None, read_input(args.input, issuer.limit))]
        texts = []
        long_lines = []
        for number, data in items:
            try:
                if number is not None and b"\r" in data:
                    raise Failure("the data holds a carriage return, which a line of a "
                                  "batch cannot carry")
                texts.append(issuer.issue(data) + "\n")
            except Failure as e:
                raise _in_batch(number, e)
            if len(data) > issuer.peer_limit:
                long_lines.append(number)
        if long_lines:
            where = "" if long_lines[0] is None else "line {}{}: ".format(
                long_lines[0], " and {} more".format(len(long_lines) - 1)
                if len(long_lines) > 1 else "")
            warn("{}the data is longer than {} octets: OpenSSL, Node and Java will "
                 "refuse the text".format(where, issuer.peer_limit))
        out.commit("".join(texts).encode("ascii"))
    finally:
        out.discard()
    return 0


def _read_texts(args: argparse.Namespace) -> List[bytes]:
    reader = _Reader(args.key, args.passphrase_file)
    if not getattr(args, "lines", False):
        return [reader.read_input(args.input)]
    results = []
    # An empty line is refused, but only once a line follows it: one empty
    # line at the very end (a text file ending in a blank line) holds no text
    # and means nothing else, so it is let go.
    empty: Optional[int] = None
    for number, line in read_lines(args.input, longest_text_input(reader.k) + len(BOM),
                                   "longer than a text of this key can be"):
        if empty is not None:
            raise _in_batch(empty, Failure("no text to read"))
        if number == 1:
            line = without_bom(line)
        if not line:
            empty = number
            continue
        try:
            if len(line) > longest_text_input(reader.k):
                raise Failure("longer than a text of this key can be")
            data = reader.read(line)
            if b"\n" in data or b"\r" in data:
                raise Failure("the data holds a line break, so it cannot be written as "
                              "one line; read this text without --lines")
        except Failure as e:
            raise _in_batch(number, e)
        results.append(data + b"\n")
    if empty == 1:
        # Nothing but an empty line is still no batch of texts.
        raise _in_batch(empty, Failure("no text to read"))
    return results


def cmd_decrypt(args: argparse.Namespace) -> int:
    out = Output(args.output, _inputs(args))
    try:
        out.commit(b"".join(_read_texts(args)))
    finally:
        out.discard()
    return 0


def cmd_verify(args: argparse.Namespace) -> int:
    _read_texts(args)
    return 0


# ------------------------------------------------------------------- parser

EXAMPLES = {
    "keygen": "example: corvenic keygen --bits 3072 issuer",
    "pubkey": "example: corvenic pubkey --format PEM issuer",
    "encrypt": "example: echo -n 'licence: 10 seats' | corvenic encrypt --key issuer > licence.txt",
    "decrypt": "example: corvenic decrypt --key issuer.pub licence.txt",
    "verify": "example: corvenic verify --key issuer.pub licence.txt && echo genuine",
}

READABLE_BY_ALL = ("Anyone with the public key can read the data: this is authenticity, "
                   "not secrecy. At most k - {} octets of data for a key of k octets "
                   "({} for 2048 bits, {} for 4096); at most k - {} ({}) for OpenSSL, "
                   "Node and Java.".format(PADDING_MIN, 256 - PADDING_MIN, 512 - PADDING_MIN,
                                           PEER_PADDING_MIN, 256 - PEER_PADDING_MIN))


def _bits(value: str) -> int:
    try:
        bits = int(value)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: {!r}".format(value))
    if not MIN_BITS <= bits <= MAX_BITS:
        raise argparse.ArgumentTypeError("must be from {} to {} (got {})".format(
            MIN_BITS, MAX_BITS, bits))
    return bits


def _format(value: str) -> str:
    for name in FORMATS:
        if value.lower() == name.lower():
            return name
    raise argparse.ArgumentTypeError("choose from {} (any case), not {!r}".format(
        ", ".join(FORMATS), value))


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Issue short messages with an RSA private key; read them back with "
                    "the public key.",
        epilog="example: corvenic keygen issuer && echo -n hello | corvenic encrypt "
               "--key issuer | corvenic decrypt --key issuer.pub",
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__,
                        help="show the version and exit")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND",
                                help="what to do; corvenic COMMAND -h tells more")
    sub.required = True

    def command(name: str, help_text: str, handler: Callable[[argparse.Namespace], int],
                more: str = "") -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text,
                           description=help_text + "." + (" " + more if more else ""),
                           epilog=EXAMPLES[name])
        p.set_defaults(handler=handler)
        return p

    def passphrase_file(p: argparse.ArgumentParser) -> None:
        p.add_argument("--passphrase-file", metavar="FILE",
                       help="the passphrase of a protected key file: the first line of "
                            "FILE (asked on the terminal otherwise)")

    def output(p: argparse.ArgumentParser) -> None:
        p.add_argument("-o", "--output", metavar="FILE",
                       help="write to FILE instead of standard output; FILE appears (or "
                            "is replaced) only when the command succeeds")

    p = command("keygen", "make a key pair: PATH (private, mode 0600) and PATH.pub",
                cmd_keygen)
    p.add_argument("--bits", type=_bits, default=DEFAULT_BITS, metavar="N",
                   help="modulus size in bits, {} to {} (default %(default)s; below {} "
                        "is weak)".format(MIN_BITS, MAX_BITS, WEAK_BITS))
    p.add_argument("--force", action="store_true",
                   help="replace existing files (both, or neither if anything fails)")
    protection = p.add_mutually_exclusive_group()
    protection.add_argument("--passphrase", action="store_true",
                            help="ask for a passphrase and store the private key "
                                 "encrypted")
    protection.add_argument("--passphrase-file", metavar="FILE",
                            help="encrypt the private key with the first line of FILE")
    p.add_argument("path", metavar="PATH", help="where to write the private key")

    p = command("pubkey", "print the public key of a key file", cmd_pubkey)
    p.add_argument("--format", type=_format, default="OpenSSH",
                   help="output form, {} in any case (default %(default)s)".format(
                       " or ".join(FORMATS)))
    p.add_argument("--fingerprint", action="store_true",
                   help="print the key's SHA-256 fingerprint as ssh-keygen -l prints it")
    passphrase_file(p)
    output(p)
    p.add_argument("key_file", metavar="KEY", help="a private (or public) key file")

    p = command("encrypt", "issue a message: print the Base64 text of INPUT (or stdin) "
                           "made with a private key", cmd_encrypt,
                READABLE_BY_ALL + " The data must be UTF-8 text (other data is refused, "
                                  "as it could not be read back).")
    p.add_argument("--key", required=True, metavar="PRIVATE_KEY",
                   help="the private key file that makes the text")
    passphrase_file(p)
    p.add_argument("--lines", action="store_true",
                   help="a batch: one text for each line of input (without its line "
                        "end), one per line; all or nothing")
    output(p)
    p.add_argument("input", nargs="?", metavar="INPUT", help="data file (default: stdin)")

    p = command("decrypt", "read a message: write the data of the text in INPUT (or "
                           "stdin) back, checked with the public key", cmd_decrypt,
                READABLE_BY_ALL)
    p.add_argument("--key", required=True, metavar="PUBLIC_KEY",
                   help="the public key file (or the private key file) of the issuer")
    passphrase_file(p)
    p.add_argument("--lines", action="store_true",
                   help="a batch: one text on each line, one data per line; all or "
                        "nothing")
    output(p)
    p.add_argument("input", nargs="?", metavar="INPUT", help="text file (default: stdin)")

    p = command("verify", "check that the text in INPUT (or stdin) was made with the "
                          "private half of a key: exit status 0 if so, 1 otherwise",
                cmd_verify, "Prints nothing on standard output; the reason for a "
                            "refusal goes to standard error.")
    p.add_argument("--key", required=True, metavar="PUBLIC_KEY",
                   help="the public key file (or the private key file) of the issuer")
    passphrase_file(p)
    p.add_argument("input", nargs="?", metavar="INPUT", help="text file (default: stdin)")
    return parser


def _report(message: str) -> None:
    say("{}: error: {}".format(PROG, message))


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        handler: Callable[[argparse.Namespace], int] = args.handler
        return handler(args)
    except Failure as e:
        _report(str(e))
        return 1
    except MemoryError:
        _report("out of memory: the input is too large to handle")
        return 1
    except KeyboardInterrupt:
        say("")
        return 130
    except BrokenPipeError:
        return 1


__all__: List[str] = ["main", "build_parser"]
