#!/usr/bin/python3
"""A status-notifier tray on the session bus, standing in for the desktop's.

    test_tray.py serve      run the watcher until killed; prints "ready" once it owns its name
    test_tray.py items      print the registered items, one a line ("busname/path")
    test_tray.py activate   click the first registered item (its Activate method)

Importable as well: registered_items(), activate(x, y), and Tray, which runs the watcher
for a screen test or the scripts/app tour (start it before Velmor: Qt looks for a tray
once, when the icon is made).

Qt reads the watcher's properties through introspection, so Introspect answers with XML
that declares them; dbus-python's own answer would list only the methods.
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg direction="out" type="s"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="out" type="v"/>
    </method>
    <method name="GetAll">
      <arg direction="in" type="s"/><arg direction="out" type="a{sv}"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" direction="in" type="s"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" direction="in" type="s"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self._bus = bus
        self._items = []
        self._name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
        super().__init__(self._name, WATCHER_PATH)
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", dbus.BUS_DAEMON_IFACE)

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its object path, or a bus name of its own, or nothing useful: it is
        # then found at the caller's unique name.
        if service.startswith("/"):
            item = sender + service
        elif service.startswith(":") or self._has_owner(service):
            item = service + ITEM_PATH
        else:
            item = sender + ITEM_PATH
        if item not in self._items:
            self._items.append(item)
            self.StatusNotifierItemRegistered(item)
        print("registered " + item, flush=True)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._properties()
        if name not in props:
            raise dbus.exceptions.DBusException("no property " + name,
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self._items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def _has_owner(self, name):
        try:
            return bool(self._bus.name_has_owner(name))
        except dbus.exceptions.DBusException:
            return False

    def _owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i in self._items if i.split("/", 1)[0] == name]:
            self._items.remove(item)
            self.StatusNotifierItemUnregistered(item)
            print("unregistered " + item, flush=True)


def registered_items(bus=None):
    bus = bus or dbus.SessionBus()
    watcher = bus.get_object(WATCHER, WATCHER_PATH)
    items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    return [str(i) for i in items]


def activate(x=0, y=0, bus=None):
    """Clicks the first registered item; False when none is registered."""
    bus = bus or dbus.SessionBus()
    items = registered_items(bus)
    if not items:
        return False
    name, path = items[0].split("/", 1)
    item = bus.get_object(name, "/" + path)
    item.Activate(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_IFACE)
    return True


class Tray:
    """The watcher as a child process on the current session bus."""

    def __init__(self, log_dir, timeout=20.0):
        import subprocess
        import time
        self.log = os.path.join(log_dir, "test-tray.log")
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "serve"],
                                        stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while "ready" not in open(self.log).read():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the test tray did not start (log in %s)" % self.log)
            time.sleep(0.05)

    def click(self, timeout=20.0):
        """Clicks the first registered icon, waiting for one to register."""
        import time
        deadline = time.monotonic() + timeout
        while not registered_items():
            if time.monotonic() > deadline:
                raise RuntimeError("no icon registered with the test tray")
            time.sleep(0.05)
        activate(0, 0)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


def window_holding(stack, app, name):
    """The window of Velmor's (a velmor_screen Stack's app) that holds a control named
    name, such as the panel's "Quit Velmor"; None while there is none."""
    import pyatspi
    application = stack.application(app)
    if application is None:
        return None
    for i in range(application.childCount):
        window = application.getChildAtIndex(i)
        if window is not None and pyatspi.findDescendant(window, lambda n: n.name == name):
            return window
    return None


def serve():
    from gi.repository import GLib

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)  # noqa: F841 (kept alive by the loop)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else "serve"
    if command == "serve":
        serve()
    elif command == "items":
        print("\n".join(registered_items()))
    elif command == "activate":
        sys.exit(0 if activate() else 1)
    else:
        sys.exit("usage: test_tray.py serve|items|activate")
