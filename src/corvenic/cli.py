"""The corvenic command: make keys, issue messages with a private key, read them back.

The parser and the commands. Every command is a thin layer over
corvenic.security; the text rules are in _texts, key files in _keys, file
writing in _files. Nothing reaches standard output (or an output file) before
every part of the work has succeeded.
"""
import argparse
import collections
import os
import re
import signal
import stat
import sys
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, NoReturn, Optional, \
    Sequence, Tuple, TypeVar, Union

# _jobs (and the subprocess and pickle it brings) is imported by the batches
# that use it: every other command starts without it.
from . import __version__, _signals
from ._errors import Failure
from ._files import Identity, Output, Spool, _fstat, _identity, pair_targets, \
    read_input, read_lines, write_stdout
from ._keys import FORMATS, MAX_BITS, MIN_BITS, checked_bits, checked_comment, format_named, \
    openssh_comment, pair_names, passphrase_from_file, protect, public_file, refuse_nul, unlock
from .keys import PublicKey, _line, _load_file, generate
from ._entry import past_ctrl_c
from ._terminal import Progress, Spinner, ask, shown
from ._texts import BOM, PADDING_MIN, PEER_PADDING_MIN, READ, WEAK_BITS, Keys, \
    PreparedKey, batch_lines, convert_line, convert_line_keyed, input_limit, issue, \
    peer_limit, read, too_long, without_bom, Work, work_for

PROG = "corvenic"
DEFAULT_BITS = 4096

# Exit statuses. verify tells "not genuine" (1) from "could not check" (2),
# as cmp and grep do.
SUCCESS = 0
FAILURE = 1
NOT_GENUINE = 1
CANNOT_CHECK = 2
USAGE = 2
# What each command's statuses mean (the README's table says the same); a
# signal that ends a run ends it by that signal, whatever the command.
_USAGE_ERROR = "a usage error"
EXIT_STATUSES: Dict[str, Tuple[Tuple[int, str], ...]] = {
    "keygen": ((SUCCESS, "the pair is written"),
               (FAILURE, "an error; nothing is written (with --force, the old pair stays)"),
               (USAGE, _USAGE_ERROR)),
    "pubkey": ((SUCCESS, "the public key (or fingerprint) is written"),
               (FAILURE, "an error; nothing is written"),
               (USAGE, _USAGE_ERROR)),
    "encrypt": ((SUCCESS, "the text (or every text of the batch) is written"),
                (FAILURE, "an error (in a batch: the first line that fails); nothing is "
                          "written"),
                (USAGE, _USAGE_ERROR)),
    "decrypt": ((SUCCESS, "the data is written"),
                (FAILURE, "an error, a text that no --key reads among them; nothing is "
                          "written"),
                (USAGE, _USAGE_ERROR)),
    "verify": ((SUCCESS, "genuine: one of the keys reads the text"),
               (NOT_GENUINE, "not genuine: no key reads it (another key's text, damaged, "
                             "forged, not a text at all)"),
               (CANNOT_CHECK, "could not check: a key file or the input cannot be read "
                              "(missing, not a key, wrong passphrase), or a usage error")),
}

# Warnings (and keygen's summary, and the signs of life on a terminal) are
# off under -q; errors, and what an option asked for, still show.
_quiet = False


def shown_lines(lines: Sequence[str]) -> str:
    """Lines as they may be shown: each one whole through shown(), so that
    no name, comment or data in it can move the cursor, retitle the window
    or start a line of its own; then its line end."""
    return "".join(shown(line) + "\n" for line in lines)


