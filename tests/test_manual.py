"""The man page and the shell completion scripts, made from the parser at
build time: what they hold is read from the parser here, the page is
rendered by man, and the scripts are loaded into real shells."""
import os
import pkgutil
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import corvenic
from cli_helpers import ok
from corvenic._errors import Failure
from corvenic.cli import manual, statuses
from corvenic.cli.commands import completion
from corvenic.cli.parser import EXAMPLES, build_parser

HERE = os.path.dirname(os.path.abspath(__file__))
PARSER = build_parser()
COMMANDS = manual.commands(PARSER)
MAN = shutil.which("man")
ZSH = shutil.which("zsh")


def tool_env(**values):
    """The environment for man, bash and zsh: without a sanitizer runtime
    that the suite may run under (it finds faults of troff's own)."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.update(values)
    return env


def _man_db():
    if MAN is None:
        return False
    out = subprocess.run([MAN, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=tool_env())
    return out.stdout.decode(errors="replace").startswith("man ")


needs_man = pytest.mark.skipif(not _man_db(), reason="no man-db here")


def flat(text):
    """On one line, without the colours argparse may give (FORCE_COLOR)."""
    return " ".join(re.sub(r"\x1b\[[0-9;]*m", "", text).split())


@pytest.fixture(scope="module")
def page_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("man") / manual.MAN_PAGE
    path.write_text(manual.man_page(), encoding="utf-8")
    return str(path)


@pytest.fixture(scope="module")
def rendered(page_file):
    """The page as man shows it, in plain ASCII: {heading: its text}, where
    a command's heading is "corvenic COMMAND" under COMMANDS and "COMMAND"
    under EXIT STATUS."""
    if not _man_db():
        pytest.skip("no man-db here")
    env = tool_env(LC_ALL="C", MANWIDTH="100", MAN_KEEP_FORMATTING="")
    out = subprocess.run([MAN, "-l", page_file], stdout=subprocess.PIPE, env=env,
                         check=True).stdout.decode("ascii")
    out = re.sub(r".\x08", "", out)  # overstrikes, should man leave any
    sections = {}
    section = subsection = None
    for line in out.splitlines():
        if re.match(r"^\S", line):
            section, subsection = line.strip(), None
            key = section
        elif re.match(r"^ {3}\S", line):
            subsection = line.strip()
            key = (section, subsection)
        else:
            key = (section, subsection) if subsection else section
        sections.setdefault(key, []).append(line)
    return {key: flat("\n".join(lines)) for key, lines in sections.items()}


class TestPage:
    def test_every_command_and_option_with_its_help(self, rendered):
        """Under COMMANDS, one part for each command of the parser, holding
        each of its options and arguments with the help that --help gives."""
        assert [key[1] for key in rendered if key[0] == "COMMANDS"] == \
            ["corvenic " + cmd.name for cmd in COMMANDS]
        for cmd in COMMANDS:
            text = rendered["COMMANDS", "corvenic " + cmd.name]
            assert flat(cmd.parser.description or "") in text, cmd.name
            for action in manual.options(cmd.parser) + manual.positionals(cmd.parser):
                for name in action.option_strings or [manual.metavar(action)]:
                    assert re.search(r"(^| ){}[ ,]".format(re.escape(name)), text), \
                        (cmd.name, name)
                assert manual.help_text(cmd.parser, action) in text, (cmd.name, action.dest)

    def test_the_top_options(self, rendered):
        for action in manual.options(PARSER):
            for name in action.option_strings:
                assert re.search(r" {}[ ,]".format(re.escape(name)), rendered["OPTIONS"]), name
            assert manual.help_text(PARSER, action) in rendered["OPTIONS"]

    def test_synopsis_is_the_usage(self, rendered):
        """Each form in SYNOPSIS is the command's usage line, as argparse
        writes it (whatever the width)."""
        synopsis = rendered["SYNOPSIS"]
        for name, parser in [("corvenic", PARSER)] + [("corvenic " + cmd.name, cmd.parser)
                                                      for cmd in COMMANDS]:
            usage = flat(parser.format_usage())
            assert usage.startswith("usage: " + name + " "), usage
            assert usage[len("usage: "):] in synopsis, name

    @pytest.mark.parametrize("parser", [PARSER] + [cmd.parser for cmd in COMMANDS],
                             ids=lambda parser: parser.prog)
    def test_usage_as_argparse_words_it(self, parser):
        """What the page's synopsis is made of, without man: the words of
        this interpreter's argparse usage line."""
        words = [word for part in manual.usage_parts(parser) for word, _ in part]
        usage = " ".join(words).replace("[ ", "[").replace(" ]", "]").replace("( ", "(") \
            .replace(" )", ")")
        assert "usage: {} {}".format(parser.prog, usage) == flat(parser.format_usage())

    def test_name_and_description(self, rendered):
        summary = flat(PARSER.description).rstrip(".")
        assert rendered["NAME"] == "NAME corvenic - " + summary[:1].lower() + summary[1:]
        for cmd in COMMANDS:
            assert "{} {}".format(cmd.name, flat(cmd.summary)) in rendered["DESCRIPTION"]

    def test_exit_statuses(self, rendered):
        assert sorted(key[1] for key in rendered if key[0] == "EXIT STATUS") == \
            sorted(statuses.EXIT_STATUSES)
        for command, meanings in statuses.EXIT_STATUSES.items():
            text = rendered["EXIT STATUS", command]
            for status, meaning in meanings:
                assert "{} {}".format(status, flat(meaning)) in text, (command, status)

    def test_examples(self, rendered):
        for example in [PARSER.epilog] + [EXAMPLES[cmd.name] for cmd in COMMANDS]:
            assert example.startswith("example: ")
            assert flat(example[len("example: "):]) in rendered["EXAMPLES"], example

    def test_environment_and_see_also(self, rendered):
        for name, meaning in manual.ENVIRONMENT:
            assert "{} {}".format(name, flat(meaning)) in rendered["ENVIRONMENT"], name
        assert rendered["SEE ALSO"] == "SEE ALSO " + ", ".join(
            "{}({})".format(name, section) for name, section in manual.SEE_ALSO)

    @needs_man
    def test_man_renders_it_without_warnings(self, page_file):
        env = tool_env(MANWIDTH="80", LC_ALL="C.UTF-8")
        proc = subprocess.run([MAN, "--warnings", "-l", page_file], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=env)
        assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()

    def test_text_that_roff_would_read_as_requests(self):
        """A line of text that starts with a dot, and the characters roff
        reads as its own, stay text."""
        assert manual._text(".hidden") == "\\&.hidden"
        assert manual._text("a\\b 'q' `g` --opt -x ssh-keygen \u00e9") == \
            "a\\eb \\(aqq\\(aq \\(gag\\(ga \\fB\\-\\-opt\\fR \\fB\\-x\\fR ssh\\-keygen \\[u00E9]"

    def test_the_variables_are_those_the_code_reads(self):
        """ENVIRONMENT names every variable the package's modules and the
        extension's sources read, and no other."""
        read = set()
        package = os.path.dirname(os.path.abspath(corvenic.__file__))
        for root, _, files in os.walk(package):
            for name in files:
                if name.endswith(".py"):
                    text = open(os.path.join(root, name), encoding="utf-8").read()
                    read.update(re.findall(r"os\.(?:environ\.get|getenv)\(\s*\"(\w+)\"", text))
                    read.update(re.findall(r"os\.environ\[\"(\w+)\"\]", text))
        native = os.path.join(os.path.dirname(HERE), "native")
        if not os.path.isdir(native):
            pytest.skip("no native sources beside the tests")
        for name in os.listdir(native):
            if name.endswith((".cpp", ".hpp")):
                text = open(os.path.join(native, name), encoding="utf-8").read()
                read.update(re.findall(r"getenv\(\"(\w+)\"\)", text))
        assert sorted(read) == sorted(name for name, _ in manual.ENVIRONMENT)

    def test_made_without_the_extension_or_pycryptodome(self):
        """The build imports the parser, where neither the extension module
        nor PyCryptodome may be installed yet."""
        code = textwrap.dedent("""\
            import sys

            class Refuse:
                def find_spec(self, name, path=None, target=None):
                    if name.split(".")[0] == "Crypto" or name == "corvenic.security":
                        raise ImportError("not in a build: " + name)

            sys.meta_path.insert(0, Refuse())
            from corvenic.cli import manual
            manual.man_page()
            print(sorted(manual.completion_scripts()))
            """)
        proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        assert proc.returncode == 0, proc.stderr.decode()
        assert proc.stdout.decode().strip() == str(sorted(
            completion.script_name(shell) for shell in completion.SHELLS))


