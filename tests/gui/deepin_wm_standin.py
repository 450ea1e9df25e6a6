#!/usr/bin/python3
"""Stand-in for the Deepin window manager's D-Bus service com.deepin.wm on the session bus.

Offers the property "compositingEnabled" (the value given on the command line) and the signal
compositingEnabledChanged(bool); every property read is appended to the record file.

    deepin_wm_standin.py RECORD_FILE [true|false]
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "com.deepin.wm"


class Wm(dbus.service.Object):
    def __init__(self, bus, record, enabled):
        super().__init__(bus, "/com/deepin/wm")
        self.record = record
        self.enabled = enabled

    def _note(self, what):
        with open(self.record, "a") as f:
            f.write(what + "\n")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        self._note("Get %s %s" % (iface, prop))
        if prop == "compositingEnabled":
            return dbus.Boolean(self.enabled)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        self._note("GetAll %s" % iface)
        return {"compositingEnabled": dbus.Boolean(self.enabled)}

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return ('<node><interface name="com.deepin.wm">'
                '<property name="compositingEnabled" type="b" access="readwrite"/>'
                '<signal name="compositingEnabledChanged"><arg type="b"/></signal>'
                '</interface><interface name="org.freedesktop.DBus.Properties">'
                '<method name="Get"><arg direction="in" type="s"/><arg direction="in" type="s"/>'
                '<arg direction="out" type="v"/></method></interface></node>')

    @dbus.service.signal(IFACE, signature="b")
    def compositingEnabledChanged(self, enabled):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)  # noqa: F841 (kept while the loop runs)
    Wm(bus, sys.argv[1], len(sys.argv) < 3 or sys.argv[2] == "true")
    with open(sys.argv[1], "a") as f:
        f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
