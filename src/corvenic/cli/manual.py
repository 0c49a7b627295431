"""What the package build makes from the parser: the man page corvenic.1
and the shell completion scripts (setup.py writes them; the completion
command prints the installed script). Everything here is read from
build_parser(), EXIT_STATUSES and EXAMPLES, so the page and the scripts say
what --help says.

Run as a script, it writes them into a directory:
python -m corvenic.cli.manual DIRECTORY."""
import argparse
import os
import re
import sys
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .. import __version__
from .commands.completion import SHELLS, script_name
from .parser import EXAMPLES, _file_name, build_parser
from .statuses import EXIT_STATUSES, PROG

MAN_PAGE = PROG + ".1"
# What the command and its extension module read from the environment.
ENVIRONMENT = (
    ("CORVENIC_KEY_CACHE",
     "0, false, no or off (in any case): the extension module keeps no imported key "
     "between its calls, so that each call imports its key again. Read once, when the "
     "module is first imported."),
    ("TMPDIR",
     "where the output of a batch (--lines) waits until every line has passed, when it "
     "cannot wait beside its output file (standard output, a file written in place); "
     "/tmp when unset."),
)
SEE_ALSO = (("ssh-keygen", 1), ("openssl", 1))


# The parser, as the page and the scripts read it.

class Command:
    def __init__(self, name: str, summary: str, parser: argparse.ArgumentParser) -> None:
        self.name = name
        self.summary = summary
        self.parser = parser


def _subparsers(
        parser: argparse.ArgumentParser) -> "argparse._SubParsersAction[argparse.ArgumentParser]":
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return action
    raise ValueError("the parser has no commands")


def commands(parser: argparse.ArgumentParser) -> List[Command]:
    sub = _subparsers(parser)
    summaries = {action.dest: action.help or "" for action in sub._choices_actions}
    return [Command(name, summaries[name], p) for name, p in sub.choices.items()]


def options(parser: argparse.ArgumentParser) -> List[argparse.Action]:
    return [action for action in parser._actions if action.option_strings]


def positionals(parser: argparse.ArgumentParser) -> List[argparse.Action]:
    return [action for action in parser._actions if not action.option_strings
            and not isinstance(action, argparse._SubParsersAction)]


def takes_value(action: argparse.Action) -> bool:
    return action.nargs != 0


def metavar(action: argparse.Action) -> str:
    if isinstance(action.metavar, str):
        return action.metavar
    if action.choices is not None:
        return "{" + ",".join(str(choice) for choice in action.choices) + "}"
    return action.dest.upper() if action.option_strings else action.dest


def choices(action: argparse.Action) -> Optional[List[str]]:
    if action.choices is None or isinstance(action, argparse._SubParsersAction):
        return None
    return [str(choice) for choice in action.choices]


def names_a_file(action: argparse.Action) -> bool:
    return action.type is _file_name


