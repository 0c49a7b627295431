"""The Python API's cost over the module it is built on.

    python bench/api.py [--bits BITS] [--count N] [--rounds R]

Prints figures; passes or fails nothing. `issue` and `read` with a loaded
key object against Security.rsa_pri_encrypt / rsa_pub_decrypt with a kept
key (the same key text every call); the ratio is the API's time over the
module's (goal: at most 1.05). Then `issue_many(jobs=2)` against two plain
processes that share the items and issue with the module directly, each
paying for its interpreter and key import as the batch's worker does (goal:
at least 0.9 of their speed); and two threads issuing with one key object
against one. Medians of R interleaved rounds; every way
must give the same texts.
"""
import argparse
import os
import platform
import statistics
import sys
import tempfile
import threading
import timeit
from typing import Callable, List

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corvenic  # noqa: E402
from corvenic.security import Security  # noqa: E402

from cli import plain_processes  # noqa: E402

DATA = b"licence: 10 seats, valid until 2027-12-31"


def per_call_us(f: Callable[[], object], number: int) -> float:
    return min(timeit.repeat(f, number=number, repeat=3)) / number * 1e6


def compare(name: str, api: Callable[[], object], module: Callable[[], object],
            number: int, rounds: int) -> None:
    api_us: List[float] = []
    module_us: List[float] = []
    for _ in range(rounds):  # interleaved, so that drift hits both alike
        module_us.append(per_call_us(module, number))
        api_us.append(per_call_us(api, number))
    a, m = statistics.median(api_us), statistics.median(module_us)
    print("{:<8} API {:8.1f} us   module {:8.1f} us   ratio {:.3f}".format(name, a, m, a / m))


def _threads(key: "corvenic.PrivateKey", n: int, each: int) -> float:
    """Seconds for n threads to issue `each` texts apiece with one key."""
    def work() -> None:
        for _ in range(each):
            key.issue(DATA)

    threads = [threading.Thread(target=work) for _ in range(n)]
    started = timeit.default_timer()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return timeit.default_timer() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bits", type=int, default=2048)
    parser.add_argument("--count", type=int, default=4000, help="items of the batch")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    print("Python {}, {}, {}-bit key, {} CPUs".format(
        platform.python_version(), platform.machine(), args.bits, os.cpu_count()))

    _, pem = Security.generate_rsa_private(args.bits)
    key = corvenic.load_private_key(pem)
    public = key.public_key()
    public_text = public.public_bytes("PEM")
    text = key.issue(DATA)
    assert text == Security.rsa_pri_encrypt(DATA, pem)
    assert public.read(text) == Security.rsa_pub_decrypt(text.encode(), public_text)
    raw = text.encode()

    compare("issue", lambda: key.issue(DATA), lambda: Security.rsa_pri_encrypt(DATA, pem),
            200 if args.bits <= 2048 else 50, args.rounds)
    compare("read", lambda: public.read(text),
            lambda: Security.rsa_pub_decrypt(raw, public_text), 2000, args.rounds)

    # Two threads sharing the one key object: the dependency's arithmetic
    # lets the GIL go, so they should come close to twice one thread's speed.
    per_thread = 200 if args.bits <= 2048 else 50
    alone: List[float] = []
    shared: List[float] = []
    for _ in range(args.rounds):
        alone.append(_threads(key, 1, per_thread))
        shared.append(_threads(key, 2, per_thread))
    print("threads  two sharing one key issue {:.2f}x as fast as one".format(
        2 * statistics.median(alone) / statistics.median(shared)))

    items = [b"order %d: " % i + DATA for i in range(args.count)]
    with tempfile.TemporaryDirectory() as folder:
        key_file = os.path.join(folder, "issuer")
        with open(key_file, "wb") as f:
            f.write(pem)
        batch_s: List[float] = []
        plain_s: List[float] = []
        expected = [Security.rsa_pri_encrypt(item, pem) for item in items[:50]]
        for _ in range(args.rounds):
            plain_s.append(plain_processes(folder, key_file, items, 2))
            started = timeit.default_timer()
            texts = key.issue_many(items, jobs=2)
            batch_s.append(timeit.default_timer() - started)
            assert texts[:50] == expected and len(texts) == len(items)
    b, p = statistics.median(batch_s), statistics.median(plain_s)
    print("issue_many(jobs=2) of {}: {:.3f} s   two plain processes {:.3f} s   "
          "speed {:.3f} of theirs".format(args.count, b, p, p / b))


if __name__ == "__main__":
    import results

    with results.recorded("api"):
        main()
