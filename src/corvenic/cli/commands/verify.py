"""verify: whether a text is genuine, told by the exit status."""
import argparse
from typing import List

from ..._errors import Failure
from ..._texts import BOM, input_limit, read, without_bom
from ...files.reading import read_input
from ..inputs import _read_files, _refuse_shared_inputs
from ..messages import _report
from ..reading import Readers, _prepared, _reading_keys, _said_after
from ..statuses import NOT_GENUINE, SUCCESS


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
