#!/usr/bin/python3
"""A StatusNotifierItem watcher of our own on the test's private session bus: it owns
org.kde.StatusNotifierWatcher, says a host is there, takes the first item that registers, reads
its properties and checks them against the arguments. Writes "ok" or the fault to DONE_FILE and
exits 0 or 1.

    sni_watcher.py DONE_FILE TITLE ICON_NAME TOOLTIP_TITLE
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""

done_file, want_title, want_icon, want_tip = sys.argv[1:5]
loop = GLib.MainLoop()
items = []
verdict = {"rc": 1}


def finish(text, rc):
    with open(done_file, "w") as f:
        f.write(text + "\n")
    print("sni watcher: " + text, flush=True)
    verdict["rc"] = rc
    loop.quit()


def read_item(bus, sender, name):
    # The item names either its bus name or its object path; the path is /StatusNotifierItem then.
    service, path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
    try:
        reply = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                              Gio.DBusCallFlags.NONE, 5000, None)
    except GLib.Error as e:
        finish(f"FAIL the item's properties cannot be read: {e.message}", 1)
        return False
    props = reply.unpack()[0]
    title, icon = props.get("Title", ""), props.get("IconName", "")
    tip = props.get("ToolTip", ("", [], "", ""))[2]
    seen = f"title '{title}', icon '{icon}', tooltip '{tip}', status '{props.get('Status', '')}'"
    if (title, icon, tip) == (want_title, want_icon, want_tip):
        finish("ok " + seen, 0)
    elif tip != want_tip:
        return True  # the state may not have reached the item yet: read again
    else:
        finish("FAIL " + seen, 1)
    return False


def on_call(bus, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        items.append(sender + (name if name.startswith("/") else ""))
        invocation.return_value(None)
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
        GLib.timeout_add(200, read_item, bus, sender, name)
    else:
        invocation.return_value(None)


def on_get(bus, sender, path, iface, prop):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[prop]


def on_bus(bus, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda *a: print("sni watcher: owns the name", flush=True),
                 lambda *a: finish("FAIL the watcher's name could not be owned", 1))
GLib.timeout_add_seconds(30, lambda: finish("FAIL no item registered within 30 s", 1))
loop.run()
sys.exit(verdict["rc"])
