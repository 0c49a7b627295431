"""The command line's cost: one batch of N texts (--lines) against N single runs.

    python bench/cli.py [--count N] [--bits BITS]

Prints wall-clock figures; it checks that both ways give the same texts. A
single run pays for the interpreter, the imports and the key import every
time; a batch pays for them once.
"""
import argparse
import os
import platform
import subprocess
import sys
import tempfile
import time
from typing import List, Optional


def corvenic(args: List[str], data: bytes) -> bytes:
    proc = subprocess.run([sys.executable, "-m", "corvenic"] + args, input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise SystemExit("corvenic {} failed: {}".format(" ".join(args),
                                                         proc.stderr.decode()))
    return proc.stdout


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=1000, help="texts (default 1000)")
    parser.add_argument("--bits", type=int, default=2048, help="key size (default 2048)")
    args = parser.parse_args(argv)

    import Crypto

    with tempfile.TemporaryDirectory() as folder:
        key = os.path.join(folder, "issuer")
        corvenic(["keygen", "--bits", str(args.bits), key], b"")
        lines = [b"licence %06d: 10 seats, until 2027-12-31" % i for i in range(args.count)]
        print("corvenic command line, {} texts, {}-bit key; Python {}, PyCryptodome {}"
              .format(args.count, args.bits, platform.python_version(), Crypto.__version__))
        print("{:<9} {:>12} {:>14} {:>10} {:>10}".format(
            "command", "batch", "single runs", "per text", "ratio"))
        texts = {}
        for command, key_file in (("encrypt", key), ("decrypt", key + ".pub")):
            inputs = lines if command == "encrypt" else texts["encrypt"]
            start = time.perf_counter()
            batch = corvenic([command, "--lines", "--key", key_file],
                             b"".join(x + b"\n" for x in inputs))
            batch_time = time.perf_counter() - start

            start = time.perf_counter()
            singles = [corvenic([command, "--key", key_file], x) for x in inputs]
            single_time = time.perf_counter() - start

            if command == "encrypt":
                texts[command] = batch.splitlines()
                assert [s.strip() for s in singles] == texts[command]
            else:
                assert batch.splitlines() == singles == lines
            print("{:<9} {:>10.2f} s {:>12.1f} s {:>7.2f} ms {:>9.0f}x".format(
                command, batch_time, single_time, 1000 * batch_time / args.count,
                single_time / batch_time))


if __name__ == "__main__":
    main()
