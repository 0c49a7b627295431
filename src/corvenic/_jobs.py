"""Batches across processes: the lines of a batch worked by N worker processes.

run() takes the prepared keys, the batch's lines (as _texts.batch_lines
gives them: the byte order mark and empty-line rules stay in this process),
N and the operation, and returns what working the lines one by one here
returns: every line's result in input order, or the error of the first line
that fails. No more workers start than the CPUs this process may run on;
one that cannot start is done without.

How the workers start: each is a fresh interpreter (`sys.executable -c ...`,
started by subprocess), the same on every Python version, never a fork of
this process. Nothing of this process is inherited but the environment, so no
lock that another thread held at a fork, no kept key and no unlocked key
object can reach a worker by copy; and a worker needs no server process,
semaphore, socket or temporary file that a killed run could leave behind.
The prepared keys (plain key text: a protected key was unlocked here, once)
reaches a worker once, as the first message on the worker's standard input
pipe, and the worker keeps it for the whole batch; the module there keeps
the key it imported from it. No file, argument or environment variable
carries it.

Lines go out in chunks of about CHUNK_SECONDS of work each, one chunk at a
time per worker, and their results go out in order by chunk number (to
the caller's sink: the command's spool), so that this process holds no more
than one chunk per worker, and WAITING_PER_WORKER more per worker done
behind a slow one. Each worker, once up, first works the batch's
first line (known to pass; its result is dropped), so that it has imported
the key before it takes real work; until the workers are up, this process
works through lines itself.
"""
import itertools
import os
import pickle
import select
import signal
import subprocess
import sys
import time
from typing import Any, Callable, Dict, Generic, Iterable, Iterator, List, NamedTuple, \
    Optional, Tuple, TypeVar

from . import _signals
from ._errors import Failure

Line = Tuple[int, bytes]
K = TypeVar("K")
R = TypeVar("R")
# operation(key, number, line) -> result: one line's work, as _texts.convert_line.
# It must depend on nothing but its arguments (workers call it in other
# processes), and be a module-level function, which pickle sends by name;
# the key and the results must pickle.

# Work a chunk aims to hold, in seconds: enough that sending it costs little
# next to it, short enough that the last chunks leave no worker idle for long.
CHUNK_SECONDS = 0.05
CHUNK_MAX_LINES = 4096
# A chunk stops at this many octets of lines, whatever the timing says.
CHUNK_MAX_OCTETS = 1 << 18
# Chunks done that wait for an earlier one (a slow line, a worker that the
# system set aside), per worker: no more are handed out meanwhile, so that
# the other workers cannot run ahead and fill this process's memory.
WAITING_PER_WORKER = 2

# A fresh interpreter sees the modules this process sees (its sys.path comes
# as the arguments), then serves.
_WORKER_CODE = "import sys; sys.path[:] = sys.argv[1:]; from {} import _serve; _serve()".format(
    __name__)


def cpus() -> int:
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def workers_for(jobs: int) -> int:
    """Worker processes for --jobs N: N, but never more than the CPUs this
    process may run on (more only cost memory and time); 0 means one for
    each of them."""
    if jobs == 0:
        return cpus()
    return min(jobs, cpus())


def run(key: K, lines: Iterable[Line], jobs: int,
        progress: Optional[Callable[[int], None]] = None, *,
        operation: Callable[[K, int, bytes], R],
        warn: Optional[Callable[[str], None]] = None,
        sink: Optional[Callable[[R], None]] = None) -> List[R]:
    """The results of `operation(key, number, line)` for every line, in order.
    `jobs` as --jobs takes it (see workers_for); with 1, or with one line, no
    worker is started, and never more workers than there are lines after the
    first. A worker that cannot be started (or ends as it starts) is done
    without, said through `warn`: the lines are shared among the others, or
    worked here.
    With `sink`, each result goes to it instead, in order, once every line
    before it has passed, and none is held (the list returned is empty): the
    batch may still fail at a later line.
    The error of the first failing line is raised, as working the lines here
    one by one raises it; an error of the lines' iterator is raised once every
    line before it has been worked. `progress` is called with the count of
    lines done."""
    items = iter(lines)
    results: List[R] = []
    emit = results.append if sink is None else sink
    first = next(items, None)
    if first is None:
        return results
    started = time.monotonic()
    emit(operation(key, *first))
    seconds = time.monotonic() - started
    if progress is not None:
        progress(1)
    n = workers_for(jobs)
    if n > 1:
        second = next(items, None)
        if second is None:
            return results
        batch = _Batch(operation, key, first, seconds, n, progress, warn, emit)
        batch.run(itertools.chain((second,), items))
        return results
    count = 1
    for number, line in items:
        _signals.check()  # one kept rather than raised (see _signals)
        emit(operation(key, number, line))
        count += 1
        if progress is not None:
            progress(count)
    return results