def say(*lines: str) -> None:
    """Lines on standard error, each shown as shown_lines() says. What
    cannot be written (a closed or full stream) is dropped: it must not stop
    a run, nor lose its result."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(shown_lines(lines))
        sys.stderr.flush()
    except (OSError, ValueError):
        # What could not be written stays in the stream's buffer, and the
        # interpreter's last flush at exit would fail on it again and turn a
        # finished run into status 120: let the rest go nowhere.
        sys.stderr = open(os.devnull, "w")


def warn(message: str) -> None:
    if not _quiet:
        say("{}: warning: {}".format(PROG, message))


def _chatter() -> Optional[Any]:
    """Where signs of life go: standard error, unless -q."""
    return None if _quiet else sys.stderr


# ----------------------------------------------------------------- commands


def _new_passphrase(args: argparse.Namespace) -> Optional[bytes]:
    if args.passphrase_file is not None:
        passphrase = passphrase_from_file(args.passphrase_file)
        if passphrase.endswith(b"\r"):
            warn("the passphrase in {} ends in a carriage return (a CR LF line end); it "
                 "is part of the passphrase, as OpenSSL reads it, but no prompt can take "
                 "it: give this file whenever the key is opened".format(args.passphrase_file))
        return passphrase
    if not args.passphrase:
        return None
    passphrase = ask("Passphrase for the new key: ")
    if ask("Same passphrase again: ") != passphrase:
        raise Failure("the passphrases do not match")
    refuse_nul(passphrase)
    return passphrase


def cmd_keygen(args: argparse.Namespace) -> int:
    names = pair_names(args.path)
    # Checked before the long work, so that a target that cannot be written
    # fails at once.
    targets = pair_targets(names, replace=args.force)
    if args.passphrase_file is not None:
        for name, target in zip(names, targets):
            # A passphrase file that is not there is no file of the pair: reading
            # it says what is wrong.
            if _same_file(args.passphrase_file, target):
                raise Failure("{} is the passphrase file {}, which keygen reads; choose "
                              "another PATH".format(name, args.passphrase_file))
    # The summary may not be written over the passphrase file either.
    summary = None if _quiet else Output(None, [args.passphrase_file])
    passphrase = _new_passphrase(args)
    with Spinner("generating a {}-bit RSA key".format(args.bits), _chatter()):
        key = generate(args.bits)
    private_pem = key._prepared.key_text
    if passphrase is not None:
        private_pem = protect(key._key, passphrase)
    files = key._write_pair(names, targets, private_pem, args.comment, args.force)
    if summary is not None:
        _summary(summary, ["private key: " + names[0], "public key:  " + names[1],
                           "fingerprint: " + _line(key, openssh_comment(files[1].data) or "")])
    # Said once the pair is made, so that a refusal stays one line.
    if args.bits < WEAK_BITS:
        warn("a {}-bit key is weak; use {} bits or more for anything that matters"
             .format(args.bits, WEAK_BITS))
    return 0


def _summary(out: Output, lines: Sequence[str]) -> None:
    """keygen's summary, on standard output as ssh-keygen prints it, so that
    a script can take the fingerprint from it. The pair is made by now:
    where standard output cannot take the summary, a warning says so and
    the run still succeeds (a closed pipe ends it by SIGPIPE, as at any
    write)."""
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    try:
        out.write(shown_lines(lines).encode(encoding, "backslashreplace"))
    except Failure as e:
        warn("the key pair is made, but its summary could not be shown: {}".format(e))


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _identity_of(name: str) -> Optional[Identity]:
    try:
        return _identity(os.stat(name))
    except (OSError, ValueError):
        return None


def _refuse_shared_inputs(args: argparse.Namespace, files: Sequence[Tuple[str, str]]) -> None:
    """No file is read as two inputs, by any name (a link, /dev/stdin,
    /proc/self/fd/0, standard input itself): INPUT, or the data on standard
    input, is never one of `files` (what each is, and its name: the key files
    and the passphrase file), so that no key or passphrase is ever issued as a
    text; and standard input, when no regular file (a pipe, a terminal) is
    behind it, is read whole by the first that reads it, so it serves one
    input only."""
    info = _fstat(0)
    stdin = None if info is None else _identity(info)
    # Each name of a regular file opens it afresh; a stream is read once.
    stream = info is not None and not stat.S_ISREG(info.st_mode)
    named = [(what, name, _identity_of(name)) for what, name in files]
    if hasattr(args, "input"):
        if _reads_stdin(args):
            data, where = stdin, "standard input"
        else:
            data, where = _identity_of(args.input), "INPUT " + args.input
        for what, name, identity in named:
            if identity is not None and identity == data:
                raise Failure("{} is the {} {}, which is never read as data{}; give the "
                              "data in another file".format(
                                  where, what, name, " (standard input can serve one "
                                  "input only)" if stream and data == stdin else ""))
    if not stream:
        return
    on_stdin = [(what, name) for what, name, identity in named if identity == stdin]
    if len(on_stdin) > 1:
        raise Failure("the {} {} and the {} {} are both standard input, which can serve "
                      "one input only".format(*on_stdin[0], *on_stdin[1]))


def _key_files(args: argparse.Namespace) -> List[str]:
    return list(args.key) if hasattr(args, "key") else [args.key_file]


def _read_files(args: argparse.Namespace) -> List[Tuple[str, str]]:
    """The files a command reads besides its data: what each is, and its name."""
    return [("key file", name) for name in _key_files(args)] + (
        [] if args.passphrase_file is None else [("passphrase file", args.passphrase_file)])


def _key_file(args: argparse.Namespace, path: str, private: bool,
              notes: List[str]) -> Any:
    """The key of the key file at `path`: a PrivateKey for `private`, else
    the PublicKey of any form; a protected one is opened with the passphrase
    file, or a passphrase asked on the terminal. Warnings go to `notes`."""
    def opened(name: str, data: bytes) -> Any:
        return unlock(name, data, args.passphrase_file)
    # A key's comment is shown only by --fingerprint and --which-key.
    shown = getattr(args, "fingerprint", False) or getattr(args, "which_key", False)
    return _load_file(path, opened, private, notes.append, comment=shown)


def cmd_pubkey(args: argparse.Namespace) -> int:
    _refuse_shared_inputs(args, _read_files(args))
    out = Output(args.output, _inputs(args))
    notes: List[str] = []
    key = _key_file(args, args.key_file, False, notes)
    if args.fingerprint:
        # The comment is the file's: shown as on a terminal, wherever it goes.
        result = shown_lines([_line(key)]).encode("utf-8")
    else:
        result = key.public_bytes(args.format or FORMATS[0])
    out.write(result)
    for note in notes:
        warn(note)
    return 0


def _inputs(args: argparse.Namespace) -> List[Optional[str]]:
    """Every file a command reads, which its output (a file or standard
    output) may not be: the key and passphrase files, the public key file
    beside each key whose comment is shown (counted whether or not the key's
    own text has one), and INPUT."""
    names: List[Optional[str]] = [name for _, name in _read_files(args)]
    if getattr(args, "fingerprint", False) or getattr(args, "which_key", False):
        names += [public_file(name) for name in _key_files(args)]
    if hasattr(args, "input"):
        names.append(None if args.input == "-" else args.input)
    return names


def _reads_stdin(args: argparse.Namespace) -> bool:
    return args.input in (None, "-")


def _batch_input(args: argparse.Namespace, keys: Keys) -> Iterator[Tuple[int, bytes]]:
    # A byte order mark before the first line does not count against its bound.
    return read_lines(args.input, input_limit(keys) + len(BOM), too_long(keys))


R = TypeVar("R")


def _batch(args: argparse.Namespace, keys: Keys, lines: Iterable[Tuple[int, bytes]],
           operation: Callable[[Work, int, bytes], R], sink: Callable[[R], None]) -> None:
    """A batch's results, in order, worked by --jobs processes, each given to
    `sink` once every line before it has passed (a spool, so that the batch
    stays all or nothing without its output held in memory)."""
    from . import _jobs

    if args.jobs > _jobs.cpus():
        warn("--jobs {}: this process may run on {} CPUs, so no more than {} workers "
             "start".format(args.jobs, _jobs.cpus(), _jobs.cpus()))
    reading = keys[0].operation == READ
    with Progress("decrypting" if reading else "encrypting", _chatter()) as progress:
        progress.count_lines(args.input, reading)

        def told(message: str) -> None:
            progress.wipe()
            warn(message)

        _jobs.run(work_for(keys), batch_lines(keys[0], lines), args.jobs, progress,
                  operation=operation, warn=told, sink=sink)


def _warn_weak(key: PreparedKey) -> None:
    if key.bits < WEAK_BITS:
        warn("this key has {} bits, fewer than {}: it is weak; use a key of {} bits or "
             "more for anything that matters".format(key.bits, WEAK_BITS, WEAK_BITS))


class _Noted:
    """Lines of a batch noted for a warning: the first and how many, so that
    a batch of any length holds no list of them (None: a lone text)."""

    def __init__(self) -> None:
        self.first: Optional[int] = None
        self.count = 0

    def add(self, number: Optional[int]) -> None:
        if not self.count:
            self.first = number
        self.count += 1


def _warn_peers(key: PreparedKey, long_lines: _Noted) -> None:
    """Data that OpenSSL, Node and Java will not read back."""
    if not long_lines.count:
        return
    where = "" if long_lines.first is None else "line {}{}: ".format(
        long_lines.first, " and {} more".format(long_lines.count - 1)
        if long_lines.count > 1 else "")
    limit = peer_limit(key.k)
    if limit <= 0:
        warn("{}a {}-bit key is too small for OpenSSL, Node and Java: they refuse {}"
             .format(where, key.bits, "every text of it" if limit < 0
                     else "any text of it that holds data"))
    else:
        warn("{}the data is longer than {} octets: OpenSSL, Node and Java will refuse "
             "the text".format(where, limit))


def cmd_encrypt(args: argparse.Namespace) -> int:
    _refuse_shared_inputs(args, _read_files(args))
    out = Output(args.output, _inputs(args), _reads_stdin(args))
    notes: List[str] = []
    key: PreparedKey = _key_file(args, args.key[0], True, notes)._prepared
    keys = (key,)
    long_lines = _Noted()
    result: Union[bytes, Spool]
    if args.lines:
        def noted(lines: Iterable[Tuple[int, bytes]]) -> Iterator[Tuple[int, bytes]]:
            for number, line in lines:
                if len(without_bom(line) if number == 1 else line) > peer_limit(key.k):
                    long_lines.add(number)
                yield number, line
        result = out.spool()
        _batch(args, keys, noted(_batch_input(args, keys)), convert_line, result.write)
    else:
        data = read_input(args.input, input_limit(keys))
        result = issue(key, data) + b"\n"
        if len(data) > peer_limit(key.k):
            long_lines.add(None)
    _warn_peers(key, long_lines)
    out.write(result)
    # Said once the texts are out, as by keygen, so that a refusal stays one line.
    _warn_weak(key)
    for note in notes:
        warn(note)
    return 0


# Which key read what: (the line's number, or None for a lone text; the key's index).
class Readers:
    """Which key read each text: (the line's number, or None for a lone
    text; the key's index), kept as runs of lines that one key read one
    after the other, so that a batch holds an entry per change of key, not
    per line."""

    def __init__(self) -> None:
        self.runs: List[Tuple[Optional[int], int, int]] = []  # first, last, key

    def add(self, number: Optional[int], index: int) -> None:
        if number is not None and self.runs:
            first, last, key = self.runs[-1]
            if first is not None and key == index and number == last + 1:
                self.runs[-1] = (first, number, key)
                return
        self.runs.append((number, 0 if number is None else number, index))

    def __iter__(self) -> Iterator[Tuple[Optional[int], int]]:
        for first, last, index in self.runs:
            if first is None:
                yield None, index
                continue
            for number in range(first, last + 1):
                yield number, index


def _read_texts(args: argparse.Namespace, keys: Keys,
                out: Output) -> Tuple[Union[bytes, Spool], Readers]:
    """The data of the input's text (or batch), and which key read each."""
    if not getattr(args, "lines", False):
        raw = without_bom(read_input(args.input, input_limit(keys) + len(BOM)))
        index, data = read(keys, raw)
        readers = Readers()
        readers.add(None, index)
        return data, readers
    spool = out.spool()
    readers = Readers()
    if not args.which_key:
        _batch(args, keys, _batch_input(args, keys), convert_line, spool.write)
        return spool, readers
    numbers: Deque[int] = collections.deque()  # read, not yet worked

    def noted(lines: Iterable[Tuple[int, bytes]]) -> Iterator[Tuple[int, bytes]]:
        for number, line in lines:
            numbers.append(number)
            yield number, line

    def keyed(result: Tuple[int, bytes]) -> None:
        # Every line read is a line worked (all or nothing), in order.
        index, data = result
        readers.add(numbers.popleft(), index)
        spool.write(data)
    _batch(args, keys, noted(_batch_input(args, keys)), convert_line_keyed, keyed)
    return spool, readers


def _reading_keys(args: argparse.Namespace, notes: List[str]) -> List[PublicKey]:
    return [_key_file(args, path, False, notes) for path in args.key]


def _prepared(keys: Sequence[PublicKey]) -> Keys:
    """The keys as the text rules read with them."""
    return tuple(key._prepared for key in keys)


def _said_after(args: argparse.Namespace, keys: Sequence[PublicKey], readers: Readers,
                notes: List[str]) -> None:
    """What is said once the work is done: which key read each text (with
    --which-key), then the warnings."""
    if args.which_key:
        names: Dict[int, str] = {}
        said: List[str] = []
        for number, index in readers:
            if index not in names:
                names[index] = "{}: {}".format(args.key[index], _line(keys[index]))
            where = "" if number is None else "line {}: ".format(number)
            said.append("{}: {}read with {}".format(PROG, where, names[index]))
            if len(said) == 1024:  # a large batch: a few writes, not one per line
                say(*said)
                said = []
        say(*said)
    for note in notes:
        warn(note)


def cmd_decrypt(args: argparse.Namespace) -> int:
    _refuse_shared_inputs(args, _read_files(args))
    out = Output(args.output, _inputs(args), _reads_stdin(args))
    notes: List[str] = []
    public = _reading_keys(args, notes)
    data, readers = _read_texts(args, _prepared(public), out)
    out.write(data)
    _said_after(args, public, readers, notes)
    return SUCCESS


def cmd_verify(args: argparse.Namespace) -> int:
    _refuse_shared_inputs(args, _read_files(args))
    notes: List[str] = []
    public = _reading_keys(args, notes)
    keys = _prepared(public)
    raw = without_bom(read_input(args.input, input_limit(keys) + len(BOM)))
    try:
        index, _ = read(keys, raw)
    except Failure as e:
        _report(str(e))
        return NOT_GENUINE
    readers = Readers()
    readers.add(None, index)
    _said_after(args, public, readers, notes)
    return SUCCESS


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


class Parser(argparse.ArgumentParser):
    """argparse, with help and version text that must reach standard output
    (or the run fails), and usage errors that go to standard error only,
    shown as every message is (they name the user's words)."""

    def _print_message(self, message: str, file: object = None) -> None:
        # Help and version text come here, for standard output; whatever
        # argparse says on standard error goes as every message goes.
        if not message:
            return
        if file is not None and file is sys.stderr:
            say(*message.splitlines())
            return
        encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
        write_stdout(message.encode(encoding, "replace"))

    def error(self, message: str) -> NoReturn:
        say(*self.format_usage().splitlines() + ["{}: error: {}".format(self.prog, message)])
        raise SystemExit(USAGE)


# What argparse takes for a negative number, which is a value, not an option.
_NEGATIVE_NUMBER = re.compile(r"^-\d+$|^-\d*\.\d+$")


class CommandParser(Parser):
    """A command's parser: what it does not know, after the command's name,
    it refuses itself, under its own usage (argparse would hand it up to the
    top parser, which says the top usage). An option it does not take is
    named alone, before anything else is checked: argparse would take its
    value for INPUT, and name that value and the next word instead."""

    def parse_known_args(self, args: Optional[Sequence[str]] = None,  # type: ignore[override]
                         namespace: Optional[argparse.Namespace] = None
                         ) -> Tuple[argparse.Namespace, List[str]]:
        unknown = self._unknown_options(sys.argv[1:] if args is None else args)
        if unknown:
            self.error("{} does not take {}".format(self.prog.rsplit(" ", 1)[-1],
                                                    ", ".join(unknown)))
        parsed, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error("unrecognized arguments: {}".format(" ".join(extras)))
        return parsed, extras


    def _unknown_options(self, args: Sequence[str]) -> List[str]:
        """The words of `args` that argparse would take for options this
        parser does not have, each without a value given with =."""
        known = self._option_string_actions
        unknown: List[str] = []
        value_next = False  # the word after an option that takes a value is that value
        for arg in args:
            if value_next:
                value_next = False
                continue
            if arg == "--":
                break
            if not arg.startswith("-") or arg == "-" or " " in arg \
                    or _NEGATIVE_NUMBER.match(arg):
                continue  # a value, as argparse reads it
            option = arg.split("=", 1)[0] if arg.startswith("--") else arg
            if arg.startswith("--"):
                # Exactly, or a prefix of one (argparse takes abbreviations).
                matches = [known[option]] if option in known else \
                    [action for name, action in known.items() if name.startswith(option)]
                if matches:
                    value_next = "=" not in arg and len(matches) == 1 \
                        and matches[0].nargs is None
                    continue
            elif arg in known:
                value_next = known[arg].nargs is None
                continue
            elif arg[:2] in known:
                continue  # -oFILE, or -q followed by more short options
            unknown.append(option)
        return unknown


def _integer(value: str) -> int:
    try:
        return int(value)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: {!r}".format(value))


def _rule(check: Callable[[str], str]) -> Callable[[str], str]:
    """An argument converter of a key rule, whose ValueError says what is wrong."""
    def convert(value: str) -> str:
        try:
            return check(value)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return convert


def _bits(value: str) -> int:
    bits = _integer(value)
    try:
        return checked_bits(bits)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


_format = _rule(format_named)
def _jobs_count(value: str) -> int:
    jobs = _integer(value)
    if jobs < 0:
        raise argparse.ArgumentTypeError("must be 0 or more (got {})".format(jobs))
    return jobs


def _file_name(value: str) -> str:
    if not value:
        raise argparse.ArgumentTypeError("an empty file name")
    return value


_comment = _rule(checked_comment)


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(
        prog=PROG,
        description="Issue short messages with an RSA private key; read them back with "
                    "the public key.",
        epilog="example: corvenic keygen issuer && echo -n hello | corvenic encrypt "
               "--key issuer | corvenic decrypt --key issuer.pub",
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + __version__,
                        help="show the version and exit")
    quiet_help = ("no warnings, no summary, no signs of life on a terminal: only errors "
                  "(and what an option asks for) on standard error")
    parser.add_argument("-q", "--quiet", action="store_true", help=quiet_help)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND",
                                parser_class=CommandParser,
                                help="what to do; corvenic COMMAND -h tells more")
    sub.required = True

    def command(name: str, help_text: str, handler: Callable[[argparse.Namespace], int],
                more: str = "") -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text,
                           description=help_text + "." + (" " + more if more else ""),
                           epilog=EXAMPLES[name])
        p.set_defaults(handler=handler)
        # Also after the command's name; unset there, it leaves the top one's alone.
        p.add_argument("-q", "--quiet", action="store_true", default=argparse.SUPPRESS,
                       help=quiet_help)
        return p

    def which_key(p: argparse.ArgumentParser, batches: bool) -> None:
        p.add_argument("--which-key", action="store_true",
                       help="say on standard error which --key read the text{}, with its "
                            "fingerprint".format(" (with --lines: each line's)" if batches
                                                 else ""))

    def passphrase_file(p: argparse.ArgumentParser) -> None:
        p.add_argument("--passphrase-file", metavar="FILE", type=_file_name,
                       help="the passphrase of a protected key file: the first line of "
                            "FILE (asked on the terminal otherwise)")

    def output(p: argparse.ArgumentParser) -> None:
        p.add_argument("-o", "--output", metavar="FILE", type=_file_name,
                       help="write to FILE (or - for standard output) instead of standard "
                            "output, only once the command has succeeded; an existing "
                            "FILE keeps its mode and owner")

    def jobs(p: argparse.ArgumentParser) -> None:
        p.add_argument("--jobs", type=_jobs_count, metavar="N",
                       help="with --lines: work the batch in N processes (default 1; 0: "
                            "one for each CPU this may use, and never more than those); "
                            "the output is the same")
        p.set_defaults(jobs_usage_error=p.error)

    p = command("keygen", "make a key pair: PATH (private, mode 0600) and PATH.pub",
                cmd_keygen)
    p.add_argument("--bits", type=_bits, default=DEFAULT_BITS, metavar="N",
                   help="the key's size in bits, {} to {} (default %(default)s; below {} "
                        "is weak)".format(MIN_BITS, MAX_BITS, WEAK_BITS))
    p.add_argument("--force", action="store_true",
                   help="replace existing files (both, or neither if anything fails)")
    p.add_argument("-C", "--comment", type=_comment, metavar="COMMENT",
                   help="the comment at the end of PATH.pub's OpenSSH line, as ssh-keygen "
                        "-C writes it (default: none)")
    protection = p.add_mutually_exclusive_group()
    protection.add_argument("--passphrase", action="store_true",
                            help="ask for a passphrase and store the private key "
                                 "encrypted")
    protection.add_argument("--passphrase-file", metavar="FILE", type=_file_name,
                            help="encrypt the private key with the first line of FILE")
    p.add_argument("path", metavar="PATH", type=_file_name,
                   help="where to write the private key")

    p = command("pubkey", "print the public key of a key file", cmd_pubkey)
    # Unset, the first form; told apart from a given one, which --fingerprint refuses.
    p.add_argument("--format", type=_format,
                   help="output form, {} in any case (default {})".format(
                       " or ".join(FORMATS), FORMATS[0]))
    p.add_argument("--fingerprint", action="store_true",
                   help="print the key's SHA-256 fingerprint as ssh-keygen -l prints it "
                        "(no key, so no --format)")
    p.set_defaults(format_usage_error=p.error)
    passphrase_file(p)
    output(p)
    p.add_argument("key_file", metavar="KEY", type=_file_name,
                   help="a private (or public) key file")

    p = command("encrypt", "issue a message: print the Base64 text of INPUT (or stdin) "
                           "made with a private key", cmd_encrypt,
                READABLE_BY_ALL + " The data must be UTF-8 text (other data is refused, "
                                  "as it could not be read back).")
    p.add_argument("--key", required=True, metavar="PRIVATE_KEY", action="append",
                   type=_file_name,
                   help="the private key file that makes the text")
    passphrase_file(p)
    p.add_argument("--lines", action="store_true",
                   help="a batch: one text for each line of input (without its line "
                        "end), one per line; all or nothing")
    jobs(p)
    output(p)
    p.add_argument("input", nargs="?", metavar="INPUT", type=_file_name,
                   help="data file (default: stdin)")

    p = command("decrypt", "read a message: write the data of the text in INPUT (or "
                           "stdin) back, checked with the public key", cmd_decrypt,
                READABLE_BY_ALL)
    which_key(p, batches=True)
    p.add_argument("--key", required=True, metavar="PUBLIC_KEY", action="append",
                   type=_file_name,
                   help="the public key file (or the private key file) of the issuer; "
                        "again for more keys (an old and a new one): the first that reads "
                        "the text is taken")
    passphrase_file(p)
    p.add_argument("--lines", action="store_true",
                   help="a batch: one text on each line, one data per line; all or "
                        "nothing")
    jobs(p)
    output(p)
    p.add_argument("input", nargs="?", metavar="INPUT", type=_file_name,
                   help="text file (default: stdin)")

    p = command("verify", "check that the text in INPUT (or stdin) was made with the "
                          "private half of a key: exit status 0 if so, 1 if not, 2 if it "
                          "could not be checked",
                cmd_verify, "Prints nothing on standard output; the reason for a "
                            "refusal goes to standard error. Status 2: a key or the input "
                            "cannot be read, or a usage error.")
    p.set_defaults(failure_status=CANNOT_CHECK)
    which_key(p, batches=False)
    p.add_argument("--key", required=True, metavar="PUBLIC_KEY", action="append",
                   type=_file_name,
                   help="the public key file (or the private key file) of the issuer; "
                        "again for more keys (an old and a new one): the first that reads "
                        "the text is taken")
    passphrase_file(p)
    p.add_argument("input", nargs="?", metavar="INPUT", type=_file_name,
                   help="text file (default: stdin)")
    return parser


