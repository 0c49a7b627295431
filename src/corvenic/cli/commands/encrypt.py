"""encrypt: texts of the data, issued with the private key."""
import argparse
from typing import Iterable, Iterator, List, Optional, Tuple, Union

from ..._texts import WEAK_BITS, PreparedKey, convert_line, input_limit, issue, peer_limit, \
    weak_issuing_key, without_bom
from ...files.output import Output
from ...files.reading import read_input
from ...files.spool import Spool
from ..batch import run_batch, batch_input
from ..inputs import read_names, load_key, side_files, reads_stdin, refuse_shared_inputs
from ..messages import warn


def _warn_weak(key: PreparedKey) -> None:
    if key.bits < WEAK_BITS:
        warn(weak_issuing_key(key.bits))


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
    refuse_shared_inputs(args, side_files(args))
    out = Output(args.output, read_names(args), reads_stdin(args))
    notes: List[str] = []
    key: PreparedKey = load_key(args, args.key[0], True, notes)._prepared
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
        run_batch(args, keys, noted(batch_input(args, keys)), convert_line, result.write)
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