class _Lost(Failure):
    """A worker that ended: how, as "exit status N" or "killed by signal N"."""

    def __init__(self, how: str) -> None:
        super().__init__("a worker process ended before its work was done ({})".format(how))
        self.how = how


class _Chunk(NamedTuple):
    number: int  # in the order the chunks were taken, from 1
    lines: int


class _Worker:
    def __init__(self, proc: "subprocess.Popen[bytes]") -> None:
        self.proc = proc
        self.ready = False
        self.chunk: Optional[_Chunk] = None

    def fileno(self) -> int:
        assert self.proc.stdout is not None
        return self.proc.stdout.fileno()

    def send(self, message: object) -> None:
        assert self.proc.stdin is not None
        try:
            pickle.dump(message, self.proc.stdin, pickle.HIGHEST_PROTOCOL)
            self.proc.stdin.flush()
        except (BrokenPipeError, ConnectionResetError):
            raise self.lost() from None

    def receive(self) -> Any:
        assert self.proc.stdout is not None
        try:
            return pickle.load(self.proc.stdout)
        except EOFError:
            raise self.lost() from None
        except pickle.UnpicklingError:
            # An answer cut short: the worker ended while writing it (or,
            # alive, wrote something else, and would never end by itself).
            self.proc.kill()
            raise self.lost() from None

    def lost(self) -> "_Lost":
        status = self.proc.wait()
        how = ("killed by signal {}".format(-status) if status < 0
               else "exit status {}".format(status))
        return _Lost(how)

    def end(self, kill: bool) -> None:
        """Kills the worker, or lets it end at the end of its input; never
        fails. Waited for by wait()."""
        if kill:
            try:
                self.proc.kill()
            except OSError:
                pass
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                if stream is not None:
                    stream.close()
            except OSError:
                pass

    def wait(self) -> None:
        self.proc.wait()


def _block_signals() -> Optional[Any]:
    """Blocks the signals that stop a run; returns the mask to put back."""
    if not hasattr(signal, "pthread_sigmask"):
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, _signals.SIGNALS)