def _installed_from_a_build():
    """Whether the package was installed (by pip) rather than found in a
    source tree on the path."""
    package = os.path.realpath(os.path.dirname(corvenic.__file__))
    return package.startswith(os.path.realpath(sys.prefix) + os.sep)


class TestInstalled:
    PAGE = os.path.join(sys.prefix, "share", "man", "man1", manual.MAN_PAGE)

    @pytest.fixture(autouse=True)
    def installed(self):
        if not _installed_from_a_build():
            pytest.skip("corvenic is not installed here, but read from a source tree")

    def test_the_page_is_under_the_prefix(self):
        with open(self.PAGE, encoding="utf-8") as f:
            assert f.read() == manual.man_page()

    @needs_man
    def test_man_finds_it_beside_bin(self, tmp_path):
        bin_dir = os.path.join(sys.prefix, "bin")
        env = {k: v for k, v in tool_env().items() if k not in ("MANPATH", "MANOPT")}
        env.update(PATH=bin_dir + os.pathsep + env.get("PATH", ""), HOME=str(tmp_path))
        proc = subprocess.run([MAN, "-w", "corvenic"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
        assert proc.returncode == 0, proc.stderr.decode()
        assert os.path.realpath(proc.stdout.decode().strip()) == os.path.realpath(self.PAGE)

    @pytest.mark.parametrize("shell", completion.SHELLS)
    def test_the_packaged_scripts(self, shell):
        """The package holds each script as the parser makes it, and the
        command prints it as it is."""
        packaged = pkgutil.get_data("corvenic.cli", completion.script_name(shell))
        assert packaged == manual.completion_scripts()[completion.script_name(shell)].encode()
        assert ok("completion", shell).stdout == packaged


def test_a_missing_script_is_an_error(monkeypatch):
    monkeypatch.setattr(completion, "script_name", lambda shell: "completion.none")
    args = PARSER.parse_args(["completion", "zsh"])
    with pytest.raises(Failure, match="^no zsh completion script was installed with corvenic"):
        completion.cmd_completion(args)


# The bash script, loaded into bash --norc, its function driven as bash
# drives it on a Tab: COMP_WORDS and COMP_CWORD set, COMPREPLY read back.

BASH_DRIVER = r"""
cd "$1" || exit 1
source "$2" || exit 1
complete -p corvenic
function=$(complete -p corvenic | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
shift 2
while (( $# )); do
    n=$1; shift
    COMP_WORDS=("${@:1:n}"); shift "$n"
    COMP_CWORD=$(( n - 1 )); COMPREPLY=()
    "$function" corvenic "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    echo "--"
    (( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
done
echo "--"
"""

# Files in the directory where completion runs; "sub" is a directory.
FILES = ["issuer", "issuer.pub", "my notes.txt", "sub"]


def _names(parser, values=None):
    """The option strings of a parser (those that take a value, or not)."""
    return sorted(name for action in manual.options(parser)
                  if values is None or manual.takes_value(action) == values
                  for name in action.option_strings)


def _bash_cases():
    """(words typed, the current one last; what completes it), read from the
    parser. FILES stands for the files whose names start with the word."""
    cases = [(["corvenic", ""], sorted(cmd.name for cmd in COMMANDS)),
             (["corvenic", "-"], _names(PARSER)),
             (["corvenic", "-q", COMMANDS[0].name[:2]],
              sorted(cmd.name for cmd in COMMANDS if cmd.name.startswith(COMMANDS[0].name[:2]))),
             (["corvenic", "nosuchcommand", ""], [])]
    for cmd in COMMANDS:
        cases.append((["corvenic", cmd.name, "-"], _names(cmd.parser)))
        cases.append((["corvenic", cmd.name, "--", "-"], []))  # arguments only
        for action in manual.options(cmd.parser):
            if not manual.takes_value(action):
                continue
            listed = manual.choices(action)
            name = action.option_strings[-1]
            if listed is not None:
                cases.append((["corvenic", cmd.name, name, ""], sorted(listed)))
                cases.append((["corvenic", cmd.name, name, "=", listed[0][:1]],
                              sorted(c for c in listed if c.startswith(listed[0][:1]))))
                cases.append((["corvenic", cmd.name, name + "=" + listed[0][:1]],
                              sorted(name + "=" + c for c in listed
                                     if c.startswith(listed[0][:1]))))
            elif manual.names_a_file(action):
                cases.append((["corvenic", cmd.name, name, "iss"], "FILES"))
            else:
                cases.append((["corvenic", cmd.name, name, ""], []))
        positional = manual.positionals(cmd.parser)
        if positional:
            first = positional[0]
            listed = manual.choices(first)
            expected = sorted(listed) if listed is not None else \
                "FILES" if manual.names_a_file(first) else []
            cases.append((["corvenic", cmd.name, ""], expected))
            if len(positional) == 1 and first.nargs in (None, "?"):
                # Once given, only options are left.
                given = listed[0] if listed is not None else "issuer"
                cases.append((["corvenic", cmd.name, given, ""], _names(cmd.parser)))
    return cases


@pytest.fixture
def play(tmp_path):
    for name in FILES:
        if name == "sub":
            (tmp_path / name).mkdir()
        else:
            (tmp_path / name).write_bytes(b"")
    return tmp_path


def test_bash_completes_commands_options_and_files(play):
    script = play / "sub" / "corvenic.bash"
    script.write_bytes(ok("completion", "bash").stdout)
    cases = _bash_cases()
    args = ["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", str(play), str(script)]
    for words, _ in cases:
        args += [str(len(words))] + words
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          env=tool_env())
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    lines = proc.stdout.decode().split("\n")
    assert lines[0] == "complete -F _corvenic corvenic"
    replies = "\n".join(lines[1:]).split("--\n")[1:-1]
    assert len(replies) == len(cases)
    for (words, expected), reply in zip(cases, replies):
        if expected == "FILES":
            expected = sorted(name for name in FILES if name.startswith(words[-1]))
            assert expected  # the case shows something
        assert sorted(reply.splitlines()) == expected, words


# The zsh script, loaded by compinit from $fpath in an interactive zsh on a
# pseudo-terminal (zpty): a Tab after each line, and the matches that
# completion adds read back.

ZSH_DRIVER = r"""
cd "$1" || exit 1
fdir=$2
shift 2
zmodload zsh/zpty || exit 1
for typed in "$@"; do
    zpty z zsh -f -i
    zpty -w z "PS1= ; fpath=($fdir \$fpath); autoload -Uz compinit; compinit -u -D"
    # Each match that completion adds is also printed, between marks.
    zpty -w z 'compadd () { local -a hits; builtin compadd -O hits "$@";
        print -l -- "<<"${^hits}">>"; builtin compadd "$@" }'
    zpty -w z "bindkey '^I' complete-word"
    zpty -w z 'print -- "==ST""ART=="'
    zpty -w z "$typed"$'\t'
    zpty -w z $'\C-u''print -- "==E""ND=="'
    out= started=
    while zpty -r z line; do
        if [[ -z $started ]]; then
            [[ $line == *==START==* ]] && started=1
            continue
        fi
        [[ $line == *==END==* ]] && break
        out+=$line
    done
    zpty -d z
    print -- "--"
    print -r -- "$out" | grep -o '<<[^>]*>>' | sed 's/^<<//; s/>>$//' | sort -u
done
print -- "--"
"""


@pytest.mark.skipif(ZSH is None, reason="no zsh here")
def test_zsh_completes_commands_options_and_files(play):
    functions = play / "functions"
    functions.mkdir()
    (functions / "_corvenic").write_bytes(ok("completion", "zsh").stdout)
    def first(cmd):
        positional = manual.positionals(cmd.parser)
        return positional[0] if positional else None

    # A command whose argument is a file, and one whose argument is a choice.
    filed = next(cmd for cmd in COMMANDS if first(cmd) and manual.names_a_file(first(cmd)))
    chosen = next(cmd for cmd in COMMANDS if first(cmd) and manual.choices(first(cmd)))
    command, option = [(cmd, action) for cmd in COMMANDS for action in manual.options(cmd.parser)
                       if manual.choices(action)][0]
    cases = [("corvenic ", sorted(cmd.name for cmd in COMMANDS)),
             ("corvenic {} --".format(filed.name),
              sorted(n for n in _names(filed.parser) if n.startswith("--"))),
             ("corvenic {} {} ".format(command.name, option.option_strings[-1]),
              sorted(manual.choices(option))),
             ("corvenic {} {}=".format(command.name, option.option_strings[-1]),
              sorted(manual.choices(option))),
             ("corvenic {} iss".format(filed.name),
              sorted(n for n in FILES if n.startswith("iss"))),
             ("corvenic {} ".format(chosen.name), sorted(manual.choices(first(chosen))))]
    proc = subprocess.run([ZSH, "-f", "-c", ZSH_DRIVER, "zsh", str(play), str(functions)]
                          + [typed for typed, _ in cases],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                          env=tool_env())
    assert proc.returncode == 0, proc.stderr.decode()
    replies = proc.stdout.decode().split("--\n")[1:-1]
    assert len(replies) == len(cases), proc.stdout.decode()
    for (typed, expected), reply in zip(cases, replies):
        assert sorted(reply.splitlines()) == expected, typed


@pytest.mark.skipif(ZSH is None, reason="no zsh here")
def test_zsh_takes_it_by_eval(tmp_path):
    """eval "$(corvenic completion zsh)" after compinit registers the
    function for corvenic."""
    script = tmp_path / "corvenic.zsh"
    script.write_bytes(ok("completion", "zsh").stdout)
    code = ('autoload -Uz compinit && compinit -u -D && eval "$(<{})" && '
            'print -r -- $_comps[corvenic]'.format(script))
    proc = subprocess.run([ZSH, "-f", "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, cwd=str(tmp_path), env=tool_env())
    assert proc.returncode == 0 and proc.stderr == b"", proc.stderr.decode()
    assert proc.stdout.decode().strip() == "_corvenic"
