#!/usr/bin/python3
"""The screen reader's side of the accessibility-bus test: a listener on the accessibility bus.

    atspi_listener.py HANDOVER_DIR

Registers for name changes, tells the probe it is ready, and checks that both announcements
arrive (neither replaces the other), each about 50 ms after it was requested; then, while the
probe holds the tray menu open, that the menu is on the application's accessible tree with its
items. Prints what it saw; exits 0 when all holds, 1 otherwise."""
import os
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from atspi_tree import app_root, path  # noqa: E402

WANTED = ["Profile refresh failed", "Profile cleared"]
# As a click on the icon refreshes them with no profile yet.
MENU_ITEMS = ["Open", "No VPN profile to connect", "Send Logs...", "Refresh Profile", "About", "Quit"]
arrived = {}
faults = []
loop = GLib.MainLoop()


def on_name(event):
    try:
        name = event.source.get_name()
    except GLib.Error:
        return
    if name == "Listening check" and not os.path.exists(path("heard")):
        open(path("heard"), "w").close()
    if name in WANTED and name not in arrived:
        arrived[name] = time.monotonic() * 1000


def menu_items():
    root = app_root()
    if root is None:
        return None
    for i in range(root.get_child_count()):
        child = root.get_child_at_index(i)
        if child is not None and child.get_role_name() in ("menu", "popup menu"):
            return [child.get_child_at_index(j).get_name() for j in range(child.get_child_count())
                    if child.get_child_at_index(j).get_role_name() == "menu item"]
    return None


state = {"step": "announcements", "until": time.monotonic() + 40}


def tick():
    now = time.monotonic()
    if state["step"] == "announcements":
        if not os.path.exists(path("heard")) and now > state.get("renew", 0):
            # The bridge may have joined between our registration and its subscription to the
            # registry's news: say it again until an announcement comes through.
            listener.deregister("object:property-change:accessible-name")
            listener.register("object:property-change:accessible-name")
            state["renew"] = now + 1
        if len(arrived) == len(WANTED) and os.path.exists(path("requested")):
            requested = [int(v) for v in open(path("requested")).read().split()]
            for want, asked in zip(WANTED, requested):
                delay = arrived[want] - asked
                print(f"atspi listener: '{want}' arrived {delay:.0f} ms after the request", flush=True)
                if not 45 <= delay <= 1000:
                    faults.append(f"'{want}' arrived {delay:.0f} ms after the request, not about 50 ms")
            state.update(step="menu", until=now + 20)
        elif now > state["until"]:
            faults.append(f"announcements arrived: {sorted(arrived)} of {WANTED}")
            loop.quit()
    elif state["step"] == "menu":
        items = menu_items() if os.path.exists(path("menu-open")) else None
        if items:
            print(f"atspi listener: tray menu on the tree with {items}", flush=True)
            if items != MENU_ITEMS:
                faults.append(f"the tray menu's items read {items}")
            open(path("menu-read"), "w").close()
            loop.quit()
        elif now > state["until"]:
            faults.append("the open tray menu is not on the accessible tree")
            open(path("menu-read"), "w").close()
            loop.quit()
    return True


# Qt's bridge learns of listeners registered after it joined the bus: wait for the application
# on the bus first.
joined = time.monotonic() + 20
while app_root() is None:
    if time.monotonic() > joined:
        print("FAIL the application did not join the accessibility bus within 20 s", flush=True)
        sys.exit(1)
    time.sleep(0.05)
listener = Atspi.EventListener.new(on_name)
listener.register("object:property-change:accessible-name")
open(path("ready"), "w").close()
GLib.timeout_add(20, tick)
loop.run()
for fault in faults:
    print("FAIL " + fault, flush=True)
sys.exit(1 if faults else 0)