def _unblock(previous: Optional[Any]) -> None:
    if previous is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _Batch(Generic[K, R]):
    """One batch's workers and the chunks out with them."""

    def __init__(self, operation: Callable[[K, int, bytes], R], key: K, known_good: Line,
                 seconds: float, n: int, progress: Optional[Callable[[int], None]],
                 warn: Optional[Callable[[str], None]], emit: Callable[[R], None]) -> None:
        self.operation = operation
        self.key = key
        self.known_good = known_good
        self.n = n
        self.progress = progress
        self.warn = warn
        self.per_line = seconds
        self.workers: List[_Worker] = []
        # Workers that could not be started, or ended as they came up.
        self.missing = 0
        self.command = ([sys.executable] + _interpreter_flags() + ["-c", _WORKER_CODE]
                        + sys.path)
        # Chunks done that wait for one before them; the rest went to emit.
        self.done: Dict[int, List[R]] = {}
        self.emit = emit
        self.emitted = 0  # chunks given to emit, in order
        self.count = 1  # lines done, the first one included
        self.next_chunk = 0
        # (chunk number, error) of the first failing line seen
        self.failed: Optional[Tuple[int, BaseException]] = None
        self.input_error: Optional[BaseException] = None
        self.items: Iterator[Line] = iter(())
        self.exhausted = False

    # -- the lines

    def _take(self, limit: int) -> List[Line]:
        chunk: List[Line] = []
        octets = 0
        while not self.exhausted and len(chunk) < limit and octets < CHUNK_MAX_OCTETS:
            try:
                item = next(self.items)
            except StopIteration:
                self.exhausted = True
                break
            except Exception as e:
                # Raised once every line read before it has been worked.
                self.input_error = e
                self.exhausted = True
                break
            chunk.append(item)
            octets += len(item[1])
        return chunk

    def _take_ahead(self, limit: int) -> List[Line]:
        """Up to `limit` lines, whatever their size; an error of the iterator
        is kept for after them, as _take keeps it."""
        ahead: List[Line] = []
        while not self.exhausted and len(ahead) < limit:
            ahead.extend(self._take(limit - len(ahead)))
        return ahead

    def _chunk_lines(self) -> int:
        if self.per_line <= 0:
            return CHUNK_MAX_LINES
        return max(1, min(CHUNK_MAX_LINES, int(CHUNK_SECONDS / self.per_line)))

    def _stopping(self) -> bool:
        return self.failed is not None

    def _fail(self, chunk: int, error: BaseException) -> None:
        if self.failed is None or chunk < self.failed[0]:
            self.failed = (chunk, error)

    def _finished(self, chunk: int, results: List[R]) -> None:
        self.done[chunk] = results
        self.count += len(results)
        if self.progress is not None:
            self.progress(self.count)
        # Out in order, up to the first failing line's chunk: so only the
        # chunks out with the workers, and those done before an earlier one,
        # are held.
        while self.emitted + 1 in self.done and (self.failed is None
                                                 or self.emitted + 1 < self.failed[0]):
            self.emitted += 1
            for result in self.done.pop(self.emitted):
                self.emit(result)

    # -- the workers

    def _start(self) -> bool:
        """Starts one more worker; False when it could not be started."""
        # A signal waits until the worker is on the list, so that a run it
        # stops stops every worker it started. The worker starts with the
        # signals blocked too, and ignores SIGINT before it takes them: Ctrl-C
        # goes to the whole foreground process group, and only this process
        # acts on it (by ending the workers).
        with _signals.held():
            blocked = _block_signals()
            try:
                try:
                    proc = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, close_fds=True)
                except (OSError, MemoryError) as e:
                    # Too many processes, too little memory: do without it.
                    text = e.strerror if isinstance(e, OSError) else None
                    self._without(None, "cannot start a worker process ({})".format(
                        text or type(e).__name__))
                    return False
                worker = _Worker(proc)
                self.workers.append(worker)
            finally:
                _unblock(blocked)
        try:
            worker.send((self.operation, self.key, self.known_good))
        except _Lost as e:
            self._without(worker, "a worker process ended as it started ({})".format(e.how))
            return False
        return True

    def _without(self, worker: Optional[_Worker], why: str) -> None:
        """Goes on without a worker that could not be started or ended
        before it was up, which holds no work; said once for the batch."""
        if worker is not None:
            worker.end(kill=True)
            worker.wait()
            self.workers.remove(worker)
        self.missing += 1
        if self.missing == 1 and self.warn is not None:
            self.warn("{}; the batch goes on {}".format(
                why, "with the other workers" if self.workers else "in this process"))

    def _hand_out(self) -> None:
        """Gives a chunk to every worker that is up and idle, unless enough
        chunks done wait for an earlier one (which a worker holds)."""
        for worker in self.workers:
            if self._stopping() or self.exhausted:
                return
            if len(self.done) >= WAITING_PER_WORKER * self.n:
                return
            if not worker.ready or worker.chunk is not None:
                continue
            chunk = self._take(self._chunk_lines())
            if not chunk:
                return
            self.next_chunk += 1
            worker.chunk = _Chunk(self.next_chunk, len(chunk))
            worker.send(chunk)

    def _work_here(self) -> None:
        """One line worked by this process, while the workers come up."""
        chunk = self._take(1)
        if not chunk:
            return
        self.next_chunk += 1
        started = time.monotonic()
        try:
            result = self.operation(self.key, *chunk[0])
        except Exception as e:
            self._fail(self.next_chunk, e)
            return
        self.per_line = time.monotonic() - started
        self._finished(self.next_chunk, [result])

    def _answer(self, worker: _Worker) -> None:
        try:
            message = worker.receive()
        except _Lost as e:
            if worker.ready:
                raise
            self._without(worker, "a worker process ended as it started ({})".format(e.how))
            return
        if not worker.ready:
            worker.ready = True  # its known-good line is worked: it is up
            return
        assert worker.chunk is not None
        chunk, worker.chunk = worker.chunk, None
        results, failed, seconds = message
        if failed is not None:
            self._fail(chunk.number, failed)
        else:
            self.per_line = seconds / chunk.lines
        self._finished(chunk.number, results)

    def _busy(self) -> List[_Worker]:
        """The workers whose answer is still needed: those coming up (while
        there may be work for them) and those holding a chunk that comes
        before the first failing line seen."""
        wanted = []
        for worker in self.workers:
            if worker.chunk is not None:
                if self.failed is None or worker.chunk.number < self.failed[0]:
                    wanted.append(worker)
            elif not worker.ready and not self._stopping() and not self.exhausted:
                wanted.append(worker)
        return wanted

    def _loop(self) -> None:
        while True:
            _signals.check()  # one kept rather than raised (see _signals)
            self._hand_out()
            busy = self._busy()
            if not busy:
                if self._stopping() or self.exhausted:
                    return
                if not self.workers:
                    self._work_here()  # none could be started: this process alone
                continue  # every worker is up and idle again: hand out more
            coming_up = any(not w.ready for w in busy)
            if coming_up and not self._stopping() and not self.exhausted:
                ready = _readable(busy, 0)
                if not ready:
                    self._work_here()
                    continue
            else:
                ready = _readable(busy, None)
            for worker in ready:
                self._answer(worker)

    def run(self, items: Iterator[Line]) -> None:
        # Read ahead up to N lines, so that no more workers start than there
        # are lines for: a short batch given a large N starts only a few.
        self.items = items
        ahead = self._take_ahead(self.n)
        # Those lines come first, then the rest (or the error kept for after them).
        self.items = iter(ahead) if self.exhausted else itertools.chain(ahead, items)
        self.exhausted = False
        clean = False
        try:
            for _ in range(min(self.n, len(ahead))):
                if not self._start():
                    break  # the next would most likely fail the same way
            self._loop()
            clean = True
        finally:
            # Idle workers end at the end of their input; the rest (and all
            # of them when this run is cut short: an error, a signal) are
            # killed. Either way none outlives the batch.
            with _signals.held():
                for worker in self.workers:
                    worker.end(kill=not clean or not worker.ready
                               or worker.chunk is not None)
                for worker in self.workers:
                    worker.wait()
        if self.failed is not None:
            raise self.failed[1]
        if self.input_error is not None:
            raise self.input_error
        assert not self.done and self.emitted == self.next_chunk


