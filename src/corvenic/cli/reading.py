"""decrypt's and verify's texts, and which key read each (--which-key)."""
import argparse
import collections
from typing import Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from .._texts import BOM, Keys, convert_line, convert_line_keyed, input_limit, read, without_bom
from ..files.output import Output
from ..files.reading import read_input
from ..files.spool import Spool
from ..keys import PublicKey, _line
from .batch import run_batch, batch_input
from .inputs import load_key
from .messages import say, warn
from .statuses import PROG


# Which key read what: (the line's number, or None for a lone text; the key's index).
class Readers:
    """Which key read each text: (the line's number, or None for a lone
    text; the key's index), kept as runs of lines that one key read one
    after the other, so that a batch holds an entry per change of key, not
    per line."""

    def __init__(self) -> None:
        self.runs: List[Tuple[Optional[int], int, int]] = []  # first, last, key

    def add(self, number: Optional[int], index: int) -> None:
        if number is not None and self.runs:
            first, last, key = self.runs[-1]
            if first is not None and key == index and number == last + 1:
                self.runs[-1] = (first, number, key)
                return
        self.runs.append((number, 0 if number is None else number, index))

    def __iter__(self) -> Iterator[Tuple[Optional[int], int]]:
        for first, last, index in self.runs:
            if first is None:
                yield None, index
                continue
            for number in range(first, last + 1):
                yield number, index


def read_texts(args: argparse.Namespace, keys: Keys,
                out: Output) -> Tuple[Union[bytes, Spool], Readers]:
    """The data of the input's text (or batch), and which key read each."""
    if not getattr(args, "lines", False):
        raw = without_bom(read_input(args.input, input_limit(keys) + len(BOM)))
        index, data = read(keys, raw)
        readers = Readers()
        readers.add(None, index)
        return data, readers
    spool = out.spool()
    readers = Readers()
    if not args.which_key:
        run_batch(args, keys, batch_input(args, keys), convert_line, spool.write)
        return spool, readers
    numbers: Deque[int] = collections.deque()  # read, not yet worked

    def noted(lines: Iterable[Tuple[int, bytes]]) -> Iterator[Tuple[int, bytes]]:
        for number, line in lines:
            numbers.append(number)
            yield number, line

    def keyed(result: Tuple[int, bytes]) -> None:
        # Every line read is a line worked (all or nothing), in order.
        index, data = result
        readers.add(numbers.popleft(), index)
        spool.write(data)
    run_batch(args, keys, noted(batch_input(args, keys)), convert_line_keyed, keyed)
    return spool, readers


def reading_keys(args: argparse.Namespace, notes: List[str]) -> List[PublicKey]:
    return [load_key(args, path, False, notes) for path in args.key]


def prepared(keys: Sequence[PublicKey]) -> Keys:
    """The keys as the text rules read with them."""
    return tuple(key._prepared for key in keys)


def said_after(args: argparse.Namespace, keys: Sequence[PublicKey], readers: Readers,
                notes: List[str]) -> None:
    """What is said once the work is done: which key read each text (with
    --which-key), then the warnings."""
    if args.which_key:
        names: Dict[int, str] = {}
        said: List[str] = []
        for number, index in readers:
            if index not in names:
                names[index] = "{}: {}".format(args.key[index], _line(keys[index]))
            where = "" if number is None else "line {}: ".format(number)
            said.append("{}: {}read with {}".format(PROG, where, names[index]))
            if len(said) == 1024:  # a large batch: a few writes, not one per line
                say(*said)
                said = []
        say(*said)
    for note in notes:
        warn(note)
