"""Sphinx directives that render facts from the code, so that the manual
cannot drift from it.

``.. exit-statuses::`` is the table of every command's exit statuses, from
the command line's ``EXIT_STATUSES``.
"""
from typing import Any, Dict, List

from docutils import nodes
from docutils.parsers.rst import Directive


class ExitStatuses(Directive):
    has_content = False

    def run(self) -> List[nodes.Node]:
        try:
            from corvenic.cli.statuses import EXIT_STATUSES
        except ImportError:  # the command line in one module
            from corvenic.cli import EXIT_STATUSES  # type: ignore

        codes = sorted({code for rows in EXIT_STATUSES.values() for code, _ in rows})
        table = nodes.table()
        group = nodes.tgroup(cols=1 + len(codes))
        table += group
        # The command's name, then each status's meaning.
        for width in [10] + [30] * len(codes):
            group += nodes.colspec(colwidth=width)

        def row(cells: List[nodes.Node]) -> nodes.row:
            r = nodes.row()
            for cell in cells:
                entry = nodes.entry()
                entry += nodes.paragraph("", "", cell)
                r += entry
            return r

        head = nodes.thead()
        head += row([nodes.Text("command")] + [nodes.Text(str(c)) for c in codes])
        group += head
        body = nodes.tbody()
        for command, rows in EXIT_STATUSES.items():
            meaning = dict(rows)
            body += row([nodes.literal(text=command)] +
                        [nodes.Text(meaning.get(c, "")) for c in codes])
        group += body
        return [table]


def setup(app: Any) -> Dict[str, Any]:
    app.add_directive("exit-statuses", ExitStatuses)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