def help_text(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    """The help of `action` as --help shows it, %(default)s and the like
    filled in, on one line."""
    formatter = parser._get_formatter()
    # Plain text, whatever FORCE_COLOR says (argparse colours help from 3.14).
    set_color = getattr(formatter, "_set_color", None)
    if set_color is not None:
        set_color(False)
    return " ".join(formatter._expand_help(action).split())


def usage_parts(parser: argparse.ArgumentParser) -> List[List[Tuple[str, bool]]]:
    """The usage line after the program's name, as argparse writes it: one
    list for each bracketed part, of (word, is an option string)."""
    grouped: Dict[int, argparse._MutuallyExclusiveGroup] = {}
    for exclusive in parser._mutually_exclusive_groups:
        for action in exclusive._group_actions:
            grouped[id(action)] = exclusive
    parts: List[List[Tuple[str, bool]]] = []
    done = set()

    def one(action: argparse.Action) -> List[Tuple[str, bool]]:
        words = [(action.option_strings[0], True)]
        if takes_value(action):
            words.append((metavar(action), False))
        return words

    for action in options(parser):
        group = grouped.get(id(action))
        if group is None:
            words = one(action)
            parts.append(words if action.required else [("[", False)] + words + [("]", False)])
            continue
        if id(group) in done:
            continue
        done.add(id(group))
        words = [("(" if group.required else "[", False)]
        for i, member in enumerate(group._group_actions):
            words += ([("|", False)] if i else []) + one(member)
        parts.append(words + [(")" if group.required else "]", False)])
    for action in positionals(parser):
        word = (metavar(action), False)
        if action.nargs == "?":
            parts.append([("[", False), word, ("]", False)])
        elif action.nargs in ("*", "+"):
            parts.append([word, ("...", False)] if action.nargs == "+"
                         else [("[", False), word, ("...", False), ("]", False)])
        else:
            parts.append([word])
    sub = [action for action in parser._actions
           if isinstance(action, argparse._SubParsersAction)]
    if sub:
        parts.append([(metavar(sub[0]), False), ("...", False)])
    return parts


def example_lines(example: str, width: int = 72) -> List[str]:
    """The command line of an example, a long one broken after its pipes
    (where the shell reads on)."""
    prefix = "example: "
    line = example[len(prefix):] if example.startswith(prefix) else example
    stages = line.split(" | ")
    if len(line) <= width or len(stages) == 1 or "'" in line or "\"" in line:
        return [line]
    return [stages[0] + " |"] + ["    " + stage + " |" for stage in stages[1:-1]] + \
        ["    " + stages[-1]]


# The man page.

_OPTION_WORD = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def _escaped(text: str) -> str:
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ch == "-":
            out.append("\\-")
        elif ch == "'":
            out.append("\\(aq")
        elif ch == "`":
            out.append("\\(ga")
        elif ord(ch) > 126:
            out.append("\\[u{:04X}]".format(ord(ch)))
        else:
            out.append(ch)
    return "".join(out)


def _text(text: str) -> str:
    """A line of filled text: option names in bold."""
    pieces = _OPTION_WORD.split(" ".join(text.split()))
    line = "".join("\\fB{}\\fR".format(_escaped(piece)) if i % 2 else _escaped(piece)
                   for i, piece in enumerate(pieces))
    return "\\&" + line if line.startswith(".") else line


def _macro_argument(text: str) -> str:
    return '"' + _escaped(text).replace('"', "\\(dq") + '"'


_PUNCTUATION = ("[", "]", "(", ")", "|", "...")


def _synopsis(name: str, parser: argparse.ArgumentParser) -> List[str]:
    lines = [".SY " + _macro_argument(name)]
    for part in usage_parts(parser):
        words = []
        for word, is_option in part:
            if is_option:
                words.append("\\fB{}\\fR".format(_escaped(word)))
            elif word in _PUNCTUATION:
                words.append(_escaped(word))
            else:
                words.append("\\fI{}\\fR".format(_escaped(word)))
        # A part stays on one line: no break inside the brackets.
        lines.append("\\~".join(words).replace("[\\~", "[").replace("\\~]", "]"))
    return lines + [".YS"]


def _option_items(parser: argparse.ArgumentParser) -> List[str]:
    lines = []
    for action in options(parser) + positionals(parser):
        if action.option_strings:
            names = ", ".join("\\fB{}\\fR".format(_escaped(name))
                              for name in action.option_strings)
            if takes_value(action):
                names += " \\fI{}\\fR".format(_escaped(metavar(action)))
        else:
            names = "\\fI{}\\fR".format(_escaped(metavar(action)))
        lines += [".TP", names, _text(help_text(parser, action))]
    return lines


def man_page(parser: Optional[argparse.ArgumentParser] = None) -> str:
    parser = parser or build_parser()
    cmds = commands(parser)
    description = parser.description or ""
    summary = description.rstrip(".")
    lines = [
        '.\\" Made from the command\'s parser when the package was built.',
        ".TH {} 1 {} {} {}".format(PROG.upper(), _macro_argument(""),
                                   _macro_argument("{} {}".format(PROG, __version__)),
                                   _macro_argument("User Commands")),
        ".SH NAME",
        "{} \\- {}".format(PROG, _text(summary[:1].lower() + summary[1:])),
        ".SH SYNOPSIS",
    ]
    lines += _synopsis(PROG, parser)
    for cmd in cmds:
        lines += _synopsis("{} {}".format(PROG, cmd.name), cmd.parser)
    lines += [".SH DESCRIPTION", _text(description), ".PP",
              "Its commands:", ".RS"]
    for cmd in cmds:
        lines += [".TP 12", "\\fB{}\\fR".format(_escaped(cmd.name)), _text(cmd.summary)]
    lines += [".RE", ".PP", _text("{} COMMAND -h tells the options of COMMAND.".format(PROG)),
              ".SH OPTIONS"]
    lines += _option_items(parser)
    lines += [".SH COMMANDS"]
    for cmd in cmds:
        lines += [".SS " + _macro_argument("{} {}".format(PROG, cmd.name)),
                  _text(cmd.parser.description or cmd.summary)]
        lines += _option_items(cmd.parser)
    lines += [".SH EXIT STATUS"]
    for cmd in cmds:
        lines += [".SS " + _macro_argument(cmd.name)]
        for status, meaning in EXIT_STATUSES[cmd.name]:
            lines += [".TP", "\\fB{}\\fR".format(status), _text(meaning)]
    lines += [".SH ENVIRONMENT"]
    for name, meaning in ENVIRONMENT:
        lines += [".TP", "\\fB{}\\fR".format(_escaped(name)), _text(meaning)]
    lines += [".SH EXAMPLES"]
    examples = [(None, parser.epilog or "")] + [(cmd.name, EXAMPLES[cmd.name]) for cmd in cmds]
    for _, example in examples:
        lines += [".PP", ".EX"] + ["\\&" + _escaped(line) for line in example_lines(example)]
        lines += [".EE"]
    lines += [".SH SEE ALSO"]
    lines += [".BR {} ({}){}".format(_escaped(name), section,
                                     "," if i < len(SEE_ALSO) - 1 else "")
              for i, (name, section) in enumerate(SEE_ALSO)]
    # Each heading sets hyphenation and adjusting anew: a word broken at the
    # end of a line, or spaces stretched, would not read as --help reads.
    lines = [added for line in lines
             for added in ([line, ".nh", ".ad l"] if line.startswith(".SH ") else [line])]
    return "\n".join(lines) + "\n"


# The completion scripts.

_SHELL_WORD = re.compile(r"^[A-Za-z0-9_.+-]+$")


def _plain(word: str) -> str:
    """A word that goes into a script unquoted: option names and choices."""
    if not _SHELL_WORD.match(word):
        raise ValueError("{!r} would need quoting in a completion script".format(word))
    return word


def _what_completes(action: argparse.Action) -> Tuple[str, List[str]]:
    """("files", []), ("choices", [...]) or ("", []) for a value to type."""
    listed = choices(action)
    if listed is not None:
        return "choices", [_plain(choice) for choice in listed]
    if names_a_file(action):
        return "files", []
    return "", []


def _bash_value_cases(cmd: str, parser: argparse.ArgumentParser) -> List[str]:
    """Case patterns "CMD OPTION" (or "CMD #N" for the Nth positional) and
    what completes each."""
    cases = []
    keys = [(name, action) for action in options(parser) if takes_value(action)
            for name in action.option_strings]
    keys += [("#{}".format(i + 1), action) for i, action in enumerate(positionals(parser))]
    for key, action in keys:
        kind, listed = _what_completes(action)
        if kind == "files":
            cases.append("        '{} {}') _corvenic_files \"$cur\" ;;".format(cmd, key))
        elif kind == "choices":
            cases.append("        '{} {}') _corvenic_words '{}' \"$cur\" ;;".format(
                cmd, key, " ".join(listed)))
    return cases


def _bash_lists(cmd: str, parser: argparse.ArgumentParser) -> List[str]:
    names = [_plain(name) for action in options(parser) for name in action.option_strings]
    valued = [_plain(name) for action in options(parser) if takes_value(action)
              for name in action.option_strings]
    positional = positionals(parser)
    repeated = bool(positional) and positional[-1].nargs in ("*", "+")
    return ["options='{}'".format(" ".join(names)),
            "valued=' {} '".format(" ".join(valued)),
            "slots={} repeated={}".format(len(positional), 1 if repeated else "")]


def bash_script(parser: Optional[argparse.ArgumentParser] = None) -> str:
    parser = parser or build_parser()
    cmds = commands(parser)
    for cmd in cmds:
        _plain(cmd.name)
    top = ["    " + line for line in _bash_lists("", parser)]
    per_command = []
    for cmd in cmds:
        per_command += ["        {})".format(cmd.name)]
        per_command += ["            " + line for line in _bash_lists(cmd.name, cmd.parser)]
        per_command += ["            ;;"]
    value_cases = []
    for cmd in cmds:
        value_cases += _bash_value_cases(cmd.name, cmd.parser)
    return _BASH.format(
        prog=PROG, version=__version__, top="\n".join(top),
        commands=" ".join(cmd.name for cmd in cmds), per_command="\n".join(per_command),
        value_cases="\n".join(value_cases))


_BASH = """\
# bash completion for {prog} {version}, made from its parser.
# Load it with: eval "$({prog} completion bash)"
# or save it as ~/.local/share/bash-completion/completions/{prog}

_corvenic_files() {{
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}}

_corvenic_words() {{
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2")
}}

# What completes the value of option $2 of command $1, or its positional
# argument number N when $2 is #N.
_corvenic_value() {{
    local cur=$3
    case "$1 $2" in
{value_cases}
    esac
}}

_corvenic() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} command= options valued slots repeated
{top}
    local i word wanting= given=0 ended=
    # The words before the current one: the command's name, the options
    # (with the value of those that take one) and the positional arguments.
    for (( i = 1; i < COMP_CWORD; i++ )); do
        word=${{COMP_WORDS[i]}}
        if [[ -n $wanting ]]; then
            # --option=value: bash splits the word at = (COMP_WORDBREAKS).
            [[ $word == "=" ]] || wanting=
            continue
        fi
        if [[ -z $ended && $word == -?* ]]; then
            if [[ $word == -- ]]; then
                ended=1
            elif [[ $word != *=* && $valued == *" $word "* ]]; then
                wanting=$word
            fi
            continue
        fi
        if [[ -z $command ]]; then
            command=$word
            case $command in
{per_command}
                *) return 0 ;;
            esac
            continue
        fi
        (( given++ ))
    done
    COMPREPLY=()
    if [[ -n $wanting ]]; then
        [[ $cur == "=" ]] && cur=
        _corvenic_value "$command" "$wanting" "$cur"
        return 0
    fi
    if [[ -z $ended && $cur == --*=* && $valued == *" ${{cur%%=*}} "* ]]; then
        # --option=value in one word (no = in COMP_WORDBREAKS).
        local option=${{cur%%=*}}
        _corvenic_value "$command" "$option" "${{cur#*=}}"
        COMPREPLY=("${{COMPREPLY[@]/#/$option=}}")
        return 0
    fi
    if [[ -z $ended && $cur == -* ]]; then
        _corvenic_words "$options" "$cur"
        return 0
    fi
    if [[ -z $command ]]; then
        _corvenic_words "{commands}" "$cur"
        return 0
    fi
    if (( given < slots )); then
        _corvenic_value "$command" "#$(( given + 1 ))" "$cur"
    elif [[ -n $repeated ]]; then
        _corvenic_value "$command" "#$slots" "$cur"
    elif [[ -z $ended ]]; then
        _corvenic_words "$options" "$cur"
    fi
    return 0
}}

complete -F _corvenic {prog}
"""


def _zsh_quoted(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


def _zsh_short(text: str) -> str:
    """A short description for zsh's lists: no parentheses, up to the first
    semicolon."""
    previous = None
    while previous != text:
        previous = text
        text = re.sub(r"\s*\([^()]*\)", "", text)
    return text.split(";", 1)[0].strip()


def _zsh_explanation(text: str) -> str:
    """_zsh_short(), with what _arguments would read as syntax escaped."""
    return re.sub(r"([\[\]:\\])", r"\\\1", _zsh_short(text))


def _zsh_specs(parser: argparse.ArgumentParser) -> List[str]:
    grouped: Dict[int, List[str]] = {}
    for group in parser._mutually_exclusive_groups:
        names = [name for action in group._group_actions for name in action.option_strings]
        for action in group._group_actions:
            grouped[id(action)] = names
    specs = []
    for action in options(parser):
        names = [_plain(name) for name in action.option_strings]
        explanation = _zsh_explanation(help_text(parser, action))
        repeated = "*" if isinstance(action, argparse._AppendAction) else ""
        if isinstance(action, (argparse._HelpAction, argparse._VersionAction)):
            excluded = "- *"  # nothing else after it
        else:
            # Not again once given, unless it may be; nor the others of its group.
            excluded = " ".join(([] if repeated else names)
                                + [name for name in grouped.get(id(action), [])
                                   if name not in names])
        value = ""
        if takes_value(action):
            kind, listed = _what_completes(action)
            what = {"files": "_files", "choices": "({})".format(" ".join(listed))}.get(kind, " ")
            value = ":{}:{}".format(_zsh_explanation(metavar(action)), what)
        for name in names:
            suffix = ("=" if name.startswith("--") else "+") if value else ""
            specs.append(_zsh_quoted("{}{}{}{}[{}]{}".format(
                repeated, "({})".format(excluded) if excluded else "", name, suffix,
                explanation, value)))
    for action in positionals(parser):
        kind, listed = _what_completes(action)
        what = {"files": "_files", "choices": "({})".format(" ".join(listed))}.get(kind, " ")
        optional = action.nargs in ("?", "*")
        position = "*" if action.nargs in ("*", "+") else ""
        specs.append(_zsh_quoted("{}:{}{}:{}".format(
            position, ":" if optional and not position else "",
            _zsh_explanation(metavar(action)), what)))
    return specs


def zsh_script(parser: Optional[argparse.ArgumentParser] = None) -> str:
    parser = parser or build_parser()
    cmds = commands(parser)
    described = ["        " + _zsh_quoted("{}:{}".format(_plain(cmd.name),
                                                      _zsh_short(cmd.summary)))
                 for cmd in cmds]
    per_command = []
    for cmd in cmds:
        per_command += ["        {})".format(cmd.name), "            _arguments -s \\"]
        per_command += ["                {} \\".format(spec) for spec in _zsh_specs(cmd.parser)]
        per_command[-1] = per_command[-1][:-2]
        per_command += ["            ;;"]
    top = ["        {} \\".format(spec) for spec in _zsh_specs(parser)]
    return _ZSH.format(prog=PROG, version=__version__, top="\n".join(top),
                       commands="\n".join(described), per_command="\n".join(per_command))


_ZSH = """\
#compdef {prog}
# zsh completion for {prog} {version}, made from its parser.
# Load it with: eval "$({prog} completion zsh)" (after compinit)
# or save it as _{prog} in a directory of $fpath.

_corvenic_commands() {{
    local -a commands
    commands=(
{commands}
    )
    _describe -t commands '{prog} command' commands
}}

_corvenic() {{
    local curcontext=$curcontext state line
    typeset -A opt_args
    _arguments -C -s \\
{top}
        ':command:_corvenic_commands' \\
        '*::argument:->argument' && return 0
    [[ $state == argument ]] || return 1
    curcontext=${{curcontext%:*:*}}:{prog}-$line[1]:
    case $line[1] in
{per_command}
    esac
}}

if [[ $funcstack[1] == _corvenic ]]; then
    _corvenic "$@"
else
    compdef _corvenic {prog}
fi
"""

SCRIPTS: Dict[str, Callable[[Optional[argparse.ArgumentParser]], str]] = {
    "bash": bash_script, "zsh": zsh_script}


def completion_scripts(parser: Optional[argparse.ArgumentParser] = None) -> Dict[str, str]:
    """The package data file name of each shell's script, and the script."""
    parser = parser or build_parser()
    return {script_name(shell): SCRIPTS[shell](parser) for shell in SHELLS}


def write(path: str, text: str) -> None:
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main(argv: Sequence[str]) -> int:
    if len(argv) != 1:
        sys.stderr.write("usage: python -m corvenic.cli.manual DIRECTORY\n")
        return 2
    write(os.path.join(argv[0], MAN_PAGE), man_page())
    for name, text in completion_scripts().items():
        write(os.path.join(argv[0], name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
