"""The corvenic command: make keys, issue messages with a private key, read them back.

Every command is a thin layer over corvenic.security; this module only reads
and writes files, asks for passphrases and turns failures into one-line
messages.
"""
import argparse
import getpass
import os
import sys
import tempfile
import threading
from typing import IO, Any, Callable, List, Optional, Sequence

from . import __version__

PROG = "corvenic"
DEFAULT_BITS = 4096
# Key protection for --passphrase: PKCS#8 with scrypt and AES-256.
PROTECTION = "scryptAndAES256-CBC"


class Failure(Exception):
    """A refusal that the user sees as one line: 'corvenic: error: <message>'."""


# ------------------------------------------------------------------ helpers


def _security() -> Any:
    # Imported on first use, so that --help and --version stay fast.
    from . import security

    return security.Security


def _rsa() -> Any:
    from Crypto.PublicKey import RSA

    return RSA


def _read_file(path: str, what: str, limit: Optional[int] = None) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read() if limit is None else f.read(limit)
    except OSError as e:
        raise Failure("cannot read {} {}: {}".format(what, path, e.strerror or e))


def _read_input(path: Optional[str], limit: Optional[int] = None) -> bytes:
    if path is None or path == "-":
        stream = sys.stdin.buffer
        return stream.read() if limit is None else stream.read(limit)
    return _read_file(path, "input file", limit)


def _octets(key: Any) -> int:
    return (int(key.n).bit_length() + 7) // 8


def _have_tty() -> bool:
    try:
        os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
        return True
    except OSError:
        return False


def _ask(prompt: str) -> str:
    """A passphrase from the terminal, never echoed; never from standard input,
    which may carry the data."""
    if not _have_tty():
        raise Failure("a passphrase is needed but there is no terminal to ask on; "
                      "use --passphrase-file")
    try:
        return getpass.getpass(prompt)
    except EOFError:
        raise Failure("no passphrase given")


def _passphrase_from_file(path: str) -> str:
    data = _read_file(path, "passphrase file")
    text = data.decode("utf-8", "replace").rstrip("\r\n")
    if not text:
        raise Failure("passphrase file {} is empty".format(path))
    return text


def _load_key(path: str, passphrase_file: Optional[str]) -> Any:
    """The RSA key in a key file, asking for its passphrase when it is encrypted."""
    RSA = _rsa()
    data = _read_file(path, "key file")
    encrypted = b"ENCRYPTED" in data[:200] or b"Proc-Type: 4,ENCRYPTED" in data
    passphrase = None
    if encrypted:
        if passphrase_file is not None:
            passphrase = _passphrase_from_file(passphrase_file)
        else:
            passphrase = _ask("Passphrase for {}: ".format(path))
    try:
        return RSA.import_key(data, passphrase)
    except (ValueError, IndexError, TypeError):
        if encrypted:
            raise Failure("cannot open {}: wrong passphrase, or the key file is damaged"
                          .format(path))
        raise Failure("{} is not an RSA key file (PEM, DER or OpenSSH)".format(path))


def _load_private_key(path: str, passphrase_file: Optional[str]) -> Any:
    key = _load_key(path, passphrase_file)
    if not key.has_private():
        raise Failure("{} holds a public key; this needs the private key".format(path))
    return key


class _Spinner:
    """Shows that a long step is working, on a terminal only."""

    FRAMES = "|/-\\"

    def __init__(self, message: str, stream: IO[str]) -> None:
        self.message = message
        self.stream = stream
        self.done = threading.Event()
        self.thread: Optional[threading.Thread] = None

    def __enter__(self) -> "_Spinner":
        if self.stream.isatty():
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()
        return self

    def _run(self) -> None:
        i = 0
        while True:
            self.stream.write("\r{} {}".format(self.message, self.FRAMES[i % 4]))
            self.stream.flush()
            i += 1
            if self.done.wait(0.1):
                return

    def __exit__(self, *exc: object) -> None:
        self.done.set()
        if self.thread is not None:
            self.thread.join()
            self.stream.write("\r" + " " * (len(self.message) + 2) + "\r")
            self.stream.flush()


def _write_new_file(path: str, data: bytes, mode: int, force: bool) -> None:
    """Writes a file that is never more readable than `mode`, not even for a
    moment: it is created with that mode (beside `path`, then renamed when
    replacing)."""
    directory = os.path.dirname(os.path.abspath(path))
    if not force:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return
    fd, tmp = tempfile.mkstemp(prefix=".corvenic-", dir=directory)
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


# ----------------------------------------------------------------- commands


def cmd_keygen(args: argparse.Namespace) -> int:
    path = args.path
    public_path = path + ".pub"
    if not args.force:
        for p in (path, public_path):
            if os.path.lexists(p):
                raise Failure("{} exists; use --force to replace it".format(p))
    if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
        raise Failure("no such directory: {}".format(os.path.dirname(path) or "."))
    if args.bits < 1024:
        raise Failure("--bits must be at least 1024 (got {})".format(args.bits))

    passphrase = None
    if args.passphrase_file is not None:
        passphrase = _passphrase_from_file(args.passphrase_file)
    elif args.passphrase:
        passphrase = _ask("Passphrase for the new key: ")
        if not passphrase:
            raise Failure("the passphrase must not be empty")
        if _ask("Same passphrase again: ") != passphrase:
            raise Failure("the passphrases do not match")

    Security = _security()
    with _Spinner("generating a {}-bit RSA key".format(args.bits), sys.stderr):
        key, private_pem = Security.generate_rsa_private(args.bits)
    if passphrase is not None:
        private_pem = key.export_key(format="PEM", passphrase=passphrase, pkcs=8,
                                     protection=PROTECTION)
    _, public_openssh = Security.generate_rsa_public(key)

    try:
        _write_new_file(path, private_pem + b"\n", 0o600, args.force)
        _write_new_file(public_path, public_openssh + b"\n", 0o644, args.force)
    except FileExistsError as e:
        raise Failure("{} exists; use --force to replace it".format(e.filename))
    except OSError as e:
        raise Failure("cannot write {}: {}".format(e.filename or path, e.strerror or e))
    print("private key: {}\npublic key:  {}".format(path, public_path), file=sys.stderr)
    return 0


