#!/usr/bin/python3
"""The tray as a status-notifier host sees it, on the session bus of DBUS_SESSION_BUS_ADDRESS.

usage: tray_probe.py [--of PID] CMD [ARGS]
  --of PID         only the items of process PID: a host may list an ended program's item a moment longer
  host             owns org.kde.StatusNotifierWatcher (a stand-in tray host, for sessions without one) and
                   answers until it is ended; prints "ready" once it owns the name
  has-host         "yes" when org.kde.StatusNotifierWatcher has an owner, else "no"
  items            the registered items, one "SERVICE PATH" a line
  menu             the labels of the first registered item's menu, one a line ("-" for a separator)
  click LABEL      clicks the menu item labelled LABEL of the first registered item (com.canonical.dbusmenu
                   Event "clicked"), as a tray host does when the user picks it

Works with GNOME Shell's AppIndicator extension as the host and with `host` above.
"""
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, dest, path, iface, method, args=None, reply=None):
    return conn.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()


def host():
    conn = bus()
    items = []  # "service/path"
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(c, sender, path, iface, method, params, invocation):
        arg = params.unpack()[0]
        if method == "RegisterStatusNotifierItem":
            service, item_path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            entry = service + item_path
            if entry not in items:
                items.append(entry)
                c.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                              GLib.Variant("(s)", (entry,)))
        invocation.return_value(None)

    def on_get(c, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    conn.register_object(WATCHER_PATH, node.interfaces[0], on_call, on_get, None)

    # an item whose program ended leaves the list
    def on_owner_changed(c, sender, path, iface, signal, params):
        name, _, new = params.unpack()
        if new == "":
            for entry in [e for e in items if e.startswith(name + "/")]:
                items.remove(entry)

    conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, on_owner_changed)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(conn, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True), lambda *a: loop.quit())
    for sig in (1, 2, 15):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
    loop.run()


def has_host(conn):
    return call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (WATCHER,)), "(b)")[0]


def owner_pid(conn, service):
    try:
        return call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", GLib.Variant("(s)", (service,)), "(u)")[0]
    except GLib.Error:
        return None  # gone meanwhile


def registered(conn, of=None):
    got = call(conn, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
               GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")[0]
    out = []
    for entry in got:
        # "SERVICE/PATH"; GNOME's AppIndicator extension writes "SERVICE@/PATH"
        slash = entry.find("/")
        service, path = (entry, "/StatusNotifierItem") if slash < 0 else (entry[:slash], entry[slash:])
        service = service.rstrip("@")
        if of is None or owner_pid(conn, service) == of:
            out.append((service, path))
    return out


def first_menu(conn, of=None):
    items = registered(conn, of)
    if not items:
        raise SystemExit("no registered item")
    service, path = items[0]
    menu = call(conn, service, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
    layout = call(conn, service, menu, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
    entries = []
    for child in layout[2]:
        cid, props, _ = child
        if props.get("type") == "separator":
            entries.append((cid, "-"))
        else:
            entries.append((cid, props.get("label", "")))
    return service, menu, entries


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        sys.exit(2)
    of = None
    if args[0] == "--of" and len(args) > 2:
        of = int(args[1])
        args = args[2:]
    cmd = args.pop(0)
    if cmd == "host":
        host()
        return
    conn = bus()
    if cmd == "has-host":
        print("yes" if has_host(conn) else "no")
    elif cmd == "items":
        for service, path in registered(conn, of):
            print(service, path)
    elif cmd == "menu":
        for _, label in first_menu(conn, of)[2]:
            print(label)
    elif cmd == "click":
        service, menu, entries = first_menu(conn, of)
        for cid, label in entries:
            if label == args[0]:
                call(conn, service, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), int(time.time()))))
                print("clicked", cid)
                return
        raise SystemExit("no item labelled " + args[0] + "; the menu has: " + ", ".join(l for _, l in entries))
    else:
        print(__doc__)
        sys.exit(2)


main()
