"""How much of the frame's figure is the link layout: the extension and the
lean glue built from this tree again and again, each build with all its code
shifted by a number of cache lines (a padding function linked first; the two
shifts differ, paired at random), and `run.py frame` run against each pair.
Prints the module/lean figure of every pair, then each method's median and
range over the pairs, and the median module time over the median lean time,
beside the figure of the builds as they are. Passes or fails nothing.

    taskset -c 8-14 python bench/layouts.py [LAYOUTS [ROUNDS]]

LAYOUTS builds (16 unless told) spread the shift over one page, 0 to 63
lines, and each links the extension's objects in an order of its own; each
figure is the median of ROUNDS runs (3). Run it with an
interpreter that has corvenic installed and can build it (a compiler and
setuptools): each build is put beside a copy of the installed package. The
builds run side by side, one to a CPU of the affinity, each run pinned to its
CPU.

Why: a short call's time moves by several hundredths with where its code
falls in the page (the processor's caches and predictors index by address),
and one build is one draw: both where the whole extension starts and where
its parts lie from one another, which any edit moves. A change to the frame
is real when it moves the median over layouts, not one build's figure.
"""
import concurrent.futures
import importlib.util
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import ab  # noqa: E402
import run  # noqa: E402

# Code, and zeroed data (where the extension's state lies), that shift what
# is linked after them.
PAD = ('__attribute__((used, aligned(64))) void corvenic_layout_pad(void)'
       ' {{ __asm__(".skip {}"); }}\n'
       '__attribute__((used, aligned(64))) char corvenic_layout_data_pad[{}] = {{0}};\n')
Figures = Dict[str, Tuple[int, int, float, float]]


def installed_package() -> str:
    spec = importlib.util.find_spec("corvenic")
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit("corvenic is not installed for " + sys.executable)
    return list(spec.submodule_search_locations)[0]


def pad_path(work: str, shift: int) -> str:
    return os.path.join(work, "pad-{:02d}.o".format(shift))


def padding(shift: int, work: str) -> None:
    """Makes pad_path(work, shift): an object file whose code, linked first,
    moves what follows it `shift` cache lines further into the page, and whose
    zeroed data moves the data after it by another number of lines (the same
    for every build of one shift, and unrelated to it)."""
    pad = pad_path(work, shift)
    source = pad[:-2] + ".c"
    with open(source, "w") as f:
        # One line for the function's own return when the shift is 0: every
        # build has the pad, so that the only difference is the shift.
        f.write(PAD.format(shift * 64, (shift * 37 % 64 + 1) * 64))
    cc = sysconfig.get_config_var("CC") or "cc"
    subprocess.run(cc.split() + ["-O2", "-fPIC", "-w", "-c", source, "-o", pad], check=True)


# What setup.py builds the extension from.
BUILD_FILES = ("setup.py", "setup.cfg", "pyproject.toml", "README.md", "LICENSE", "MANIFEST.in")
BUILD_DIRECTORIES = ("native", "src")