def cmd_pubkey(args: argparse.Namespace) -> int:
    key = _load_key(args.key_file, args.passphrase_file)
    _, export = _security().generate_rsa_public(key, args.format)
    sys.stdout.write(export.decode("ascii") + "\n")
    return 0


def cmd_encrypt(args: argparse.Namespace) -> int:
    key = _load_private_key(args.key, args.passphrase_file)
    limit = _octets(key) - 3
    data = _read_input(args.input, limit + 1)
    if len(data) > limit:
        raise Failure("the data is longer than {} octets, the most that a {}-bit key takes"
                      .format(limit, int(key.n).bit_length()))
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure("the data is not UTF-8 text (octet {} is not valid), so it could "
                      "not be read back".format(e.start))
    # The key leaves memory only as the module's argument.
    text = _security().rsa_pri_encrypt(data, key.export_key(format="PEM"))
    sys.stdout.write(text + "\n")
    return 0


def cmd_decrypt(args: argparse.Namespace) -> int:
    key = _load_key(args.key, None)
    raw = _read_input(args.input, 64 * 1024).strip()
    if not raw:
        raise Failure("no text to read")
    import base64
    import binascii

    try:
        base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        raise Failure("the text is not Base64")
    try:
        data = _security().rsa_pub_decrypt(raw, key.publickey().export_key(format="PEM"))
    except UnicodeDecodeError:
        raise Failure("the text holds data that is not UTF-8")
    except ValueError:
        bits = int(key.n).bit_length()
        raise Failure("the text was not made with the private key of this {}-bit public "
                      "key, or it is damaged".format(bits))
    out = sys.stdout.buffer
    out.write(data.encode("utf-8"))
    out.flush()
    return 0


# ------------------------------------------------------------------- parser

EXAMPLES = {
    "keygen": "example: corvenic keygen --bits 3072 ~/.corvenic/issuer",
    "pubkey": "example: corvenic pubkey --format PEM ~/.corvenic/issuer",
    "encrypt": "example: echo -n 'licence: 10 seats' | corvenic encrypt --key issuer > licence.txt",
    "decrypt": "example: corvenic decrypt --key issuer.pub licence.txt",
}


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Issue short messages with an RSA private key; read them back with "
                    "the public key.",
        epilog="example: corvenic keygen issuer && echo -n hello | corvenic encrypt "
               "--key issuer | corvenic decrypt --key issuer.pub",
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def command(name: str, help_text: str, handler: Callable[[argparse.Namespace], int]
                ) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text, description=help_text + ".",
                           epilog=EXAMPLES[name])
        p.set_defaults(handler=handler)
        return p

    p = command("keygen", "make a key pair: PATH (private, mode 0600) and PATH.pub",
                cmd_keygen)
    p.add_argument("--bits", type=int, default=DEFAULT_BITS,
                   help="modulus size in bits (default %(default)s)")
    p.add_argument("--force", action="store_true", help="replace existing files")
    p.add_argument("--passphrase", action="store_true",
                   help="ask for a passphrase and store the private key encrypted")
    p.add_argument("--passphrase-file", metavar="FILE",
                   help="encrypt the private key with the passphrase in FILE")
    p.add_argument("path", metavar="PATH", help="where to write the private key")

    p = command("pubkey", "print the public key of a private key file", cmd_pubkey)
    p.add_argument("--format", choices=["OpenSSH", "PEM"], default="OpenSSH",
                   help="output form (default %(default)s)")
    p.add_argument("--passphrase-file", metavar="FILE",
                   help="the passphrase of an encrypted key file")
    p.add_argument("key_file", metavar="PRIVATE_KEY")

    p = command("encrypt", "issue a message: print the Base64 text of INPUT (or stdin) "
                           "made with a private key", cmd_encrypt)
    p.add_argument("--key", required=True, metavar="PRIVATE_KEY")
    p.add_argument("--passphrase-file", metavar="FILE",
                   help="the passphrase of an encrypted key file")
    p.add_argument("input", nargs="?", metavar="INPUT", help="data file (default: stdin)")

    p = command("decrypt", "read a message: write the data of the text in INPUT (or "
                           "stdin) back, checked with the public key", cmd_decrypt)
    p.add_argument("--key", required=True, metavar="PUBLIC_KEY")
    p.add_argument("input", nargs="?", metavar="INPUT", help="text file (default: stdin)")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        handler: Callable[[argparse.Namespace], int] = args.handler
        return handler(args)
    except Failure as e:
        print("{}: error: {}".format(PROG, e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 1


__all__: List[str] = ["main", "build_parser"]
