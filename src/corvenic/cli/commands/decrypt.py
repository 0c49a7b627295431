"""decrypt: the data of texts, read with the public keys."""
import argparse
from typing import List

from ...files.output import Output
from ..inputs import read_names, side_files, reads_stdin, refuse_shared_inputs
from ..reading import prepared, read_texts, reading_keys, said_after
from ..statuses import SUCCESS


def cmd_decrypt(args: argparse.Namespace) -> int:
    refuse_shared_inputs(args, side_files(args))
    out = Output(args.output, read_names(args), reads_stdin(args))
    notes: List[str] = []
    public = reading_keys(args, notes)
    data, readers = read_texts(args, prepared(public), out)
    out.write(data)
    said_after(args, public, readers, notes)
    return SUCCESS
