"""verify: whether a text is genuine, told by the exit status."""
import argparse
from typing import List

from ..._errors import Failure
from ..._texts import BOM, input_limit, read, without_bom
from ...files.reading import read_input
from ..inputs import side_files, refuse_shared_inputs
from ..messages import report
from ..reading import Readers, prepared, reading_keys, said_after
from ..statuses import NOT_GENUINE, SUCCESS


def cmd_verify(args: argparse.Namespace) -> int:
    refuse_shared_inputs(args, side_files(args))
    notes: List[str] = []
    public = reading_keys(args, notes)
    keys = prepared(public)
    raw = without_bom(read_input(args.input, input_limit(keys) + len(BOM)))
    try:
        index, _ = read(keys, raw)
    except Failure as e:
        report(str(e))
        return NOT_GENUINE
    readers = Readers()
    readers.add(None, index)
    said_after(args, public, readers, notes)
    return SUCCESS
