"""decrypt: the data of texts, read with the public keys."""
import argparse
from typing import List

from ...files.output import Output
from ..inputs import _inputs, _read_files, _reads_stdin, _refuse_shared_inputs
from ..reading import _prepared, _read_texts, _reading_keys, _said_after
from ..statuses import SUCCESS


def cmd_decrypt(args: argparse.Namespace) -> int:
    _refuse_shared_inputs(args, _read_files(args))
    out = Output(args.output, _inputs(args), _reads_stdin(args))
    notes: List[str] = []
    public = _reading_keys(args, notes)
    data, readers = _read_texts(args, _prepared(public), out)
    out.write(data)
    _said_after(args, public, readers, notes)
    return SUCCESS
