"""Every method, on success and on each failure path, run many thousands of
times in a fresh interpreter: memory stays flat and no reference is gained or
lost on the arguments, the results' elements or the module globals."""
import json
import os
import subprocess
import sys

import pytest

import leakcheck

HERE = os.path.dirname(os.path.abspath(__file__))

STUBBED = [
    "pri ok", "pri assert plaintext", "pri assert prk", "pri too many", "pri bad keyword",
    "pri twice", "pri name error", "pri import fails", "pri private op fails", "pri odd k",
    "pri b64 fails", "pub ok", "pub assert", "pub b64 fails", "pub length", "pub block",
    "pub utf8", "pub not buffer", "pub public op fails", "gen ok", "gen name error",
    "gen fails", "gen export fails", "gen unexpected keyword", "public ok", "public assert",
    "public isinstance fails", "public publickey fails",
]
REAL = ["real pri ok", "real pri bad key", "real pri too long", "real pub ok",
        "real pub invalid", "real pub short", "real public ok"]

# One leaked object per call costs 32 bytes or more of traced memory per call;
# the limit allows a quarter of that, plus slack for what the interpreter and
# the dependency cache on their own (a few kilobytes with real keys).
def traced_limit(iterations):
    return 4096 + 8 * iterations


# Under AddressSanitizer freed memory sits in quarantine, so the resident size
# says nothing there; traced memory and reference counts still do.
RSS_LIMIT = float("inf") if "asan" in os.environ.get("LD_PRELOAD", "") else 2 * 1024 * 1024


def leaky(names, iterations, *flags):
    """The reports of the scenarios whose memory or reference counts moved."""
    proc = subprocess.run([sys.executable, *flags, os.path.join(HERE, "leakcheck.py"),
                           str(iterations)] + names, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, cwd=HERE)
    assert proc.returncode == 0, proc.stderr
    reports = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r["scenario"] for r in reports] == names
    return [r for r in reports if r["refcount_changes"] or r["traced_growth"] > traced_limit(iterations)
            or r["rss_growth"] > RSS_LIMIT]


def check(names, iterations, *flags):
    bad = leaky(names, iterations, *flags)
    assert not bad, json.dumps(bad, indent=1)


def test_the_checker_catches_leaks():
    reports = leaky(["control keeps memory", "control keeps a reference", "pri ok"], 10000)
    by_name = {r["scenario"]: r for r in reports}
    assert set(by_name) == {"control keeps memory", "control keeps a reference"}
    assert by_name["control keeps memory"]["traced_growth"] > traced_limit(10000)
    assert by_name["control keeps a reference"]["refcount_changes"]


def test_scenarios_cover_the_table():
    names = set(STUBBED)
    assert names <= set(leakcheck_names())


def leakcheck_names():
    # The stubbed scenario table, read from the helper itself.
    import inspect

    source = inspect.getsource(leakcheck.scenario)
    return [line.split('"')[1] for line in source.splitlines()
            if line.strip().startswith('"') and '":' in line]


def test_stubbed_paths():
    check(STUBBED, 10000)


def test_stubbed_paths_without_assertions():
    check([n for n in STUBBED if "assert" not in n], 10000, "-O")


def test_real_keys():
    # Key import dominates (milliseconds a call), so fewer rounds.
    check(REAL, 300)
