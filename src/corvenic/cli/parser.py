"""The arguments: the parser, its converters, and --help."""
import argparse
import importlib
import re
import sys
from typing import Callable, List, NoReturn, Optional, Sequence, Tuple

from .. import __version__
from .._keys import FORMATS, MAX_BITS, MIN_BITS, checked_bits, checked_comment, format_named
from .._texts import PADDING_MIN, PEER_PADDING_MIN, WEAK_BITS
from ..files.descriptors import write_stdout
from .commands.completion import SHELLS
from .messages import say
from .statuses import CANNOT_CHECK, PROG, USAGE


DEFAULT_BITS = 4096

EXAMPLES = {
    "keygen": "example: corvenic keygen --bits 3072 issuer",
    "pubkey": "example: corvenic pubkey --format PEM issuer",
    "encrypt": "example: echo -n 'licence: 10 seats' | corvenic encrypt --key issuer > licence.txt",
    "decrypt": "example: corvenic decrypt --key issuer.pub licence.txt",
    "verify": "example: corvenic verify --key issuer.pub licence.txt && echo genuine",
    "completion": 'example: eval "$(corvenic completion bash)"',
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


def _handler(name: str) -> Callable[[argparse.Namespace], int]:
    """Command `name`'s cmd_<name>, imported when it runs: a run loads its
    own command's modules and not the others' (keygen's key maker, the
    completion scripts' reader...)."""
    def run(args: argparse.Namespace) -> int:
        module = importlib.import_module(".commands." + name, __package__)
        handler: Callable[[argparse.Namespace], int] = getattr(module, "cmd_" + name)
        return handler(args)
    return run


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

    def command(name: str, help_text: str, more: str = "") -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text,
                           description=help_text + "." + (" " + more if more else ""),
                           epilog=EXAMPLES[name])
        p.set_defaults(handler=_handler(name))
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

    def public_keys(p: argparse.ArgumentParser) -> None:
        """decrypt's and verify's keys: one --key or more, and their passphrase."""
        p.add_argument("--key", required=True, metavar="PUBLIC_KEY", action="append",
                       type=_file_name,
                       help="the public key file (or the private key file) of the issuer; "
                            "again for more keys (an old and a new one): the first that "
                            "reads the text is taken")
        passphrase_file(p)

    def text_input(p: argparse.ArgumentParser) -> None:
        p.add_argument("input", nargs="?", metavar="INPUT", type=_file_name,
                       help="text file (default: stdin)")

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

    p = command("keygen", "make a key pair: PATH (private, mode 0600) and PATH.pub")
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

    p = command("pubkey", "print the public key of a key file")
    # Unset, the first form; told apart from a given one, which --fingerprint refuses.
    # The choices are what the converter returns, for --help and completion.
    p.add_argument("--format", type=_format, choices=FORMATS, metavar="FORMAT",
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
                           "made with a private key",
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
                           "stdin) back, checked with the public key",
                READABLE_BY_ALL)
    which_key(p, batches=True)
    public_keys(p)
    p.add_argument("--lines", action="store_true",
                   help="a batch: one text on each line, one data per line; all or "
                        "nothing")
    jobs(p)
    output(p)
    text_input(p)

    p = command("verify", "check that the text in INPUT (or stdin) was made with the "
                          "private half of a key: exit status 0 if so, 1 if not, 2 if it "
                          "could not be checked",
                "Prints nothing on standard output; the reason for a refusal goes to "
                "standard error. Status 2: a key or the input cannot be read, or a usage "
                "error.")
    p.set_defaults(failure_status=CANNOT_CHECK)
    which_key(p, batches=False)
    public_keys(p)
    text_input(p)

    p = command("completion", "print the script that completes corvenic's commands, "
                              "options and file names in SHELL",
                "bash: eval \"$(corvenic completion bash)\" in ~/.bashrc, or save it as "
                "~/.local/share/bash-completion/completions/corvenic. zsh: eval \"$(corvenic "
                "completion zsh)\" in ~/.zshrc after compinit, or save it as _corvenic in a "
                "directory of $fpath.")
    p.add_argument("shell", metavar="SHELL", choices=SHELLS,
                   help=" or ".join(SHELLS))
    return parser


def check_format(args: argparse.Namespace) -> None:
    """A fingerprint is no key: it has no form to choose."""
    usage_error = getattr(args, "format_usage_error", None)
    if usage_error is not None and args.fingerprint and args.format is not None:
        usage_error("--fingerprint prints no key, so it takes no --format")


def check_jobs(args: argparse.Namespace) -> None:
    """--jobs means something only for a batch; unset, it is 1. encrypt
    takes one key."""
    usage_error = getattr(args, "jobs_usage_error", None)
    if usage_error is None:
        return
    if args.command == "encrypt" and len(args.key) > 1:
        usage_error("encrypt takes one --key (decrypt and verify take several)")
    if args.jobs is not None and not args.lines:
        usage_error("--jobs works a batch: it needs --lines")
    if args.jobs is None:
        args.jobs = 1
