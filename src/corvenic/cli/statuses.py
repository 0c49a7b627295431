"""The command's name as it speaks, and its exit statuses."""
from typing import Dict, Tuple



PROG = "corvenic"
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
    "completion": ((SUCCESS, "the script is written"),
                   (FAILURE, "an error: standard output cannot take it, or no script was "
                             "installed"),
                   (USAGE, _USAGE_ERROR)),
}
