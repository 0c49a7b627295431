"""completion: the shell completion script that was made from the parser
when the package was built, printed as it was installed."""
import argparse

from ..._errors import Failure
from ...files.output import Output
from ...files.raw import reason
from ..statuses import SUCCESS

# The shells a script is made for; each is the package data file
# corvenic/cli/completion.SHELL.
SHELLS = ("bash", "zsh")
PACKAGE = __name__.rsplit(".", 2)[0]


def script_name(shell: str) -> str:
    return "completion." + shell


def cmd_completion(args: argparse.Namespace) -> int:
    import pkgutil  # here: the parser imports this module for SHELLS

    name = script_name(args.shell)
    try:
        script = pkgutil.get_data(PACKAGE, name)
    except OSError as e:
        # A source tree that was never built (setup.py develop) has none.
        raise Failure("no {} completion script was installed with corvenic ({}); "
                      "pip install makes it".format(args.shell, reason(e)))
    if script is None:
        raise Failure("no {} completion script was installed with corvenic".format(args.shell))
    Output(None).write(script)
    return SUCCESS
