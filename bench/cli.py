"""The command line's cost: one batch of N texts (--lines) against N single runs,
one batch across processes (--jobs) against one process, and a batch's peak
memory by its length.

    python bench/cli.py [--count N] [--bits BITS] [--jobs-count N] [--rounds R]
                        [--memory-counts N,N,...] [--memory-jobs N]
                        [--part singles|jobs|memory|all]

Prints wall-clock figures; it checks that every way gives the same texts. A
single run pays for the interpreter, the imports and the key import every
time; a batch pays for them once. With --jobs, each worker pays for them once
more, in parallel; the speed-ups are over --jobs 1, medians of R interleaved
rounds, beside a Node script that issues the same texts with one KeyObject
(where node is installed). The memory part prints the peak resident memory
of `encrypt --lines` with a 1024-bit key, standard output a file, for each
count of lines: run it with the interpreter of another install to compare.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Optional, Tuple

JOBS = (1, 2, 4, 8)
JOBS_BITS = (2048, 4096)

NODE_SCRIPT = r"""
const c = require('crypto'), fs = require('fs');
const key = c.createPrivateKey(fs.readFileSync(process.argv[1]));
const lines = fs.readFileSync(0).toString('latin1').split('\n');
if (lines[lines.length - 1] === '') lines.pop();
const out = [];
for (const line of lines)
  out.push(c.privateEncrypt({key, padding: c.constants.RSA_PKCS1_PADDING},
                            Buffer.from(line, 'latin1')).toString('base64') + '\n');
process.stdout.write(out.join(''));
"""

# The machine's own ceiling: N processes that share nothing, each issuing its
# share of the texts with the module directly; all started at once.
PLAIN_SHARE = r"""
import sys
from corvenic.security import Security
key = open(sys.argv[1], "rb").read()
for line in sys.stdin.buffer.read().splitlines():
    Security.rsa_pri_encrypt(line, key)
