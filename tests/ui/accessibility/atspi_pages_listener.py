#!/usr/bin/python3
"""The screen reader's side of the accessible-tree walk: reads each page the probe shows.

    atspi_pages_listener.py HANDOVER_DIR

For every page on the screen it walks the application's tree on the accessibility bus and checks
what a screen reader meets:
- every control shown (buttons, fields, boxes to tick, tabs, rows) has a role and a name, and the
  name has no hole where a blank value would be (a value is read, or "Empty");
- no two controls of one page share a name (the privacy page's two "Close");
- no control is read twice: nothing inside it says its name again (a tab's own label), and a
  list is not read as the rows it holds;
- the dialog is a dialog named by its title, and what it covers is not read while it shows;
- the settings tabs are a tab list, switched here through each tab's press action (the tab
  becomes the one selected, and its page's controls come on the tree);
- the certificate list is announced when it opens; its row, focused and then chosen by the press
  action, is selected, keeps the focus, and the choice is announced once: the list drawn again
  gives the row no new focus, which a reader would read it again for.
Prints what it read; exits 0 when all holds, 1 otherwise."""
import os
import re
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from atspi_tree import app_root, path  # noqa: E402

CONTROLS = {"push button", "toggle button", "check box", "radio button", "page tab", "combo box", "entry",
            "password text", "link", "menu item", "list item", "spin button", "slider"}
CONTAINERS = {"filler", "panel", "scroll pane", "viewport", "frame", "window", "list", "page tab list",
              "application", "dialog", "table", "tool bar", "status bar", "scroll bar"}
# A control of each settings tab that shows its page is on the screen.
TAB_PAGES = {"Network": None, "VPN Profiles": "Clear Profiles", "Logs": "Clear Logs", "About": "Check for Updates"}
faults = []
heard = []


def on_name(event):
    try:
        heard.append(event.source.get_name())
    except GLib.Error:
        pass


focused_rows = []


def on_focus(event):
    try:
        if event.detail1 == 1 and event.source.get_role_name() == "list item":
            focused_rows.append(event.source.get_name())
    except GLib.Error:
        pass


def states(node):
    try:
        return node.get_state_set()
    except GLib.Error:
        return None


def shown(node):
    s = states(node)
    return s is not None and s.contains(Atspi.StateType.SHOWING) and s.contains(Atspi.StateType.VISIBLE)


def children(node):
    try:
        count = node.get_child_count()
    except GLib.Error:
        return []
    return [c for c in (node.get_child_at_index(i) for i in range(count)) if c is not None]


def walk(node, depth=0):
    """The shown nodes under node, as (node, role, name, depth, parent index) in reading order."""
    out = []
    for child in children(node):
        if not shown(child):
            continue
        try:
            role, name = child.get_role_name(), child.get_name() or ""
        except GLib.Error:
            continue
        out.append((child, role, name, depth))
        out.extend(walk(child, depth + 1))
    return out


def is_control(role, node):
    if role in CONTROLS:
        return True
    s = states(node)
    return role not in CONTAINERS and s is not None and s.contains(Atspi.StateType.FOCUSABLE)


def names_under(node):
    return [name.strip() for _, _, name, _ in walk(node)]


def check_page(page):
    root = app_root()
    if root is None:
        faults.append(f"{page}: the application left the bus")
        return []
    root.clear_cache()  # rows made again since the last read are read as they are now
    nodes = walk(root)
    controls = [(n, r, name.strip()) for n, r, name, _ in nodes if is_control(r, n)]
    print(f"atspi pages: {page}: " + ", ".join(f"{r} '{name}'" for _, r, name in controls), flush=True)
    if not controls:
        faults.append(f"{page}: no control on the tree")
    seen = {}
    for node, role, name in controls:
        if role in ("unknown", "invalid", ""):
            faults.append(f"{page}: a control without a role, named '{name}'")
        if not name:
            faults.append(f"{page}: a {role} without a name")
            continue
        if re.search(r"\s,|,\s*,|\s\s|^,", name) or name != name.rstrip(", "):
            faults.append(f"{page}: the {role} '{name}' is read with a blank where a value is")
        if name in names_under(node):
            faults.append(f"{page}: the {role} '{name}' is read twice (a child says it again)")
        if role != "list item":
            seen.setdefault(name.casefold(), []).append(role)
    for node, role, name, _ in nodes:
        rows = [n.get_name().strip() for n in children(node) if n.get_role_name() == "list item"] if role == "list" else []
        if any(row and row in name for row in rows):
            faults.append(f"{page}: the list '{name[:60]}' is read as the rows it holds")
        if rows and not name.strip():
            faults.append(f"{page}: a list of {len(rows)} rows without a name")
    for name, roles in seen.items():
        if len(roles) > 1:
            faults.append(f"{page}: {len(roles)} controls are read as '{name}' ({', '.join(roles)})")
    return nodes


def find(nodes, role, name=None):
    return [n for n, r, nm, _ in nodes if r == role and (name is None or nm == name)]


def press(node):
    for i in range(node.get_n_actions()):
        if node.get_action_name(i).lower() == "press":
            return node.do_action(i)
    return False