def shuffled_tree(out: str, order: random.Random) -> str:
    """A copy of this tree's build files in `out`, its native/*.cpp renamed to
    sort, and so to be linked, in a shuffled order; returns its root."""
    root = os.path.join(out, "tree")
    os.makedirs(root)
    for name in BUILD_FILES:
        shutil.copy2(os.path.join(ROOT, name), root)
    for name in BUILD_DIRECTORIES:
        shutil.copytree(os.path.join(ROOT, name), os.path.join(root, name),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.egg-info"))
    native = os.path.join(root, "native")
    units = sorted(n for n in os.listdir(native) if n.endswith(".cpp"))
    order.shuffle(units)
    for place, name in enumerate(units):
        os.rename(os.path.join(native, name), os.path.join(native, "{:02d}-{}".format(place, name)))
    return root


def build(shift: int, lean_shift: int, work: str, cpu: int) -> str:
    """A directory holding corvenic, its extension built from this tree with
    its code `shift` cache lines further into the page and its objects linked
    in an order of their own, and in lean/ the lean glue, `lean_shift` lines
    further."""
    out = os.path.join(work, "shift-{:02d}-{:02d}".format(shift, lean_shift))
    package = os.path.join(out, "corvenic")
    shutil.copytree(installed_package(), package,
                    ignore=shutil.ignore_patterns("security*.so", "__pycache__"))
    run.build_lean(os.path.join(out, "lean"), [pad_path(work, lean_shift)])
    # The link command starts with LDSHARED, so the pad comes before the
    # module's objects; everything else is what setup.py builds.
    env = dict(os.environ, LDSHARED="{} {}".format(sysconfig.get_config_var("LDSHARED"),
                                                   pad_path(work, shift)))
    # The order follows from the shifts, so that a rerun builds the same.
    tree = shuffled_tree(out, random.Random(shift * 64 + lean_shift))
    made = subprocess.run([sys.executable, "setup.py", "-q", "build_ext", "--build-lib", out,
                           "--build-temp", os.path.join(out, "temp")],
                          cwd=tree, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          universal_newlines=True, preexec_fn=lambda: pin(cpu))
    if made.returncode != 0:
        raise SystemExit("the build shifted {} lines failed:\n{}".format(shift, made.stderr))
    return out


def pin(cpu: int) -> None:
    os.sched_setaffinity(0, {cpu})


def figures(path: Optional[str], rounds: int, cpu: int) -> Figures:
    """{method: (module ns, lean ns, module/lean, module/plain)}, medians of
    `rounds` runs of `run.py frame`, with `path` first on sys.path."""
    env = dict(os.environ, CORVENIC_BENCH_RESULTS="0")
    if path is not None:
        env["PYTHONPATH"] = path
        env["CORVENIC_BENCH_LEAN"] = os.path.join(path, "lean")
        where = subprocess.run(
            [sys.executable, "-c", "import corvenic.security as s; print(s.__file__)"],
            env=env, stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
        if not where.startswith(path):
            raise SystemExit("the build in {} was not the one imported: {}".format(path, where))
    runs = [ab.one_run(sys.executable, env=env, preexec_fn=lambda: pin(cpu))
            for _ in range(rounds)]
    return {m: tuple(statistics.median(r[m][i] for r in runs) for i in range(4))
            for m in runs[0]}


def main(argv: List[str]) -> None:
    if len(argv) > 2 or not all(a.isdigit() and int(a) > 0 for a in argv):
        raise SystemExit(__doc__)
    layouts = int(argv[0]) if argv else 16
    rounds = int(argv[1]) if len(argv) > 1 else 3
    shifts = sorted({i * 64 // layouts for i in range(layouts)})
    # Each module shift meets another lean shift: a fixed shuffle, so that a
    # rerun builds the same pairs.
    lean_shifts = shifts[:]
    random.Random(len(shifts)).shuffle(lean_shifts)
    pairs = list(zip(shifts, lean_shifts))
    cpus: "queue.Queue[int]" = queue.Queue()
    for cpu in sorted(os.sched_getaffinity(0)):
        cpus.put(cpu)

    def on_a_cpu(job, *args):
        cpu = cpus.get()
        try:
            return job(*args, cpu=cpu)
        finally:
            cpus.put(cpu)

    # The lean glue as it is, before the runs that import it.
    run.build_lean()
    with tempfile.TemporaryDirectory(prefix="corvenic-layouts-") as work, \
            concurrent.futures.ThreadPoolExecutor(cpus.qsize()) as pool:
        list(pool.map(lambda s: padding(s, work), shifts))
        dirs = list(pool.map(lambda p: on_a_cpu(build, p[0], p[1], work), pairs))
        measured = list(pool.map(lambda d: on_a_cpu(figures, d, rounds), [None] + dirs))
    as_built, by_pair = measured[0], dict(zip(pairs, measured[1:]))

    methods = list(as_built)
    column = "{:>22}"

    def row(label: str, cells: List[str]) -> None:
        print("  {:<16}".format(label) + "".join(column.format(c) for c in cells))

    print("module/lean of {} pairs of builds of this tree, each shifted by whole cache"
          " lines, the extension's objects linked in an order of each build's own;"
          " medians of {} runs each".format(len(pairs), rounds))
    row("shifts", methods)
    for (shift, lean_shift), fig in by_pair.items():
        row("{:2d} and {:2d} lines".format(shift, lean_shift),
            ["{:.2f}".format(fig[m][2]) for m in methods])
    ratios = {m: [f[m][2] for f in by_pair.values()] for m in methods}
    row("median", ["{:.2f}".format(statistics.median(ratios[m])) for m in methods])
    row("range", ["{:.2f}-{:.2f}".format(min(ratios[m]), max(ratios[m])) for m in methods])
    row("median ns", ["{:.0f}/{:.0f} = {:.2f}".format(
        statistics.median(f[m][0] for f in by_pair.values()),
        statistics.median(f[m][1] for f in by_pair.values()),
        statistics.median(f[m][0] for f in by_pair.values())
        / statistics.median(f[m][1] for f in by_pair.values())) for m in methods])
    row("as built", ["{:.2f}".format(as_built[m][2]) for m in methods])


if __name__ == "__main__":
    import results

    with results.recorded("layouts"):
        main(sys.argv[1:])