def _check_format(args: argparse.Namespace) -> None:
    """A fingerprint is no key: it has no form to choose."""
    usage_error = getattr(args, "format_usage_error", None)
    if usage_error is not None and args.fingerprint and args.format is not None:
        usage_error("--fingerprint prints no key, so it takes no --format")


def _check_jobs(args: argparse.Namespace) -> None:
    """--jobs means something only for a batch; unset, it is 1. encrypt
    takes one key."""
    usage_error = getattr(args, "jobs_usage_error", None)
    if usage_error is None:
        return
    if args.handler is cmd_encrypt and len(args.key) > 1:
        usage_error("encrypt takes one --key (decrypt and verify take several)")
    if args.jobs is not None and not args.lines:
        usage_error("--jobs works a batch: it needs --lines")
    if args.jobs is None:
        args.jobs = 1


def _report(message: str) -> None:
    say("{}: error: {}".format(PROG, message))


_SIGPIPE: Optional[int] = getattr(signal, "SIGPIPE", None)


def _run(argv: Optional[Sequence[str]]) -> int:
    global _quiet
    _quiet = False
    failed = FAILURE
    try:
        args = build_parser().parse_args(argv)
        _quiet = args.quiet
        failed = getattr(args, "failure_status", FAILURE)
        _check_jobs(args)
        _check_format(args)
        handler: Callable[[argparse.Namespace], int] = args.handler
        return handler(args)
    except Failure as e:
        _report(str(e))
        return failed
    except MemoryError:
        _report("out of memory: the input is too large to handle")
        return failed
    except BrokenPipeError:
        # Whoever read standard output has gone: the run ends as a filter
        # ends then, by SIGPIPE and saying nothing, once every `finally` ran.
        if _SIGPIPE is None:
            return failed
        raise _signals.Interrupted(_SIGPIPE)


def main(argv: Optional[Sequence[str]] = None) -> int:
    previous = _signals.install()
    try:
        status = _run(argv)
        _signals.check()  # one held by a step that then failed
        return status
    except _signals.Interrupted as e:
        if e.signum == signal.SIGINT and not e.line_ended:
            past_ctrl_c()
        _signals.restore(previous)
        previous = {}
        _signals.end_by(e.signum)
        return 128 + e.signum  # where the signal is blocked, and so does not end us
    finally:
        _signals.restore(previous)


__all__: List[str] = ["main", "build_parser"]
