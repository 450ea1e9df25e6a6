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


def find(name):
    for _, o in objects():
        try:
            if o.get_name() == name and o.get_state_set().contains(Atspi.StateType.SHOWING):
                return o
        except Exception:
            continue
    return None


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
    if cmd == "press":
        act = o.get_action_iface()
        if act is None or act.get_n_actions() < 1:
            return 1
        return 0 if act.do_action(0) else 1
    if cmd == "focus":
        comp = o.get_component_iface()
        return 0 if comp is not None and comp.grab_focus() else 1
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
