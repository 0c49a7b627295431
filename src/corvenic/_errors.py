"""The one error type of the corvenic command."""


class Failure(Exception):
    """A refusal that the user sees as one line: 'corvenic: error: <message>'."""
