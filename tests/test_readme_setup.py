"""The README's two set-up commands are the ones CI runs: .ci/readme-commands
takes them from the README, changed only as the README tells a user to
change them, and the CI lanes run what it gives rather than a copy."""
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
SCRIPT = os.path.join(ROOT, ".ci", "readme-commands")
LANE = os.path.join(ROOT, ".ci", "lane")

VENV = "python3 -m venv .venv"
# What the README tells a user on Python 3.6 to put after VENV.
OLD_PIP = " && .venv/bin/pip install --upgrade 'pip<22'"


def readme_block(name):
    """The sh block after the README's <!-- setup: NAME --> line."""
    text = open(README, encoding="utf-8").read()
    match = re.search(r"^<!-- setup: {} -->\n```sh\n(.*?)\n```$".format(name), text,
                      re.MULTILINE | re.DOTALL)
    assert match, "the README has no set-up command " + name
    return match.group(1)


def ci_command(name, *options, readme_dir=ROOT):
    proc = subprocess.run(["bash", SCRIPT, name] + list(options), cwd=readme_dir,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.decode("utf-8").rstrip("\n"), proc


@pytest.fixture(autouse=True)
def _needs_ci_scripts():
    if not (os.path.exists(SCRIPT) and os.path.exists(README)):
        pytest.skip("no README and CI scripts beside the tests")


@pytest.mark.parametrize("name,options,changed", [
    ("main", [], lambda c: c),
    ("tests", [], lambda c: c),
    ("main", ["--old-pip"], lambda c: c.replace(VENV, VENV + OLD_PIP)),
    ("tests", ["--old-pip"], lambda c: c.replace(VENV, VENV + OLD_PIP)),
    ("main", ["--python", "python3.15"],
     lambda c: c.replace(VENV, "python3.15 -m venv .venv")),
    ("tests", ["--python", "python3.14", "--collect"],
     lambda c: c.replace(VENV, "python3.14 -m venv .venv") + " --collect-only -q | tail -n 1"),
])
def test_ci_runs_the_readmes_commands(name, options, changed):
    readme = readme_block(name)
    assert VENV in readme
    assert ci_command(name, *options)[0] == changed(readme)


def test_the_main_job_alone_for_an_install_made_otherwise():
    """What the wheel lanes run with the command of a wheel's install."""
    kept = [line for line in readme_block("main").split("\n")
            if line.strip() not in (VENV, ".venv/bin/pip install .")]
    expected = "\n".join(kept).replace(".venv/bin/", "'/wheel venv/bin'/")
    assert ci_command("main", "--installed", "/wheel venv/bin")[0] == expected
    assert "pip" not in expected and "corvenic keygen" in expected


def test_the_commands_do_what_the_readme_says():
    main, tests = readme_block("main"), readme_block("tests")
    for step in (".venv/bin/pip install .", "corvenic keygen", "corvenic encrypt",
                 "corvenic decrypt", "rm -rf"):
        assert step in main, step
    assert "'.[test]'" in tests and tests.endswith(".venv/bin/pytest")
    # Several short lines a reader can follow, not one long one.
    assert len(main.splitlines()) > 3 and max(len(line) for line in main.splitlines()) <= 80


@pytest.mark.parametrize("readme,said", [
    ("# nothing to set up\n", b"no set-up command main"),
    ("<!-- setup: main -->\n\nno block\n", b"no sh block after <!-- setup: main -->"),
    ("<!-- setup: main -->\n```sh\npip install .\n```\n", b"makes no venv"),
])
def test_a_readme_without_it_fails(tmp_path, readme, said):
    (tmp_path / "README.md").write_text(readme)
    proc = subprocess.run(["bash", SCRIPT, "main"], cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.returncode != 0 and proc.stdout == b""
    assert said in proc.stderr, proc.stderr


@pytest.mark.parametrize("script,function,calls", [
    (LANE, "readme_commands", ["bash .ci/readme-commands main", "bash .ci/readme-commands tests"]),
    (os.path.join(ROOT, ".ci", "wheels"), "main_job",
     ["bash .ci/readme-commands main --installed"]),
])
def test_the_lanes_run_no_copy_of_their_own(script, function, calls):
    """What the lanes run of the README comes from .ci/readme-commands: the
    functions name none of the commands' steps themselves."""
    text = open(script, encoding="utf-8").read()
    body = re.search(r"^{}\(\) \{{\n(.*?)^\}}".format(function), text, re.MULTILINE | re.DOTALL)
    assert body, function
    body = body.group(1)
    for call in calls:
        assert call in body, call
    for step in ("keygen", "encrypt", "decrypt", "pip install", "pytest"):
        assert step not in body, step
