"""Every method, on success and on each failure path, run many thousands of
times in a fresh interpreter: memory stays flat and no reference is gained or
lost on the arguments, the results' elements or the module globals.

The paths are the rows of leakcheck.SCENARIOS; every run below is derived from
that table, so a new row is run without being listed here."""
import json
import os
import subprocess
import sys

import pytest

import leakcheck
from conftest import UNDER_ASAN

HERE = os.path.dirname(os.path.abspath(__file__))


# One leaked object per call costs 32 bytes or more of traced memory per call;
# the limit allows a quarter of that, plus slack for what the interpreter and
# the dependency cache on their own (a few kilobytes with real keys).
def traced_limit(iterations, slack=4096):
    return slack + 8 * iterations


# With real keys the dependency fills caches of its own over the first
# thousand or so key imports: up to 20 KB in one batch of 300 on 3.8 with
# PyCryptodome 3.24, settling to nothing after about 1,000 imports (measured).
# A leaked key object, the only thing the kept-key paths allocate, is some 6 KB
# a call: megabytes a batch, far above this.
# On 3.6 those caches (PyCryptodome 3.21) grow in steps of some 35 KB, which
# a batch of 100 can meet twice over: there, room for that.
REAL_SLACK = (96 if sys.version_info < (3, 7) else 24) * 1024

# A key import takes milliseconds (three times as long on 3.6 to 3.8, ten
# under emulation), so batches of 100: a leaked key object still shows as
# hundreds of kilobytes a batch, and the module's own paths are held to 10,000
# rounds by the stubbed scenarios.
REAL_ROUNDS = 100


# Under AddressSanitizer freed memory sits in quarantine, so the resident size
# says nothing there; traced memory and reference counts still do.
RSS_LIMIT = float("inf") if UNDER_ASAN else 2 * 1024 * 1024


def leaky(names, iterations, *flags, env=(), slack=4096):
    """The reports of the scenarios whose memory or reference counts moved."""
    full_env = dict(os.environ, **dict(env))
    proc = subprocess.run([sys.executable, *flags, os.path.join(HERE, "leakcheck.py"),
                           str(iterations)] + names, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, cwd=HERE,
                          env=full_env)
    assert proc.returncode == 0, proc.stderr
    reports = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r["scenario"] for r in reports] == names
    return [r for r in reports
            if r["refcount_changes"] or r["traced_growth"] > traced_limit(r["iterations"], slack)
            or r["rss_growth"] > RSS_LIMIT]


def runs(kind, optimized=False):
    """pytest params: one run per environment the scenarios of `kind` need."""
    return [pytest.param(env, names, id=",".join("=".join(e) for e in env) or "default")
            for env, names in leakcheck.named(kind, optimized).items()]


def test_the_checker_catches_leaks():
    (env, controls), = leakcheck.named("control").items()
    reports = leaky(controls + ["pri ok"], 10000, env=env)
    by_name = {r["scenario"]: r for r in reports}
    assert set(by_name) == set(controls)
    assert by_name["control keeps memory"]["traced_growth"] > traced_limit(10000)
    assert by_name["control keeps a reference"]["refcount_changes"]


@pytest.mark.parametrize("env, names", runs("stub"))
def test_stubbed_paths(env, names):
    bad = leaky(names, 10000, env=env)
    assert not bad, json.dumps(bad, indent=1)


@pytest.mark.parametrize("env, names", runs("stub", optimized=True))
def test_stubbed_paths_without_assertions(env, names):
    bad = leaky(names, 10000, "-O", env=env)
    assert not bad, json.dumps(bad, indent=1)


@pytest.mark.parametrize("env, names", runs("real"))
def test_real_keys(env, names):
    # Key import dominates (milliseconds a call), so fewer rounds.
    bad = leaky(names, REAL_ROUNDS, env=env, slack=REAL_SLACK)
    assert not bad, json.dumps(bad, indent=1)
