"""Benchmarks for corvenic.security. Prints figures; passes or fails nothing.

    python bench/run.py              # everything
    python bench/run.py frame        # the module's own cost, dependency stubbed
    python bench/run.py real         # with real keys
    python bench/run.py import       # import time
    python bench/run.py keys         # repeated calls with one key, against the peers

Run it with the interpreter whose installed corvenic you want to measure.
"""
import glob
import os
import platform
import re
import statistics
import subprocess
import sys
import sysconfig
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import keys  # noqa: E402
import plain  # noqa: E402
from stand_ins import KEY, stand_ins  # noqa: E402


def build_lean(out_dir=None, first=()):
    """Compiles bench/lean.cpp for this interpreter into out_dir (bench/_build/
    ABI unless told) and returns the directory. `first`: object files linked
    before the glue (bench/layouts.py's padding, which shifts its code)."""
    tag = sysconfig.get_config_var("SOABI") or "py"
    out_dir = out_dir or os.path.join(HERE, "_build", tag)
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, "_lean" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = os.path.join(HERE, "lean.cpp")
    # The glue includes the module's headers for its calls.
    # Rebuilt when they or this file change; aligned as setup.py aligns the module.
    sources = [source, os.path.abspath(__file__)] + glob.glob(
        os.path.join(ROOT, "native", "*.hpp"))
    if first or not os.path.exists(target) or os.path.getmtime(target) < max(
            map(os.path.getmtime, sources)):
        # Written aside and renamed: runs side by side (bench/layouts.py) may
        # build it at once, and none may import another's half-written file.
        partial = "{}.{}.tmp".format(target, os.getpid())
        subprocess.check_call([
            os.environ.get("CXX", "g++"), "-std=c++17", "-O2", "-fPIC", "-shared",
            "-fvisibility=hidden", "-falign-functions=64", "-Wall", "-Wextra",
            "-I", sysconfig.get_paths()["include"], "-I", os.path.join(ROOT, "native"),
        ] + list(first) + [source, "-o", partial])
        os.replace(partial, target)
    return out_dir


def lean_glue():
    """The lean glue, imported: the build in $CORVENIC_BENCH_LEAN if set (one
    of bench/layouts.py's), else bench/_build's, built when out of date."""
    out_dir = os.environ.get("CORVENIC_BENCH_LEAN") or build_lean()
    sys.path.insert(0, out_dir)
    import _lean

    if os.path.dirname(os.path.abspath(_lean.__file__)) != os.path.abspath(out_dir):
        raise SystemExit("imported {}, not the glue in {}".format(_lean.__file__, out_dir))
    return _lean


