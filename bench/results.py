"""Where the benchmarks keep their figures: each run of a benchmark writes what
it printed to bench/results/NAME-pyX.Y.md, headed by the date, the machine's
processor, the commit measured, the interpreter and the command, so that a
figure always says where it comes from. DEVELOPING.md links these files and
writes no figure by hand.

A run that fails writes nothing. CORVENIC_BENCH_RESULTS=0 in the environment
writes nothing either (bench/ab.py sets it for the runs it compares: its own
table is the record).
"""
import contextlib
import datetime
import io
import os
import platform
import subprocess
import sys
from typing import Iterator, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
OFF = ("0", "false", "no", "off")


class _Tee(io.TextIOBase):
    def __init__(self, out: "io.TextIOBase", copy: List[str]) -> None:
        self.out, self.copy = out, copy

    def write(self, text: str) -> int:
        self.copy.append(text)
        return self.out.write(text)

    def flush(self) -> None:
        self.out.flush()


def _processor() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") or line.startswith("Model"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 0


def _commit() -> str:
    def git(*args: str) -> str:
        return subprocess.run(["git"] + list(args), cwd=HERE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True,
                              check=True).stdout.strip()
    try:
        commit = git("rev-parse", "--short=12", "HEAD")
        changed = git("status", "--porcelain", "--untracked-files=no", "--", "src", "native")
    except (OSError, subprocess.CalledProcessError):
        return "unknown (not a git checkout)"
    return commit + (" with changes to src/ or native/ not committed" if changed else "")


def _dependency() -> str:
    try:
        import Crypto
    except ImportError:
        return "not installed"
    return str(Crypto.__version__)


def path(name: str) -> str:
    return os.path.join(RESULTS, "{}-py{}.{}.md".format(name, *sys.version_info[:2]))


@contextlib.contextmanager
def recorded(name: str, argv: Optional[List[str]] = None) -> Iterator[None]:
    """Prints as before, and once the body has run, writes what it printed
    to bench/results/NAME-pyX.Y.md."""
    if os.environ.get("CORVENIC_BENCH_RESULTS", "").lower() in OFF:
        yield
        return
    copy: List[str] = []
    out = sys.stdout
    sys.stdout = _Tee(out, copy)  # type: ignore[assignment]
    started = datetime.datetime.now(datetime.timezone.utc)
    load = os.getloadavg()[0]
    try:
        yield
    finally:
        sys.stdout = out
    command = " ".join(["python", os.path.relpath(sys.argv[0], os.path.dirname(HERE))] +
                       (sys.argv[1:] if argv is None else argv))
    header = [
        "# {}".format(name),
        "",
        "- date: {} UTC".format(started.strftime("%Y-%m-%d %H:%M")),
        "- processor: {}, {} CPUs usable, load average {:.1f} at the start".format(
            _processor(), _cpus(), load),
        "- commit: {}".format(_commit()),
        "- Python: {} {}, PyCryptodome {}".format(
            platform.python_implementation(), platform.python_version(), _dependency()),
        "- command: `{}`".format(command),
        "",
        "```",
    ]
    os.makedirs(RESULTS, exist_ok=True)
    target = path(name)
    with open(target + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(header) + "\n" + "".join(copy).rstrip("\n") + "\n```\n")
    os.replace(target + ".tmp", target)
    print("figures written to {}".format(os.path.relpath(target)), file=sys.stderr)
