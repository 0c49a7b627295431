"""keygen: a new key pair, written both files or neither."""
import argparse
import sys
from typing import Optional, Sequence

from ..._errors import Failure
from ..._keys import openssh_comment, pair_names, protect, refuse_nul
from ..passphrases import passphrase_from_file
from ..._terminal import Spinner, ask
from ..._texts import WEAK_BITS, weak_new_key
from ...files.output import Output
from ...files.pair import pair_targets
from ...keys import _generate, _line
from ..inputs import same_file
from ..messages import chatter, quiet, shown_lines, warn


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
            if same_file(args.passphrase_file, target):
                raise Failure("{} is the passphrase file {}, which keygen reads; choose "
                              "another PATH".format(name, args.passphrase_file))
    # The summary may not be written over the passphrase file either.
    summary = None if quiet() else Output(None, [args.passphrase_file])
    passphrase = _new_passphrase(args)
    with Spinner("generating a {}-bit RSA key".format(args.bits), chatter()):
        key = _generate(args.bits)
    private_pem = key._prepared.key_text
    if passphrase is not None:
        private_pem = protect(key._key, passphrase)
    files = key._write_pair(names, targets, private_pem, args.comment, args.force)
    if summary is not None:
        _summary(summary, ["private key: " + names[0], "public key:  " + names[1],
                           "fingerprint: " + _line(key, openssh_comment(files[1].data) or "")])
    # Said once the pair is made, so that a refusal stays one line.
    if args.bits < WEAK_BITS:
        warn(weak_new_key(args.bits))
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