"""


def plain_processes(folder: str, key: str, lines: List[bytes], n: int) -> float:
    shares = []
    for i in range(n):
        shares.append(open(os.path.join(folder, "share-{}-{}".format(n, i)), "wb+"))
        shares[-1].write(b"".join(x + b"\n" for x in lines[i::n]))
        shares[-1].seek(0)
    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", PLAIN_SHARE, key], stdin=share)
             for share in shares]
    for proc in procs:
        assert proc.wait() == 0
    seconds = time.perf_counter() - start
    for share in shares:
        share.close()
    return seconds


def run(command: List[str], data: bytes) -> Tuple[float, bytes]:
    start = time.perf_counter()
    proc = subprocess.run(command, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit("{} failed: {}".format(" ".join(command), proc.stderr.decode()))
    return seconds, proc.stdout


def corvenic(args: List[str], data: bytes) -> bytes:
    return run([sys.executable, "-m", "corvenic"] + args, data)[1]


def licences(count: int) -> List[bytes]:
    return [b"licence %06d: 10 seats, until 2027-12-31" % i for i in range(count)]


def singles(folder: str, count: int, bits: int) -> None:
    key = os.path.join(folder, "issuer-{}".format(bits))
    corvenic(["keygen", "--bits", str(bits), key], b"")
    lines = licences(count)
    print("A batch against single runs: {} texts, {}-bit key".format(count, bits))
    print("{:<9} {:>12} {:>14} {:>10} {:>10}".format(
        "command", "batch", "single runs", "per text", "ratio"))
    texts: Dict[str, List[bytes]] = {}
    for command, key_file in (("encrypt", key), ("decrypt", key + ".pub")):
        inputs = lines if command == "encrypt" else texts["encrypt"]
        start = time.perf_counter()
        batch = corvenic([command, "--lines", "--key", key_file],
                         b"".join(x + b"\n" for x in inputs))
        batch_time = time.perf_counter() - start

        start = time.perf_counter()
        each = [corvenic([command, "--key", key_file], x) for x in inputs]
        single_time = time.perf_counter() - start

        if command == "encrypt":
            texts[command] = batch.splitlines()
            assert [s.strip() for s in each] == texts[command]
        else:
            assert batch.splitlines() == each == lines
        print("{:<9} {:>10.2f} s {:>12.1f} s {:>7.2f} ms {:>9.0f}x".format(
            command, batch_time, single_time, 1000 * batch_time / count,
            single_time / batch_time))


def jobs(folder: str, count: int, rounds: int) -> None:
    node = shutil.which("node")
    data = b"".join(x + b"\n" for x in licences(count))
    print("encrypt --lines --jobs N: {} texts; medians of {} interleaved rounds; "
          "speed-up over --jobs 1 (and over N); 'ceiling': N processes that share "
          "nothing, each issuing 1/N of the texts, against one".format(count, rounds))
    print("load average before: {:.1f}".format(os.getloadavg()[0]))
    header = ["key"] + ["jobs {}".format(n) for n in JOBS] + (["node"] if node else [])
    print(" | ".join("{:<22}".format(h) for h in header))
    for bits in JOBS_BITS:
        key = os.path.join(folder, "jobs-{}".format(bits))
        corvenic(["keygen", "--bits", str(bits), key], b"")
        commands = {n: [sys.executable, "-m", "corvenic", "encrypt", "--lines",
                        "--jobs", str(n), "--key", key] for n in JOBS}
        if node:
            commands["node"] = [node, "-e", NODE_SCRIPT, key]
        seen: Dict[object, List[float]] = {name: [] for name in commands}
        ceiling: Dict[int, List[float]] = {n: [] for n in JOBS}
        expected: Optional[bytes] = None
        for _ in range(rounds):
            for n in JOBS:
                ceiling[n].append(plain_processes(folder, key, licences(count), n))
            for name, command in commands.items():
                seconds, out = run(command, data)
                if expected is None:
                    expected = out
                # Node's PKCS #1 v1.5 private-key padding is the same block.
                assert out == expected, "{} gave other texts".format(name)
                seen[name].append(seconds)
        median = {name: statistics.median(times) for name, times in seen.items()}
        one = median[1]
        cells = ["{} bits".format(bits), "{:.2f} s".format(one)]
        for n in JOBS[1:]:
            cells.append("{:.2f} s {:.2f}x ({:.2f} N)".format(
                median[n], one / median[n], one / median[n] / n))
        if node:
            cells.append("{:.2f} s; jobs 2 {:.2f}x".format(
                median["node"], median["node"] / median[2]))
        print(" | ".join("{:<22}".format(c) for c in cells))
        plain = {n: statistics.median(times) for n, times in ceiling.items()}
        cells = ["  ceiling", "{:.2f} s".format(plain[1])]
        for n in JOBS[1:]:
            cells.append("{:.2f} s {:.2f}x ({:.2f} N)".format(
                plain[n], plain[1] / plain[n], plain[1] / plain[n] / n))
        print(" | ".join("{:<22}".format(c) for c in cells))
    print("load average after: {:.1f}".format(os.getloadavg()[0]))


def memory(folder: str, counts: List[int], jobs_n: int) -> None:
    key = os.path.join(folder, "memory-1024")
    corvenic(["keygen", "--bits", "1024", key], b"")
    print("encrypt --lines --jobs {}, 1024-bit key, standard output a file: peak resident "
          "memory (ru_maxrss: of the largest process, the command or a worker)".format(jobs_n))
    print("{:>10} {:>12} {:>12} {:>10}".format("lines", "output", "peak RSS", "time"))
    for count in counts:
        source = os.path.join(folder, "lines-{}".format(count))
        with open(source, "wb") as f:
            for start in range(0, count, 10000):
                f.write(b"".join(x + b"\n" for x in licences(min(10000, count - start))))
        target = os.path.join(folder, "texts-{}".format(count))
        with open(source, "rb") as stdin, open(target, "wb") as stdout:
            start = time.perf_counter()
            proc = subprocess.Popen([sys.executable, "-m", "corvenic", "-q", "encrypt",
                                     "--lines", "--jobs", str(jobs_n), "--key", key],
                                    stdin=stdin, stdout=stdout)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = status
            seconds = time.perf_counter() - start
        if status != 0:
            raise SystemExit("encrypt --lines failed for {} lines".format(count))
        lines = 0
        with open(target, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                lines += block.count(b"\n")
        assert lines == count, (lines, count)
        # ru_maxrss is in KiB on Linux; the workers' own peaks are theirs.
        print("{:>10,} {:>9.1f} MB {:>8.1f} MiB {:>8.1f} s".format(
            count, os.path.getsize(target) / 1e6, usage.ru_maxrss / 1024, seconds))
        os.unlink(source)
        os.unlink(target)


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=1000, help="texts (default 1000)")
    parser.add_argument("--bits", type=int, default=2048,
                        help="key size of the single-run part (default 2048)")
    parser.add_argument("--jobs-count", type=int, default=2000,
                        help="texts of the --jobs part (default 2000)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the --jobs part (default 3)")
    parser.add_argument("--memory-counts", default="1000,10000,100000",
                        help="lines of the memory part, by commas (default "
                             "1000,10000,100000)")
    parser.add_argument("--memory-jobs", type=int, default=1,
                        help="--jobs of the memory part (default 1)")
    parser.add_argument("--part", choices=("singles", "jobs", "memory", "all"),
                        default="all")
    args = parser.parse_args(argv)

    import Crypto

    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:
        cpus = os.cpu_count() or 0
    print("corvenic command line; Python {}, PyCryptodome {}, {} CPUs{}".format(
        platform.python_version(), Crypto.__version__, cpus,
        "" if shutil.which("node") is None else ", node " + subprocess.check_output(
            ["node", "--version"]).decode().strip()))
    with tempfile.TemporaryDirectory() as folder:
        if args.part in ("singles", "all"):
            singles(folder, args.count, args.bits)
        if args.part in ("jobs", "all"):
            jobs(folder, args.jobs_count, args.rounds)
        if args.part in ("memory", "all"):
            memory(folder, [int(n) for n in args.memory_counts.split(",")],
                   args.memory_jobs)


if __name__ == "__main__":
    import results

    part = sys.argv[sys.argv.index("--part") + 1:][:1] if "--part" in sys.argv else []
    with results.recorded("-".join(["cli"] + [p for p in part if p != "all"])):
        main()