def _readable(workers: List[_Worker], timeout: Optional[float]) -> List[_Worker]:
    """The workers with an answer (or an end) to read, waiting up to `timeout`
    seconds (None: until there is one). poll, not select, so that no number
    of workers meets select's limit on descriptor numbers."""
    poller = select.poll()
    by_fd = {}
    for worker in workers:
        by_fd[worker.fileno()] = worker
        poller.register(worker.fileno(), select.POLLIN)
    events = poller.poll(None if timeout is None else int(timeout * 1000))
    return [by_fd[fd] for fd, _ in events]


def _interpreter_flags() -> List[str]:
    """This interpreter's options (-O, -I, -W, -X...), for the workers."""
    flags = getattr(subprocess, "_args_from_interpreter_flags", None)
    return list(flags()) if flags is not None else []


# ------------------------------------------------------------------ worker


def _portable(error: BaseException) -> BaseException:
    """The error, or a stand-in that says the same, if it cannot cross a pipe."""
    try:
        pickle.loads(pickle.dumps(error, pickle.HIGHEST_PROTOCOL))
        return error
    except Exception:
        return RuntimeError("{}: {}".format(type(error).__name__, error))


def _serve() -> None:
    """A worker's life: the operation and key, then chunks until the end of
    its standard input. Ends at once, quietly, when the run that started it
    is gone."""
    # Started with the stopping signals blocked (see _Batch._start).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _signals.SIGNALS)
    stream = sys.stdin.buffer
    out = sys.stdout.buffer
    # Answers are the only thing written to the pipe; a stray print goes to
    # standard error instead.
    sys.stdout = sys.stderr
    try:
        _answer_chunks(stream, out)
    except (EOFError, pickle.UnpicklingError, BrokenPipeError):
        # The run is gone: between messages, in the middle of one (a chunk
        # cut short) or while this one answers.
        pass
    # Nothing is left to flush, nor anything to clean up, for a worker.
    os._exit(0)


def _answer_chunks(stream: Any, out: Any) -> None:
    def send(message: object) -> None:
        pickle.dump(message, out, pickle.HIGHEST_PROTOCOL)
        out.flush()

    # The key comes once and is kept for every chunk of the batch.
    operation, key, known_good = pickle.load(stream)
    try:
        operation(key, *known_good)  # imports the key before real work
    except Exception:
        pass
    send(None)
    while True:
        chunk = pickle.load(stream)
        started = time.monotonic()
        results: List[Any] = []
        failed: Optional[BaseException] = None
        for number, line in chunk:
            try:
                results.append(operation(key, number, line))
            except Exception as e:
                failed = _portable(e)
                break
        send((results, failed, time.monotonic() - started))
