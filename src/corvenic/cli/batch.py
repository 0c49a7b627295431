"""--lines batches: read line by line and worked by --jobs processes."""
import argparse
from typing import Callable, Iterable, Iterator, Tuple, TypeVar

from .._terminal import Progress
from .._texts import BOM, READ, Keys, batch_lines, input_limit, too_long, Work, work_for
from ..files.reading import read_lines
from .messages import chatter, warn


def batch_input(args: argparse.Namespace, keys: Keys) -> Iterator[Tuple[int, bytes]]:
    # A byte order mark before the first line does not count against its bound.
    return read_lines(args.input, input_limit(keys) + len(BOM), too_long(keys))


R = TypeVar("R")


def run_batch(args: argparse.Namespace, keys: Keys, lines: Iterable[Tuple[int, bytes]],
           operation: Callable[[Work, int, bytes], R], sink: Callable[[R], None]) -> None:
    """A batch's results, in order, worked by --jobs processes, each given to
    `sink` once every line before it has passed (a spool, so that the batch
    stays all or nothing without its output held in memory)."""
    from .. import _jobs

    if args.jobs > _jobs.cpus():
        warn("--jobs {}: this process may run on {} CPUs, so no more than {} workers "
             "start".format(args.jobs, _jobs.cpus(), _jobs.cpus()))
    reading = keys[0].operation == READ
    with Progress("decrypting" if reading else "encrypting", chatter()) as progress:
        progress.count_lines(args.input, reading)

        def told(message: str) -> None:
            progress.wipe()
            warn(message)

        _jobs.run(work_for(keys), batch_lines(keys[0], lines), args.jobs, progress,
                  operation=operation, warn=told, sink=sink)
