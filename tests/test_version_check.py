"""The import-time version comparison, compiled from the module's own header."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CXX = shutil.which("g++") or shutil.which("c++")

CASES = [
    # (runtime version string, built major, built minor, expected, runtime shown)
    ("3.6.15 (default, May  9 2026, 07:30:54) \n[GCC 12.2.0]", 3, 6, "match", "3.6"),
    ("3.11.7 (main, Jan  1 2026)", 3, 11, "match", "3.11"),
    ("3.12.1 (main)", 3, 11, "mismatch", "3.12"),  # "3.1" on both sides before
    ("3.11.7", 3, 12, "mismatch", "3.11"),
    ("3.1.4", 3, 13, "mismatch", "3.1"),
    ("3.13.0rc1+ (heads/3.13)", 3, 13, "match", "3.13"),
    ("4.6.0", 3, 6, "mismatch", "4.6"),
    ("3.6", 3, 6, "match", "3.6"),
    ("3.60.0", 3, 6, "mismatch", "3.60"),
    ("3", 3, 6, "mismatch", "3"),
    ("weird", 3, 6, "mismatch", "weird"),
    ("3.x", 3, 6, "mismatch", "3.x"),
]


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    if CXX is None:
        pytest.skip("no C++ compiler")
    exe = str(tmp_path_factory.mktemp("version") / "version_check")
    subprocess.check_call([CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror",
                           "-I", os.path.join(ROOT, "native"),
                           os.path.join(ROOT, "tests", "native", "version_check.cpp"),
                           "-o", exe])
    return exe


def test_comparison(checker):
    lines = "".join("{}|{}|{}\n".format(v.replace("\n", " "), a, b)
                    for v, a, b, _, _ in CASES)
    out = subprocess.run([checker], input=lines, stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout.splitlines()
    assert out == ["{}|{}".format(expected, shown) for _, _, _, expected, shown in CASES]