def interleaved(impls, args, number, rounds=7):
    """Best ns per call of each callable; rounds alternate between them, after a
    warm-up, so that a slow start or drift of the machine hits all alike."""
    for f in impls.values():
        for _ in range(number // 10):
            f(*args)
    best = {k: float("inf") for k in impls}
    for _ in range(rounds):
        for k, f in impls.items():
            ns = best_ns("f(*a)", {"f": f, "a": args}, number, repeat=3)
            best[k] = min(best[k], ns)
    return best


def best_ns(stmt, namespace, number, repeat=7):
    timer = timeit.Timer(stmt, globals=namespace)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


# ------------------------------------------------------------------ frame

ARGS = {
    "rsa_pri_encrypt": (b"hello", b"key text"),
    "rsa_pub_decrypt": (b"QUJD", b"key text"),
    "generate_rsa_private": (2048, "PEM"),
    "generate_rsa_public": (KEY, "OpenSSH"),
}


def frame():
    from corvenic import security

    lean = lean_glue()
    ns = vars(security)
    saved = dict(ns)
    try:
        ns.update(stand_ins())
        plain_fns = plain.bind(ns)
        lean.setup(ns)
        print("frame cost, dependency stubbed ({} {}):".format(
            platform.python_implementation(), platform.python_version()))
        print("  {:<22}{:>10}{:>10}{:>10}{:>14}{:>13}".format(
            "method", "module", "plain", "lean", "module/plain", "module/lean"))
        for name in plain_fns:
            a, b = ARGS[name]
            impls = {"module": getattr(security.Security, name), "plain": plain_fns[name],
                     "lean": getattr(lean, name)}
            results = {k: f(a, b) for k, f in impls.items()}
            assert len({repr(r) for r in results.values()}) == 1, results
            times = interleaved(impls, (a, b), 50000)
            print("  {:<22}{:>8.0f}ns{:>8.0f}ns{:>8.0f}ns{:>14.2f}{:>13.2f}".format(
                name, times["module"], times["plain"], times["lean"],
                times["module"] / times["plain"], times["module"] / times["lean"]))
    finally:
        ns.clear()
        ns.update(saved)


# ---------------------------------------------------------------- real keys

def real():
    from Crypto.PublicKey import RSA
    from Crypto.Util.number import bytes_to_long

    import corvenic
    from corvenic import security

    S = security.Security
    drop = corvenic.clear_key_cache
    bare = plain.bind(dict(vars(security)))
    lean = lean_glue()
    lean.setup(vars(security))
    print("real cost with PyCryptodome ({} {}):".format(
        platform.python_implementation(), platform.python_version()))
    print("  {:<30}{:>12}{:>12}{:>12}{:>13}{:>13}".format(
        "call", "module", "bare calls", "lean", "module/bare", "module/lean"))
    for bits in (2048, 4096):
        key = RSA.generate(bits)
        pem = key.export_key(format="PEM")
        ssh = key.publickey().export_key(format="OpenSSH")
        data = b"licence: 10 seats, valid until 2027-12-31"
        text = S.rsa_pri_encrypt(data, pem).encode()
        cases = [
            ("rsa_pri_encrypt", (data, pem), 20 if bits == 4096 else 60),
            ("rsa_pub_decrypt", (text, ssh), 300),
            ("generate_rsa_public", (key, "OpenSSH"), 2000),
        ]
        for name, args, number in cases:
            # Like for like: the bare calls import the key every time, so the
            # module drops what it kept before each call (keys.py times keeping).
            method = getattr(S, name)

            def module_call(a, b, method=method):
                drop()
                return method(a, b)

            times = interleaved({"module": module_call, "bare": bare[name],
                                 "lean": getattr(lean, name)}, args, number)
            mm, tt, ll = times["module"], times["bare"], times["lean"]
            print("  {:<30}{:>10.1f}us{:>10.1f}us{:>10.1f}us{:>13.3f}{:>13.3f}".format(
                "{} ({} bits)".format(name, bits), mm / 1e3, tt / 1e3, ll / 1e3, mm / tt,
                mm / ll))

        imported = RSA.importKey(pem)
        x = bytes_to_long(b"\x00\x01" + b"\xff" * 100 + b"\x00" + data)
        t_import = best_ns("RSA.importKey(pem)", {"RSA": RSA, "pem": pem}, 20)
        t_private = best_ns("k._decrypt(x)", {"k": imported, "x": x}, 20)
        t_total = best_ns("drop(); f(d, p)", {"f": S.rsa_pri_encrypt, "d": data, "p": pem,
                                               "drop": drop}, 20)
        # Each part is timed on its own, so their sum can exceed the whole by noise:
        # shares are of the sum.
        rest = max(0.0, t_total - t_import - t_private)
        parts = t_import + t_private + rest
        print("    where rsa_pri_encrypt's time goes ({} bits): key import {:.0f}us ({:.0f}%), "
              "private-key operation {:.0f}us ({:.0f}%), the rest {:.0f}us ({:.0f}%)".format(
                  bits, t_import / 1e3, 100 * t_import / parts, t_private / 1e3,
                  100 * t_private / parts, rest / 1e3, 100 * rest / parts))
    print("  (generate_rsa_private is not timed: its cost is the random search for primes,"
          " which varies by more than the module's share)")


# -------------------------------------------------------------- import time

def import_time():
    runs = []
    for _ in range(7):
        proc = subprocess.run([sys.executable, "-X", "importtime", "-c",
                               "import corvenic.security"],
                              stderr=subprocess.PIPE, universal_newlines=True)
        own = total = None
        for line in proc.stderr.splitlines():
            m = re.match(r"import time:\s+(\d+) \|\s+(\d+) \|\s+(\S+)$", line.rstrip()
                         .replace("| ", "| ", 1))
            if m and m.group(3).strip() == "corvenic.security":
                own, total = int(m.group(1)), int(m.group(2))
        if own is not None:
            runs.append((own, total))
    if not runs:
        print("import time: not measured (-X importtime needs Python 3.7)")
        return
    own = statistics.median(r[0] for r in runs)
    total = statistics.median(r[1] for r in runs)
    print("import corvenic.security ({} {}): {:.1f} ms in all, {:.2f} ms of it the "
          "module's own (the rest is PyCryptodome and base64); median of {}".format(
              platform.python_implementation(), platform.python_version(), total / 1e3,
              own / 1e3, len(runs)))


def main(argv):
    parts = argv or ["frame", "real", "keys", "import"]
    print("machine: {} ({}), {} CPUs".format(platform.machine(), platform.processor() or
                                             platform.platform(), os.cpu_count()))
    for part in parts:
        {"frame": frame, "real": real, "keys": keys.main, "import": import_time}[part]()
        print()


if __name__ == "__main__":
    import results

    with results.recorded("-".join(["run"] + sys.argv[1:])):
        main(sys.argv[1:])
