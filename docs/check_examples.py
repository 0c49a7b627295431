"""Runs the examples of the README and the manual, and checks their output.

    python docs/check_examples.py README.md docs/*.rst

Shell examples are console blocks (```console in Markdown, ``.. code-block::
console`` in reStructuredText): a line that starts with ``$ `` is a command
(continued by a line that ends in a backslash, or by lines that start with
``> ``, as a shell prompts for them), and the lines after it, up to the next
command, are what it prints on standard output and standard error together.
In what it prints, ``...`` stands for anything (a fingerprint, a text, a
path). Every command must exit with status 0: an example that shows a failure
shows its status with ``; echo "status $?"``. The console blocks of one file
run in order, in one scratch directory of their own, with the ``corvenic`` of
this interpreter first on the PATH.

Python examples of the README (```python blocks) run in order in one
namespace, in another scratch directory; those of the manual are doctests,
which ``sphinx-build -b doctest`` runs.

A block whose commands call a peer that is not installed (openssl, node,
java, ssh-keygen) is skipped, and said so. Exit status 1 if any example
failed.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List, NamedTuple, Tuple

PEERS = ("openssl", "node", "java", "ssh-keygen")


class Command(NamedTuple):
    line: int  # where it is written, for messages
    text: str
    expected: str


class Block(NamedTuple):
    line: int
    kind: str  # "console" or "python"
    lines: List[str]


def markdown_blocks(text: str) -> List[Block]:
    blocks: List[Block] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        match = re.match(r"^```(\w+)\s*$", lines[i])
        if match:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and lines[i].rstrip() != "```":
                body.append(lines[i])
                i += 1
            if match.group(1) in ("console", "python"):
                blocks.append(Block(start, match.group(1), body))
        i += 1
    return blocks


def rst_blocks(text: str) -> List[Block]:
    blocks: List[Block] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if re.match(r"^\s*\.\. code-block:: console\s*$", lines[i]):
            indent = len(lines[i]) - len(lines[i].lstrip())
            i += 1
            while i < len(lines) and (not lines[i].strip() or lines[i].lstrip().startswith(":")):
                i += 1  # the blank line, and any options of the directive
            start, body = i + 1, []
            while i < len(lines) and (not lines[i].strip()
                                      or len(lines[i]) - len(lines[i].lstrip()) > indent):
                body.append(lines[i])
                i += 1
            body = dedent(body)
            while body and not body[-1].strip():
                body.pop()
            blocks.append(Block(start, "console", body))
            continue
        i += 1
    return blocks


def dedent(lines: List[str]) -> List[str]:
    widths = [len(x) - len(x.lstrip()) for x in lines if x.strip()]
    cut = min(widths) if widths else 0
    return [x[cut:] for x in lines]


def commands(block: Block) -> List[Command]:
    found: List[Command] = []
    text: List[str] = []
    out: List[str] = []
    start = 0

    def close() -> None:
        if text:
            found.append(Command(start, "\n".join(text), "\n".join(out)))

    continued = False
    for n, line in enumerate(block.lines, block.line):
        if continued or (text and not out and (line.startswith("> ") or line == ">")):
            text.append(line if continued else line[2:])
        elif line.startswith("$ "):
            close()
            start, text, out = n, [line[2:]], []
        elif text:
            out.append(line)
        else:
            raise ValueError("line {}: output before any command".format(n))
        continued = bool(text) and not out and line.endswith("\\")
    close()
    return found


def matches(expected: str, got: str) -> bool:
    """Whether `got` is `expected`, where ``...`` stands for anything."""
    pattern = ".*?".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, got, re.DOTALL) is not None


def environment(scratch: str) -> Dict[str, str]:
    env = dict(os.environ)
    bin_dir = os.path.dirname(os.path.abspath(sys.executable))
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env["TMPDIR"] = scratch
    env.pop("CORVENIC_KEY_CACHE", None)
    return env


def run_console(name: str, blocks: List[Block], failures: List[str]) -> int:
    ran = 0
    scratch = tempfile.mkdtemp(prefix="corvenic-examples-")
    work = os.path.join(scratch, "work")
    os.mkdir(work)
    env = environment(scratch)
    try:
        for block in blocks:
            cmds = commands(block)
            words = set(re.findall(r"[\w-]+", " ".join(c.text for c in cmds)))
            missing = [peer for peer in PEERS if peer in words and shutil.which(peer) is None]
            if missing:
                print("{}:{}: skipped, {} not installed".format(
                    name, block.line, ", ".join(missing)))
                continue
            for cmd in cmds:
                proc = subprocess.run(["bash", "-c", cmd.text], cwd=work, env=env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=300)
                got = proc.stdout.decode("utf-8", "replace").rstrip("\n")
                ran += 1
                if proc.returncode != 0 or not matches(cmd.expected.rstrip("\n"), got):
                    failures.append("{}:{}: $ {}\n  status {}\n  expected:\n{}\n  got:\n{}".format(
                        name, cmd.line, cmd.text, proc.returncode,
                        indent(cmd.expected), indent(got)))
                    return ran  # what follows builds on it
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return ran


def indent(text: str) -> str:
    return "\n".join("    " + line for line in text.splitlines())


def run_python(name: str, blocks: List[Block], failures: List[str]) -> int:
    scratch = tempfile.mkdtemp(prefix="corvenic-examples-")
    here = os.getcwd()
    namespace = {"__name__": "__example__"}
    try:
        os.chdir(scratch)
        for block in blocks:
            try:
                exec(compile("\n".join(block.lines), "{}:{}".format(name, block.line),
                             "exec"), namespace)
            except Exception as e:  # the failing example, named with its error
                failures.append("{}:{}: the Python example fails: {!r}".format(
                    name, block.line, e))
                return 1
    finally:
        os.chdir(here)
        shutil.rmtree(scratch, ignore_errors=True)
    return len(blocks)


def check(paths: List[str]) -> Tuple[int, List[str]]:
    failures: List[str] = []
    ran = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        blocks = markdown_blocks(text) if path.endswith(".md") else rst_blocks(text)
        name = os.path.relpath(path)
        ran += run_console(name, [b for b in blocks if b.kind == "console"], failures)
        ran += run_python(name, [b for b in blocks if b.kind == "python"], failures)
    return ran, failures


def main(argv: List[str]) -> int:
    if not argv:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    ran, failures = check(argv)
    for failure in failures:
        print(failure)
    print("{} examples run, {} failed".format(ran, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
