"""Runs CI's lanes side by side: at most as many at once as this process may
use cores, each as soon as the lanes it needs have passed.

    python3 .ci/lanes.py [--jobs N] [--only NAME ...] [--logs DIR]

A lane is one `bash .ci/lane NAME` run; its output goes to its own log. As a
lane ends its time is printed; a lane that fails is named and its log printed
whole, and the lanes that need it are not run. A lane that exits with status 3
found something it needs unavailable (Debian no longer offering an
interpreter): it is reported loudly as SKIPPED, with its log, and so are the
lanes that need it, but the run does not fail for it. The exit status is 1 if
any lane failed or could not run, else 0. Lanes that compare timings (the
benchmarks) run in a quiet phase at the end, alone. Lanes that need more lanes
at once than this run has (the whole suite under emulation) are left out,
and the run says so first and last, unless --only names them.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time
from typing import Dict, List, NamedTuple, Optional, Sequence, Set

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PYENV_MINORS = ["3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
CHROOT_MINORS = ["3.14", "3.15"]
# Debian's arm64 interpreters that CI builds and tests aarch64 wheels for,
# under emulation (.ci/arm64-pythons; 3.11 is offered too, but not run here).
AARCH64_MINORS = ["3.13", "3.14", "3.15"]
# The one of them that runs the whole suite, in parts side by side, each a
# lane of its own that needs the lane that installs the wheel.
AARCH64_WHOLE_SUITE = "3.13"
# ... where this many lanes can run at once. The parts are some 40 minutes of
# one core under emulation: on two cores they would lengthen the run by about
# 20 minutes, more than CI's 90 may give, so on fewer cores than this they are
# left out, loudly, and run by hand (.ci/wheels --arch aarch64 --whole-suite).
WHOLE_SUITE_CORES = 8
PARTS_FILE = os.path.join(ROOT, ".ci", "aarch64-suite-parts")
# Started before the other wheels: the longest, and the one a lane waits for.
EARLY_WHEELS = ["3.6", "3.7", "3.8", "3.11"]
# The one interpreter the manual is built and its examples run with: they
# check the docs, not the interpreter, and CI's two cores have no time to spare.
DOCS_MINOR = "3.12"
UNAVAILABLE = 3  # a lane's exit status when something it needs is not offered


class Lane(NamedTuple):
    name: str
    needs: Sequence[str]
    quiet: bool = False  # runs alone, after every other lane
    fewest: int = 1  # run only where this many lanes can run at once


def suite_parts() -> int:
    """How many parts .ci/aarch64-suite-parts splits the whole suite into."""
    with open(PARTS_FILE) as f:
        return sum(1 for line in f if line.strip() and not line.lstrip().startswith("#"))


def lanes() -> List[Lane]:
    """Every lane, in the order they are started when cores are free: what
    others wait for, and the longest, first."""
    chroot_lanes = [Lane(kind + m, ["chroot"] + (["sdist"] if kind == "wheel-" else []))
                    for m in CHROOT_MINORS for kind in ("wheel-", "readme-")]
    # Started early, so that on few cores no lane under emulation is left for
    # the end; 3.14's and 3.15's builds use the chroot's interpreters.
    aarch64_lanes = [Lane("aarch64-" + m, ["sdist"] + (["chroot"] if m in CHROOT_MINORS else []))
                     for m in AARCH64_MINORS]
    whole = "aarch64-" + AARCH64_WHOLE_SUITE
    aarch64_lanes[1:1] = [Lane("{}-part-{}".format(whole, k), [whole], fewest=WHOLE_SUITE_CORES)
                          for k in range(1, suite_parts() + 1)]
    return [
        Lane("chroot", []),
        Lane("sdist", []),
        *aarch64_lanes,
        Lane("readme", []),
        Lane("sanitizers", []),
        # The oldest PyCryptodome's lane is as long as 3.6 to 3.8's and
        # waits for the 3.11 wheel.
        *[Lane("wheel-" + m, ["sdist"]) for m in PYENV_MINORS if m in EARLY_WHEELS],
        Lane("oldest-pycryptodome", ["wheel-3.11"]),
        *[Lane("wheel-" + m, ["sdist"]) for m in PYENV_MINORS if m not in EARLY_WHEELS],
        *chroot_lanes,
        Lane("valgrind", ["readme"]),
        Lane("sdist-smoke", ["sdist"]),
        Lane("docs-" + DOCS_MINOR, ["wheel-" + DOCS_MINOR]),
        Lane("stubs", ["readme"]),
        Lane("fuzz", ["readme"]),
        Lane("benchmarks", ["readme"], quiet=True),
    ]


def closing_line(log: str) -> str:
    """The last line of a test runner's summary in a log ("N passed ...")."""
    found = ""
    with open(log, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace").strip().strip("= ")
            if re.match(r"\d+ (passed|failed)\b", line):
                found = line
    return found


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


class Runner:
    def __init__(self, plan: List[Lane], jobs: int, logs: str,
                 left_out: Sequence[Lane] = ()) -> None:
        self.plan = plan
        self.jobs = jobs
        self.logs = logs
        self.left_out = left_out
        # name -> passed | failed | unavailable | blocked
        self.state: Dict[str, str] = {}
        self.times: Dict[str, float] = {}
        self.closing: Dict[str, str] = {}  # the test runner's last summary line
        self.lock = threading.Condition()
        self.running: Set[str] = set()
        self.start = time.monotonic()

    def say(self, text: str) -> None:
        with self.lock:
            sys.stdout.write("[{:5.0f} s] {}\n".format(time.monotonic() - self.start, text))
            sys.stdout.flush()

    def run_one(self, lane: Lane) -> None:
        log = os.path.join(self.logs, lane.name + ".log")
        began = time.monotonic()
        with open(log, "wb") as out:
            proc = subprocess.run(["bash", os.path.join(ROOT, ".ci", "lane"), lane.name],
                                  cwd=ROOT, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT)
        took = time.monotonic() - began
        state = {0: "passed", UNAVAILABLE: "unavailable"}.get(proc.returncode, "failed")
        closing = closing_line(log)
        with self.lock:
            self.closing[lane.name] = closing
            self.times[lane.name] = took
            self.state[lane.name] = state
            self.running.discard(lane.name)
            self.lock.notify_all()
        if state == "passed":
            self.say("passed  {:<22} {:6.0f} s  {}".format(lane.name, took, closing))
        else:
            what = "FAILED" if state == "failed" else "SKIPPED, something it needs is unavailable"
            with self.lock:
                sys.stdout.write("\n=== lane {} {} (status {}, {:.0f} s); its log, {}:\n"
                                 .format(lane.name, what, proc.returncode, took, log))
                sys.stdout.flush()
                with open(log, "rb") as f:
                    sys.stdout.buffer.write(f.read())
                sys.stdout.write("=== end of lane {}'s log\n\n".format(lane.name))
                sys.stdout.flush()

    def ready(self, lane: Lane) -> Optional[bool]:
        """True to start, False never to start (a lane it needs failed), None
        to wait."""
        states = [self.state.get(n) for n in lane.needs]
        if any(s in ("failed", "unavailable", "blocked") for s in states):
            return False
        if all(s == "passed" for s in states):
            if lane.quiet:
                # Alone, once everything else has ended.
                others = [n for n in self.order if n != lane.name and
                          not self.plan_by_name[n].quiet]
                if self.running or any(n not in self.state for n in others):
                    return None
            return True
        return None

    def run(self) -> int:
        self.plan_by_name = {lane.name: lane for lane in self.plan}
        self.order = [lane.name for lane in self.plan]
        pending = list(self.plan)
        threads = []
        with self.lock:
            while pending:
                progressed = False
                for lane in list(pending):
                    verdict = self.ready(lane)
                    if verdict is False:
                        pending.remove(lane)
                        missing = [n for n in lane.needs if self.state.get(n) != "passed"]
                        unavailable = all(self.state.get(n) == "unavailable" for n in missing)
                        self.state[lane.name] = "unavailable" if unavailable else "blocked"
                        progressed = True
                        sys.stdout.write("{} {} (needs {})\n".format(
                            "SKIPPED" if unavailable else "not run", lane.name,
                            ", ".join(missing)))
                        self.lock.notify_all()
                    elif verdict and len(self.running) < (1 if lane.quiet else self.jobs):
                        pending.remove(lane)
                        self.running.add(lane.name)
                        progressed = True
                        t = threading.Thread(target=self.run_one, args=(lane,))
                        t.start()
                        threads.append(t)
                if not progressed:
                    self.lock.wait()
        for t in threads:
            t.join()
        self.summary()
        return 0 if all(self.state.get(lane.name) in ("passed", "unavailable")
                        for lane in self.plan) else 1

    def summary(self) -> None:
        print("\n=== lane times")
        for lane in self.plan:
            took = self.times.get(lane.name)
            print("{:>7}  {:<22} {}".format(
                "-" if took is None else "{:.0f} s".format(took), lane.name,
                self.state.get(lane.name, "not run")))
        print("{:>7}  in all, {} lanes at most at once".format(
            "{:.0f} s".format(time.monotonic() - self.start), self.jobs))
        passed = failed_tests = 0
        for lane in self.plan:
            counts = dict((word, int(n)) for n, word in re.findall(
                r"(\d+) (passed|failed)", self.closing.get(lane.name, "")))
            passed += counts.get("passed", 0)
            failed_tests += counts.get("failed", 0)
        print("tests in all lanes: {} passed, {} failed".format(passed, failed_tests))
        skipped = [n for n, s in self.state.items() if s == "unavailable"]
        if skipped:
            print("SKIPPED, SOMETHING THEY NEED IS UNAVAILABLE: " + ", ".join(skipped))
        if self.left_out:
            print(left_out_line(self.left_out, self.jobs))
        failed = [n for n, s in self.state.items() if s in ("failed", "blocked")]
        if failed:
            print("FAILED or not run: " + ", ".join(failed))
        else:
            print("all lanes passed" + (" or were skipped" if skipped or self.left_out else ""))


def left_out_line(left_out: Sequence[Lane], jobs: int) -> str:
    return ("SKIPPED, THIS RUN HAS {} LANES AT ONCE AND THEY NEED {}: {}; run them by hand: "
            "bash .ci/wheels --arch aarch64 --whole-suite {}".format(
                jobs, max(lane.fewest for lane in left_out),
                ", ".join(lane.name for lane in left_out), AARCH64_WHOLE_SUITE))


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=usable_cores(),
                        help="lanes at most at once (default: the usable cores)")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="run these lanes and what they need")
    parser.add_argument("--logs", default=os.path.join(ROOT, "build", "ci-logs"))
    args = parser.parse_args(argv)
    plan = lanes()
    if args.only:
        by_name = {lane.name: lane for lane in plan}
        unknown = [n for n in args.only if n not in by_name]
        if unknown:
            parser.error("no lane named " + ", ".join(unknown))
        wanted: Set[str] = set()
        todo = list(args.only)
        while todo:
            n = todo.pop()
            if n not in wanted:
                wanted.add(n)
                todo.extend(by_name[n].needs)
        plan = [lane for lane in plan if lane.name in wanted]
    # (a lane named in --only runs however few the cores)
    left_out = [lane for lane in plan
                if lane.fewest > args.jobs and lane.name not in (args.only or ())]
    plan = [lane for lane in plan if lane not in left_out]
    os.makedirs(args.logs, exist_ok=True)
    print("{} lanes, at most {} at once; logs in {}".format(len(plan), args.jobs, args.logs))
    if left_out:
        print(left_out_line(left_out, args.jobs))
    return Runner(plan, max(1, args.jobs), args.logs, left_out).run()


if __name__ == "__main__":
    sys.exit(main())
