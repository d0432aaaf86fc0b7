#!/usr/bin/python3
"""Desktop stand-ins for bench/at_rest: Debian's python3-dbus, python3-gi and python3-xlib.

  at_rest_helper.py tray-host
      a StatusNotifierWatcher with a registered host on the session bus, so that programs put
      their tray icon there and believe a tray is shown; prints "ready" once it owns the name.
  at_rest_helper.py close-window TITLE
      asks the top-level window called TITLE to close (WM_DELETE_WINDOW, as a window manager's
      close button does); prints "closed" once it is no longer mapped, "open" if it stays.
"""
import sys
import time


def tray_host():
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    iface = "org.kde.StatusNotifierWatcher"
    INTROSPECTION = f"""<node>
  <interface name="{iface}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{{sv}}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>"""

    class Watcher(dbus.service.Object):
        def __init__(self, bus):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []

        @dbus.service.method(iface, in_signature="s")
        def RegisterStatusNotifierItem(self, service):
            self.items.append(service)
            self.StatusNotifierItemRegistered(service)

        @dbus.service.method(iface, in_signature="s")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(iface, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        def props(self):
            return {
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            }

        # Qt reads IsStatusNotifierHostRegistered through an interface object, which knows only
        # what the introspection lists: dbus-python leaves properties out of its own.
        @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
        def Introspect(self):
            return INTROSPECTION

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, name):
            return self.props()[name]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self.props()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(iface, bus)
    watcher = Watcher(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, watcher


def close_window(title):
    from Xlib import X, display, protocol

    d = display.Display()
    root = d.screen().root
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")

    def find():
        for w in root.query_tree().children:
            try:
                if w.get_wm_name() == title and w.get_attributes().map_state == X.IsViewable:
                    return w
            except Exception:
                pass
        return None

    w = find()
    if w is None:
        print("missing", flush=True)
        return 1
    event = protocol.event.ClientMessage(window=w, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event)
    d.flush()
    for _ in range(50):
        time.sleep(0.1)
        if w.get_attributes().map_state != X.IsViewable:
            print("closed", flush=True)
            return 0
    print("open", flush=True)
    return 1


if __name__ == "__main__":
    if sys.argv[1:2] == ["tray-host"]:
        tray_host()
    elif sys.argv[1:2] == ["close-window"] and len(sys.argv) == 3:
        sys.exit(close_window(sys.argv[2]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
