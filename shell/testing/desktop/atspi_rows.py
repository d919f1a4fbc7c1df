"""Prints the table rows a screen reader finds in one program: below the accessible named SCOPE (a view's
section, named by its title), each row of a table as its cells' texts joined by " | ", in tree order.

    atspi_rows.py PID SCOPE

The program is the AT-SPI application of process PID; the web view's content is part of its tree. With
QM_ATSPI_DUMP set to a file name, the whole tree of the program goes there as well, for a failed step's
record."""
import os
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


# What a view's section is to a screen reader (not the heading or the button of the same name).
SCOPES = (Atspi.Role.LANDMARK, Atspi.Role.SECTION, Atspi.Role.PANEL, Atspi.Role.GROUPING, Atspi.Role.FORM)


def text_of(node):
    if 'Text' in node.get_interfaces():
        value = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)).replace('\ufffc', '').strip()
        if value:
            return value
    return (node.get_name() or '').strip()


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def walk(node, depth=0):
    yield node, depth
    for child in children(node):
        yield from walk(child, depth + 1)


def cells(row):
    """The texts of a row's cells; a cell whose text lies in its children gives theirs."""
    out = []
    for cell in children(row):
        value = text_of(cell)
        if not value:
            value = ' '.join(filter(None, (text_of(c) for c, _ in walk(cell) if c is not cell)))
        out.append(value)
    return out


def main():
    pid, scope = int(sys.argv[1]), sys.argv[2]
    desktop = Atspi.get_desktop(0)
    apps = [a for a in children(desktop) if a.get_process_id() == pid]
    if not apps:
        print('no accessible application of process %d among %d' % (pid, desktop.get_child_count()),
              file=sys.stderr)
        return 1
    dump = os.environ.get('QM_ATSPI_DUMP')
    if dump:
        with open(dump, 'w') as f:
            for node, depth in walk(apps[0]):
                f.write('%s%s: %s\n' % ('  ' * depth, node.get_role_name(), text_of(node)[:80]))
    found = False
    for node, _ in walk(apps[0]):
        if node.get_name() == scope and node.get_role() in SCOPES:
            found = True
            for row, _ in walk(node):
                if row.get_role() == Atspi.Role.TABLE_ROW:
                    print(' | '.join(cells(row)))
            break
    if not found:
        print('nothing named %r in the tree' % scope, file=sys.stderr)
    return 0


if __name__ == '__main__':
    sys.exit(main())
