"""Frame cost of two or more installs side by side: `run.py frame` under each
interpreter in turn, round after round, then the median of each figure.

    taskset -c 3 python bench/ab.py ROUNDS NAME=PYTHON [NAME=PYTHON...]

Each PYTHON is an interpreter whose installed corvenic is measured (a venv's
bin/python, say: one with the tree before a change, one with it after). The
rounds alternate between them, so that drift and other load on the machine
hit all alike; pin the whole run to one core with taskset (the children keep
its affinity). Prints figures; passes or fails nothing.
"""
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROW = re.compile(r"^\s+(\w+)\s+(\d+)ns\s+(\d+)ns\s+(\d+)ns\s+([\d.]+)\s+([\d.]+)$")


def one_run(python, env=None, preexec_fn=None):
    """{method: (module ns, lean ns, module/lean, module/plain)} from one
    `run.py frame`, in `env` (this environment unless told)."""
    out = subprocess.run([python, os.path.join(HERE, "run.py"), "frame"],
                         stdout=subprocess.PIPE, universal_newlines=True, check=True,
                         env=env or dict(os.environ, CORVENIC_BENCH_RESULTS="0"),
                         preexec_fn=preexec_fn).stdout
    rows = {}
    for line in out.splitlines():
        m = ROW.match(line)
        if m:
            rows[m.group(1)] = (int(m.group(2)), int(m.group(4)), float(m.group(6)),
                                float(m.group(5)))
    if not rows:
        raise SystemExit("no figures in the output of {}:\n{}".format(python, out))
    return rows


def main(argv):
    if len(argv) < 2 or not argv[0].isdigit() or any("=" not in a for a in argv[1:]):
        raise SystemExit(__doc__)
    rounds = int(argv[0])
    installs = [a.split("=", 1) for a in argv[1:]]
    runs = {name: [] for name, _ in installs}
    for r in range(rounds):
        for name, python in installs:
            runs[name].append(one_run(python))
        print("round {} of {} done".format(r + 1, rounds), file=sys.stderr)
    methods = list(runs[installs[0][0]][0])
    print("medians of {} rounds, cpus {}".format(
        rounds, sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "?"))
    print("  {:<10}{:<22}{:>10}{:>10}{:>13}{:>18}{:>14}".format(
        "install", "method", "module", "lean", "module/lean", "module/lean range",
        "module/plain"))
    for name, _ in installs:
        for method in methods:
            module = statistics.median(r[method][0] for r in runs[name])
            lean = statistics.median(r[method][1] for r in runs[name])
            ratios = [r[method][2] for r in runs[name]]
            plain = statistics.median(r[method][3] for r in runs[name])
            print("  {:<10}{:<22}{:>8.0f}ns{:>8.0f}ns{:>13.2f}{:>18}{:>14.2f}".format(
                name, method, module, lean, statistics.median(ratios),
                "{:.2f}-{:.2f}".format(min(ratios), max(ratios)), plain))


if __name__ == "__main__":
    import results

    with results.recorded("ab"):
        main(sys.argv[1:])
