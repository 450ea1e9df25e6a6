#!/usr/bin/python3
"""Reads and drives the AeroSpan windows through the accessibility tree (AT-SPI).

    atspi_tool.py tree                 prints role|name of every object of AeroSpan
    atspi_tool.py press NAME           does the first action of the first object named NAME
    atspi_tool.py focus NAME           gives the keyboard focus to the first object named NAME
    atspi_tool.py text NAME            prints the text of the first object named NAME
    atspi_tool.py center NAME          prints the screen position of its centre, "X Y"
Exit 1 when the object is not there.
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# An application that has ended but is still listed must not hold every call for the default
# D-Bus time-out.
if hasattr(Atspi, "set_timeout"):
    Atspi.set_timeout(3000, 15000)


def objects():
    d = Atspi.get_desktop(0)
    out = []

    def walk(o, depth):
        if o is None or depth > 12:
            return
        out.append((depth, o))
        for i in range(o.get_child_count()):
            walk(o.get_child_at_index(i), depth + 1)

    # An application that has ended may still be listed for a while: its calls fail, skip it.
    for i in range(d.get_child_count()):
        try:
            app = d.get_child_at_index(i)
            if app is not None and app.get_name() == "AeroSpan":
                walk(app, 0)
        except Exception:
            continue
    return out


def find_all(name):
    """Every showing object named NAME, in tree order (a label and its field may share a name)."""
    found = []
    for _, o in objects():
        try:
            if o.get_name() == name and o.get_state_set().contains(Atspi.StateType.SHOWING):
                found.append(o)
        except Exception:
            continue
    return found


def find(name):
    found = find_all(name)
    return found[0] if found else None


def main():
    cmd = sys.argv[1]
    if cmd == "tree":
        for depth, o in objects():
            try:
                print("%s%s|%s" % ("  " * depth, o.get_role_name(), o.get_name()))
            except Exception:
                pass
        return 0
    o = find(sys.argv[2])
    if o is None:
        return 1
    if cmd == "showing":
        return 0
    if cmd == "press":
        act = o.get_action_iface()
        if act is None or act.get_n_actions() < 1:
            return 1
        return 0 if act.do_action(0) else 1
    if cmd == "focus":
        for c in find_all(sys.argv[2]):
            try:
                if c.get_state_set().contains(Atspi.StateType.FOCUSABLE) and c.get_component_iface().grab_focus():
                    return 0
            except Exception:
                continue
        return 1
    if cmd == "center":
        e = o.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        print(e.x + e.width // 2, e.y + e.height // 2)
        return 0
    if cmd == "text":
        t = o.get_text_iface()
        print(t.get_text(0, t.get_character_count()) if t is not None else "")
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
