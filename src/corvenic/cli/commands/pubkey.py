"""pubkey: the public half of a key file, or its fingerprint."""
import argparse
from typing import List

from ..._keys import FORMATS
from ...files.output import Output
from ...keys import _line
from ..inputs import read_names, load_key, side_files, refuse_shared_inputs
from ..messages import shown_lines, warn


def cmd_pubkey(args: argparse.Namespace) -> int:
    refuse_shared_inputs(args, side_files(args))
    out = Output(args.output, read_names(args))
    notes: List[str] = []
    # Any key is shown, one too small to issue or read with too.
    key = load_key(args, args.key_file, False, notes, sized=False)
    if args.fingerprint:
        # The comment is the file's: shown as on a terminal, wherever it goes.
        result = shown_lines([_line(key)]).encode("utf-8")
    else:
        result = key.public_bytes(args.format or FORMATS[0])
    out.write(result)
    for note in notes:
        warn(note)
    return 0
