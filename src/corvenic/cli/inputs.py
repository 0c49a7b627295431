"""The files a command reads, refused when one would be read as two inputs,
and the key files it loads through the API."""
import argparse
import os
import stat
from typing import Any, List, Optional, Sequence, Tuple

from .._errors import Failure
from .._keys import public_file
from .passphrases import unlock
from ..files.paths import Identity, fstat, file_identity
from ..keys import _load_file


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def identity_of(name: str) -> Optional[Identity]:
    try:
        return file_identity(os.stat(name))
    except (OSError, ValueError):
        return None


def refuse_shared_inputs(args: argparse.Namespace, files: Sequence[Tuple[str, str]]) -> None:
    """No file is read as two inputs, by any name (a link, /dev/stdin,
    /proc/self/fd/0, standard input itself): INPUT, or the data on standard
    input, is never one of `files` (what each is, and its name: the key files
    and the passphrase file), so that no key or passphrase is ever issued as a
    text; and standard input, when no regular file (a pipe, a terminal) is
    behind it, is read whole by the first that reads it, so it serves one
    input only."""
    info = fstat(0)
    stdin = None if info is None else file_identity(info)
    # Each name of a regular file opens it afresh; a stream is read once.
    stream = info is not None and not stat.S_ISREG(info.st_mode)
    named = [(what, name, identity_of(name)) for what, name in files]
    if hasattr(args, "input"):
        if reads_stdin(args):
            data, where = stdin, "standard input"
        else:
            data, where = identity_of(args.input), "INPUT " + args.input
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


def key_files(args: argparse.Namespace) -> List[str]:
    return list(args.key) if hasattr(args, "key") else [args.key_file]


def side_files(args: argparse.Namespace) -> List[Tuple[str, str]]:
    """The files a command reads besides its data: what each is, and its name."""
    return [("key file", name) for name in key_files(args)] + (
        [] if args.passphrase_file is None else [("passphrase file", args.passphrase_file)])


def load_key(args: argparse.Namespace, path: str, private: bool,
              notes: List[str], sized: bool = True) -> Any:
    """The key of the key file at `path`: a PrivateKey for `private`, else
    the PublicKey of any form; a protected one is opened with the passphrase
    file, or a passphrase asked on the terminal. Warnings go to `notes`.
    Without `sized`, a key too small for any data is taken too."""
    def opened(name: str, data: bytes) -> Any:
        return unlock(name, data, args.passphrase_file)
    # A key's comment is shown only by --fingerprint and --which-key.
    shown = getattr(args, "fingerprint", False) or getattr(args, "which_key", False)
    return _load_file(path, opened, private, notes.append, comment=shown, sized=sized)


def read_names(args: argparse.Namespace) -> List[Optional[str]]:
    """Every file a command reads, which its output (a file or standard
    output) may not be: the key and passphrase files, the public key file
    beside each key whose comment is shown (counted whether or not the key's
    own text has one), and INPUT."""
    names: List[Optional[str]] = [name for _, name in side_files(args)]
    if getattr(args, "fingerprint", False) or getattr(args, "which_key", False):
        names += [public_file(name) for name in key_files(args)]
    if hasattr(args, "input"):
        names.append(None if args.input == "-" else args.input)
    return names


def reads_stdin(args: argparse.Namespace) -> bool:
    return args.input in (None, "-")