def wait_until(done, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        if done():
            return True
        time.sleep(0.05)
    return done()


def check_settings():
    nodes = check_page("settings")
    lists = find(nodes, "page tab list")
    if len(lists) != 1:
        faults.append(f"settings: {len(lists)} tab lists on the tree, not one")
        return
    tabs = [c for c in children(lists[0]) if shown(c) and c.get_role_name() == "page tab"]
    names = [t.get_name() for t in tabs]
    if names != list(TAB_PAGES):
        faults.append(f"settings: the tabs read {names}")
    for tab in reversed(tabs):  # from the last, so each press is a change
        name = tab.get_name()
        if not press(tab):
            faults.append(f"settings: the tab '{name}' has no press action")
            continue
        selected = wait_until(lambda: states(tab).contains(Atspi.StateType.SELECTED), 5)
        others = [t.get_name() for t in tabs if t is not tab and states(t).contains(Atspi.StateType.SELECTED)]
        if not selected or others:
            faults.append(f"settings: pressing '{name}' selected {[name] if selected else []} + {others}")
            continue
        wanted = TAB_PAGES.get(name)
        if wanted and not wait_until(lambda: find(walk(app_root()), "push button", wanted), 5):
            faults.append(f"settings: pressing '{name}' did not show its page ('{wanted}' not on the tree)")
        check_page(f"settings/{name}")


def check_dialog(nodes):
    dialogs = find(nodes, "dialog")
    names = [d.get_name() for d in dialogs]
    if names != ["Quit"]:
        faults.append(f"dialog: the dialogs on the tree read {names}, not the title 'Quit'")
        return
    # What the dialog covers is not read while it shows.
    inside = [name for n, r, name, _ in walk(dialogs[0]) if is_control(r, n)]
    outside = [name for n, r, name, _ in nodes if is_control(r, n) and name not in inside]
    if outside:
        faults.append(f"dialog: the controls it covers are still read: {outside}")


def check_certificates(nodes):
    if not wait_until(lambda: "Presenting Certificates List Page" in heard, 5):
        faults.append("certificates: the list's opening was not announced")
    rows = find(nodes, "list item")
    if len(rows) != 1 or "Bus User" not in rows[0].get_name():
        faults.append(f"certificates: the rows read {[r.get_name() for r in rows]}, not the one of 'Bus User'")
        return
    before = len(heard)
    # The row is focused first, as a reader moving onto it does: the choice then gives the focus
    # to nothing, and the row is not read again.
    try:
        Atspi.Component.grab_focus(rows[0])
    except GLib.Error:
        pass
    if not wait_until(lambda: states(rows[0]).contains(Atspi.StateType.FOCUSED), 5):
        faults.append("certificates: the row does not take the focus a reader gives it")
        return
    wait_until(lambda: False, 0.3)  # the focus event of that has come by now
    focus_before = len(focused_rows)
    if not press(rows[0]):
        faults.append("certificates: the row has no press action")
        return
    # The list is drawn again after a choice: the row is read as it is then.
    chosen = lambda: [r for r in find(walk(app_root()), "list item") if states(r).contains(Atspi.StateType.SELECTED)]
    if not wait_until(lambda: chosen() and "selected cert" in heard[before:], 5):
        faults.append(f"certificates: choosing the row gave {len(chosen())} selected rows, heard {heard[before:]}")
        return
    wait_until(lambda: False, 0.5)  # anything said twice would come by now
    said = heard[before:].count("selected cert")
    if said != 1:
        faults.append(f"certificates: the choice was announced {said} times")
    if not states(chosen()[0]).contains(Atspi.StateType.FOCUSED):
        faults.append("certificates: the chosen row lost the focus when the list was drawn again")
    took = [name for name in focused_rows[focus_before:] if "Bus User" in (name or "")]
    if took:
        faults.append(f"certificates: choosing the focused row gave the focus {len(took)} more time(s), "
                      "so a reader reads it again")


def main():
    joined = time.monotonic() + 40
    while app_root() is None:
        if time.monotonic() > joined:
            print("FAIL the application did not join the accessibility bus within 40 s", flush=True)
            return 1
        time.sleep(0.05)
    listener = Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")
    focus_listener = Atspi.EventListener.new(on_focus)
    focus_listener.register("object:state-changed:focused")
    open(path("ready"), "w").close()
    last = 0
    while not os.path.exists(path("end")):
        if not wait_until(lambda: os.path.exists(path("step")) or os.path.exists(path("end")), 60):
            faults.append(f"no page came after step {last}")
            break
        if os.path.exists(path("end")):
            break
        try:
            number, page = open(path("step")).read().strip().split(" ", 1)
        except (OSError, ValueError):
            continue
        if int(number) <= last:
            time.sleep(0.05)
            continue
        last = int(number)
        if page == "settings":
            check_settings()
        else:
            nodes = check_page(page)
            if page == "dialog":
                check_dialog(nodes)
            if page == "certificates":
                check_certificates(nodes)
        open(path(f"checked-{number}"), "w").close()
    listener.deregister("object:property-change:accessible-name")
    focus_listener.deregister("object:state-changed:focused")
    for fault in faults:
        print("FAIL " + fault, flush=True)
    return 1 if faults else 0


sys.exit(main())
