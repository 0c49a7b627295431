"""The checker of the manual's examples (docs/check_examples.py, which the docs
lane runs over the README and the manual) fails an example that does not
print what it shows, or that fails, and reads both kinds of page."""
import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKER = os.path.join(ROOT, "docs", "check_examples.py")


@pytest.fixture(scope="module")
def checker():
    if not os.path.exists(CHECKER):
        pytest.skip("no docs beside the tests")
    spec = importlib.util.spec_from_file_location("check_examples", CHECKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def markdown(console):
    return "text\n\n```console\n" + console + "\n```\n"


def rst(console):
    return "Title\n=====\n\n.. code-block:: console\n\n" + "".join(
        "   " + line + "\n" if line else "\n" for line in console.split("\n")) + "\nAfter.\n"


CASES = [
    # (console block, passes)
    ("$ echo hello\nhello", True),
    ("$ echo hello\nhullo", False),
    ("$ echo 'SHA256:abc no comment'\nSHA256:... no comment", True),
    ("$ printf 'a\\nb\\nc\\n'\na\n...\nc", True),
    ("$ printf 'a\\nb\\n'\na", False),  # output left out is a failure
    ("$ false", False),  # so is a status other than 0
    ("$ false; echo \"status $?\"\nstatus 1", True),
    ("$ echo one \\\n    two\none two", True),  # a line continued by a backslash
    ("$ cat > f <<'EOF'\n> x\n>\n> y\n> EOF\n$ cat f\nx\n\ny", True),  # lines the shell prompts for
    ("$ echo made > f\n$ cat f\nmade", True),  # commands share a directory
]


@pytest.mark.parametrize("page", [markdown, rst])
@pytest.mark.parametrize("console,passes", CASES)
def test_console_examples(checker, tmp_path, page, console, passes):
    suffix = ".md" if page is markdown else ".rst"
    path = tmp_path / ("page" + suffix)
    path.write_text(page(console))
    ran, failures = checker.check([str(path)])
    assert ran >= 1
    assert (failures == []) is passes, failures


@pytest.mark.parametrize("source,passes", [
    ("x = 1 + 1\nassert x == 2", True),
    ("assert 1 + 1 == 3", False),
    ("import os\nopen('made', 'w').close()\nassert os.path.exists('made')", True),
])
def test_python_examples_of_markdown(checker, tmp_path, source, passes):
    path = tmp_path / "page.md"
    path.write_text("```python\n" + source + "\n```\n")
    here = os.getcwd()
    ran, failures = checker.check([str(path)])
    assert ran == 1 and (failures == []) is passes, failures
    assert os.getcwd() == here and not (tmp_path / "made").exists()


def test_a_missing_peer_skips_its_block(checker, tmp_path, monkeypatch):
    monkeypatch.setattr(checker, "PEERS", ("no-such-peer-program",))
    path = tmp_path / "page.md"
    path.write_text(markdown("$ no-such-peer-program --version\n1.0"))
    assert checker.check([str(path)]) == (0, [])
