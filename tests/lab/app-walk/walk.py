#!/usr/bin/python3
"""Drives the running MacKova from outside, over AT-SPI, as a person at the desktop would:
controls are found by their accessible names (or the texts they show) and pressed; each
step waits for the state it needs, checks it, and saves a screenshot of the window. A
screenshot is taken only of a window that is shown at its full size, still and drawn; the
step whose state is the window hidden in the tray has none (an empty display is all black).

    walk.py --walk stored|onboarding|autologin|captive|keyboard|dark|silent|wrongpsk --app PATH/MacKova --shots DIR

The keyboard walk touches no pointer and presses nothing over AT-SPI: keys go in through the X
server (xdotool) to the window that has the focus, and AT-SPI is only read, to see where the
focus is and what each page says. On each main page it also checks that every control has a
name a person would read and a proper role.

Prints "STEP <n> <name>: <what was seen>" per step, "FAIL <name>: <why>" and exits 1 at the
first step that does not reach its state (with a screenshot "fail-<name>.png")."""

import argparse
import re
import subprocess
import sys
import time
import urllib.request
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# libatspi 2.46 marks the Action getters deprecated but has no replacement for them yet.
warnings.filterwarnings("ignore", category=DeprecationWarning)

INNER_HOST = "10.20.0.2"
# The lab's captive portal (run-app-walk's captive walk): the detection's probe is held there
# until the walk releases it.
PORTAL = "http://192.0.2.1:8080"
# The provider gives up a connect the gateway never answers after 20 s: the stop under the
# portal must come well before that to be the portal's.
CAPTIVE_STOP_SECONDS = 10
# How long the walk watches for a reconnect or failover after the portal's stop.
NO_RETRY_SECONDS = 25
SETTLE_SECONDS = 0.8
# The window's fold into the tray and its drop back take up to 2 s; drawing after an expose a
# few frames.
WINDOW_READY_SECONDS = 10
# The time as shown ("1m 5s") or as spoken ("1 mins 5 secs").
TIME_NAME = re.compile(r"^(\d+ ?(hrs|mins|secs|h|m|s) ?)+$")


class StepFailed(Exception):
    pass


class App:
    """The application's accessible tree, read fresh on every query."""

    # The application names itself after the product; older builds used the program's name.
    def __init__(self, names=("Kova", "MacKova")):
        self.names_ = names

    def root(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_name() in self.names_:
                return child
        return None

    def nodes(self, showing_only=True):
        root = self.root()
        if root is None:
            return
        stack = [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue  # a child that went away between the count and the read
            try:
                states = node.get_state_set()
                if showing_only and node is not root and not states.contains(Atspi.StateType.SHOWING):
                    continue
                yield node
                stack.extend(node.get_child_at_index(i) for i in range(node.get_child_count()))
            except gi.repository.GLib.Error:
                continue  # the widget went away while we read the tree

    def find(self, role=None, name=None, description=None, showing_only=True):
        for node in self.nodes(showing_only):
            try:
                if role and node.get_role_name() != role:
                    continue
                if name is not None and not matches(name, node.get_name()):
                    continue
                if description is not None and not matches(description, node.get_description()):
                    continue
                return node
            except gi.repository.GLib.Error:
                continue
        return None

    def focused(self):
        for node in self.nodes():
            try:
                if node.get_state_set().contains(Atspi.StateType.FOCUSED) and node.get_role_name() != "frame":
                    return node
            except gi.repository.GLib.Error:
                continue
        return None

    def names(self, role=None):
        out = []
        for node in self.nodes():
            try:
                if (role is None or node.get_role_name() == role) and node.get_name().strip():
                    out.append(node.get_name())
            except gi.repository.GLib.Error:
                continue
        return out

    def window_extents(self):
        """The showing window's frame on the screen as (w, h, x, y), the part on the screen
        only (no margin: around the window the virtual display is black)."""
        root = self.root()
        for i in range(root.get_child_count() if root else 0):
            w = root.get_child_at_index(i)
            if w is not None and w.get_state_set().contains(Atspi.StateType.SHOWING):
                e = Atspi.Component.get_extents(w, Atspi.CoordType.SCREEN)
                if e.width < 100 or e.height < 100:
                    return None  # folded or still opening: the whole screen shows what there is
                x, y = max(0, e.x), max(0, e.y)
                return (e.x + e.width - x, e.y + e.height - y, x, y)
        return None

    def window_showing(self):
        root = self.root()
        if root is None:
            return False
        for i in range(root.get_child_count()):
            w = root.get_child_at_index(i)
            if w is not None and w.get_state_set().contains(Atspi.StateType.SHOWING):
                return True
        return False


def matches(want, have):
    have = have or ""
    if isinstance(want, re.Pattern):
        return bool(want.search(have))
    return have == want


def blank(path):
    """True when the picture is one colour all over."""
    spread = subprocess.run(["identify", "-format", "%[fx:standard_deviation]", path],
                            capture_output=True, text=True, timeout=20, check=True).stdout
    return float(spread) == 0.0


def screen_pixels(crop):
    """The colours (r, g, b, 0 to 255) of the screen inside `crop` (w, h, x, y), row by row."""
    out = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % crop, "-depth", "8", "txt:-"],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    return [tuple(int(v) for v in m.groups()) for m in re.finditer(r"^\d+,\d+: \((\d+),(\d+),(\d+)", out, re.M)]


def contrast(a, b):
    """The contrast ratio of two colours (1 to 21)."""
    def luminance(c):
        channel = [v / 255 for v in c]
        channel = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in channel]
        return 0.2126 * channel[0] + 0.7152 * channel[1] + 0.0722 * channel[2]
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def grey_range(path, crop):
    """The darkest and the lightest grey (0 to 1) inside `crop` (w, h, x, y) of the picture."""
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % crop, "-colorspace", "Gray",
                          "-format", "%[fx:minima] %[fx:maxima]", "info:"],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    low, high = (float(v) for v in out.split())
    return low, high


def enabled(node):
    return node.get_state_set().contains(Atspi.StateType.ENABLED)


ANOTHER_INSTANCE = "Another instance of this application is already running"


def alert_ok_button(text):
    """The OK button of the MacKova process whose alert shows `text` (a second start is a
    MacKova of its own on the accessibility bus)."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_name() != "MacKova":
                continue
        except gi.repository.GLib.Error:
            continue
        finder = App()
        finder.root = lambda app=app: app
        if finder.find(name=text) is not None:
            return finder.find(role="push button", name="OK")
    return None


def press(node):
    names = [Atspi.Action.get_action_name(node, i).lower() for i in range(Atspi.Action.get_n_actions(node))]
    for wanted in ("press", "click", "activate"):
        if wanted in names:
            Atspi.Action.do_action(node, names.index(wanted))
            return
    raise StepFailed(f"'{node.get_name()}' cannot be pressed (actions {names})")


def type_into(node, text):
    if not Atspi.EditableText.set_text_contents(node, text):
        raise StepFailed(f"'{node.get_name()}' takes no text")


def wait_for(what, probe, timeout, interval=0.05):
    end = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise StepFailed(f"{what} not seen within {timeout:g} s")
        time.sleep(interval)


def keys(*names):
    """Keys through the X server to the focused window, as a keyboard sends them."""
    subprocess.run(["xdotool", "key", "--delay", "60", *names], check=True, timeout=20)


def type_keys(text):
    subprocess.run(["xdotool", "type", "--delay", "40", text], check=True, timeout=30)


# Accessible names that say what a thing is rather than what it shows: a screen reader would
# speak them instead of the text a sighted person reads.
ROLE_WORDS = {"heading", "information", "section", "tab", "button", "label", "image", "icon",
              "gateway address", "user", "profile", "ike version", "error icon", "filler", "panel"}
NAMED_ROLES = {"push button", "toggle button", "check box", "radio button", "text", "password text",
               "page tab", "list item", "menu item", "combo box", "heading", "dialog"}
PROPER_ROLES = {"frame", "push button", "label", "text", "password text", "list", "list item", "page tab",
                "page tab list", "filler", "panel", "scroll pane", "scroll bar", "check box", "radio button",
                "combo box", "menu", "menu item", "separator", "image", "icon", "progress bar", "slider",
                "toggle button", "window", "alert", "notification", "status bar", "tool tip", "text box",
                "paragraph", "section", "viewport", "application", "layered pane", "html container",
                "document web", "link", "heading", "dialog"}


def tree_faults(app):
    """What a person using a screen reader would stumble on in the shown page."""
    faults = []
    root = app.root()
    windows = [root.get_child_at_index(i) for i in range(root.get_child_count())] if root else []
    shown = [w for w in windows if w is not None and w.get_state_set().contains(Atspi.StateType.SHOWING)]
    for w in shown:
        # The main window is a frame; the application's own notification panel a notification.
        if w.get_role_name() not in ("frame", "notification"):
            faults.append(f"the window '{w.get_name()}' is a '{w.get_role_name()}', not a frame")
    for node in app.nodes():
        try:
            role, name = node.get_role_name(), (node.get_name() or "").strip()
            if role not in PROPER_ROLES:
                faults.append(f"'{name}' has the role '{role}'")
            if role in NAMED_ROLES and not name:
                faults.append(f"a {role} has no name")
            if name.lower() in ROLE_WORDS:
                faults.append(f"a {role} is named '{name}' after what it is")
            if role in ("push button", "label") and len(name) == 1 and name.isalnum():
                faults.append(f"a {role} is named by its glyph '{name}'")
        except gi.repository.GLib.Error:
            continue
    return faults


class Walk:
    def __init__(self, args):
        self.args = args
        self.app = App()
        self.n = 0
        self.last_shot = None

    def still_window(self):
        """The window's crop when it is shown at its full size and not moving (folding into
        the tray, dropping down): the same extents on two reads a moment apart."""
        first = self.app.window_extents()
        if not first:
            return None
        time.sleep(0.15)
        return first if self.app.window_extents() == first else None

    def capture(self, path, crop):
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % crop, path], check=True, timeout=20)

    def shot(self, name, settle=SETTLE_SECONDS):
        # Page transitions take a few hundred milliseconds: the picture waits for them to end.
        time.sleep(settle)
        path = f"{self.args.shots}/{name}.png"
        crop = wait_for("the window shown at its full size for the screenshot", self.still_window,
                        WINDOW_READY_SECONDS)
        # Mapped is not yet drawn: the picture is taken again until the window's contents are
        # in it (an undrawn window is as black as the empty display around it).
        wait_for("the window drawn in the screenshot",
                 lambda: (self.capture(path, crop), not blank(path))[1], WINDOW_READY_SECONDS, interval=0.2)
        return path

    def step(self, name, body, shot=True, settle=SETTLE_SECONDS, why="the window is out of sight"):
        """`shot` False: the step has no picture, for the reason `why` (by default its state
        is the window out of sight). `settle`: how long the picture waits for a page
        transition to end."""
        self.n += 1
        label = f"{self.n:02d}-{name}"
        try:
            seen = body()
            if shot:
                self.last_shot = self.shot(label, settle)
        except Exception as e:  # noqa: BLE001 - any fault of a step fails the walk with its screenshot
            print(f"FAIL {name}: {e}", flush=True)
            print("     on screen: " + " | ".join(self.app.names())[:600], flush=True)
            try:
                self.fail_shot(f"fail-{label}")
            except Exception as shot_error:  # noqa: BLE001 - the failure above is what counts
                print(f"     no screenshot: {shot_error}", flush=True)
            raise SystemExit(1)
        print(f"STEP {label}: {seen}" + ("" if shot else f" (no screenshot: {why})"), flush=True)

    def fail_shot(self, name):
        """What is on the screen when a step fails, if the window shows at all."""
        crop = self.app.window_extents()
        if not crop:
            print(f"     no screenshot {name}: the window is not on the screen", flush=True)
            return
        self.capture(f"{self.args.shots}/{name}.png", crop)

    # --- the connection screen

    def status(self, text):
        return self.app.find(role="label", name=text)

    def connect_button(self):
        # The big button says what it does in its accessible description.
        return self.app.find(role="push button", description=re.compile(r"^VPN (Dis)?[Cc]onnect"))

    def connection_time(self):
        node = self.app.find(role="label", name=TIME_NAME)
        return node.get_name() if node else None

    def disconnected_screen(self):
        wait_for("the connection screen saying VPN DISCONNECTED", lambda: self.status("VPN DISCONNECTED"), 40)
        # The screen is ready once the services have loaded the profile and detected the network
        # (a press before that finds no profile in the VPN service and does nothing).
        trust = wait_for("the network detected (TRUSTED, UNTRUSTED or CAPTIVE NETWORK)",
                         lambda: next((n for n in ("TRUSTED NETWORK", "UNTRUSTED NETWORK", "CAPTIVE NETWORK")
                                       if self.app.find(role="label", name=n)), None), 30)
        button = wait_for("an enabled connect button", lambda: (b := self.connect_button()) and enabled(b) and b, 10)
        return f"VPN DISCONNECTED, {trust}, button '{button.get_description()}'"

    def privacy_policy(self):
        # The first connect of a user asks for the privacy policy's acceptance.
        press(self.connect_button())
        wait_for("the privacy policy page", lambda: self.app.find(role="label", name="Privacy policy"), 10)
        return "privacy policy shown"

    def privacy_policy_on_its_own(self):
        # On the untrusted network the profile's auto-login connects without a press: the first
        # connect of a user asks for the privacy policy's acceptance.
        wait_for("the connection screen with the profile", lambda: self.status("VPN DISCONNECTED"), 40)
        wait_for("the network detected as UNTRUSTED NETWORK",
                 lambda: self.app.find(role="label", name="UNTRUSTED NETWORK"), 30)
        wait_for("the privacy policy page, nobody having pressed connect",
                 lambda: self.app.find(role="label", name="Privacy policy"), 30)
        return "UNTRUSTED NETWORK, the connect started on its own: privacy policy shown"

    def connect(self):
        press(wait_for("the privacy policy's Accept button", lambda: self.app.find(role="push button", name="Accept"), 5))
        wait_for("VPN CONNECTING", lambda: self.status("VPN CONNECTING"), 10)
        wait_for("the privacy policy page gone", lambda: not self.app.find(role="push button", name="Accept"), 5)
        help_text = self.connect_button().get_description()
        if "Connecting" not in help_text:
            raise StepFailed(f"the button says '{help_text}' while connecting")
        return f"VPN CONNECTING, button '{help_text}'"

    def credentials_page(self):
        return self.app.find(role="password text", name="Password")

    def credentials(self):
        # The gateway asks for the user's credentials (XAuth): the application's prompt page.
        password = wait_for("the credentials page", self.credentials_page, 20)
        user = self.app.find(role="text", name="User name")
        if user is None:
            raise StepFailed("the credentials page has no 'User name' field")
        type_into(user, self.args.user)
        type_into(password, self.args.password)
        return f"credentials page, user {self.args.user} typed"

    def connected(self):
        if self.credentials_page():
            press(wait_for("the credentials page's Proceed button",
                           lambda: self.app.find(role="push button", name="Proceed"), 5))
        wait_for("VPN CONNECTED", lambda: self.status("VPN CONNECTED"), 40)
        for badge in ("SPLIT TUNNEL", "IPSEC SECURITY"):
            if not self.app.find(role="label", name=badge):
                raise StepFailed(f"the connected screen shows no '{badge}'")
        when = wait_for("the connection time", self.connection_time, 5)
        return f"VPN CONNECTED, SPLIT TUNNEL, IPSEC SECURITY, connected for {when}"

    def second_start(self, answer):
        # Starts the application again beside the running one, answers its another-instance
        # alert with answer(process, OK button), and wants status 0 and the running window back.
        again = subprocess.Popen([self.args.app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            ok = wait_for("the second start's alert", lambda: alert_ok_button(ANOTHER_INSTANCE), 20)
            answer(again, ok)
            status = again.wait(timeout=20)
        finally:
            if again.poll() is None:
                again.kill()
                again.wait()
        if status != 0:
            raise StepFailed(f"the second start ended with status {status}")
        wait_for("the window shown again", self.app.window_showing, 10)
        wait_for("the window back at its full size", self.app.window_extents, 5)

    def window_hidden(self):
        # The window steps aside once the tunnel is up.
        wait_for("the window hidden after the connect", lambda: not self.app.window_showing(), 10)
        return "window hidden"

    def traffic(self):
        # A second start brings the running instance's window forward, says another instance
        # runs, and ends with status 0 once its alert is answered.
        self.second_start(lambda again, ok: press(ok))
        wait_for("VPN CONNECTED after reopening", lambda: self.status("VPN CONNECTED"), 10)
        before = wait_for("the connection time", self.connection_time, 5)
        ping = subprocess.run(["ping", "-c", "8", "-i", "0.4", "-W", "2", INNER_HOST],
                              capture_output=True, text=True, timeout=30)
        if ping.returncode != 0 or " 0% packet loss" not in ping.stdout:
            raise StepFailed("ping through the tunnel: " + " / ".join(ping.stdout.strip().splitlines()[-2:]))
        after = wait_for("the connection time moving", lambda: (t := self.connection_time()) and t != before and t, 10)
        summary = [line for line in ping.stdout.splitlines() if "packet loss" in line][0]
        return f"ping {INNER_HOST}: {summary}; connection time {before} -> {after}"

    def disconnect(self):
        press(self.connect_button())
        wait_for("VPN DISCONNECTED after the disconnect", lambda: self.status("VPN DISCONNECTED"), 30)
        if self.app.find(role="label", name=TIME_NAME):
            raise StepFailed("the connection time is still shown")
        ping = subprocess.run(["ping", "-c", "1", "-W", "1", INNER_HOST], capture_output=True, timeout=10)
        if ping.returncode == 0:
            raise StepFailed("the inner host still answers after the disconnect")
        return "VPN DISCONNECTED, inner host unreachable"

    # --- a captive portal while connecting

    def connecting_held(self):
        # A returning user (no privacy page); the gateway never answers, so the connect stays
        # in progress until something stops it.
        press(self.connect_button())
        wait_for("VPN CONNECTING", lambda: self.status("VPN CONNECTING"), 10)
        if self.app.find(role="label", name="Privacy policy"):
            raise StepFailed("the privacy policy was asked again")
        return f"VPN CONNECTING, button '{self.connect_button().get_description()}'"

    def portal_stops_connect(self):
        if not self.status("VPN CONNECTING"):
            raise StepFailed("the connect ended before the portal answered")
        with urllib.request.urlopen(PORTAL + "/release", timeout=10) as reply:
            held = int(reply.read().decode().strip() or 0)
        if held < 1:
            raise StepFailed("no captive-portal probe was waiting at the portal (it gave up before the connect)")
        wait_for("VPN DISCONNECTED once the captive portal answered", lambda: self.status("VPN DISCONNECTED"),
                 CAPTIVE_STOP_SECONDS)
        wait_for("CAPTIVE NETWORK on the connection screen",
                 lambda: self.app.find(role="label", name="CAPTIVE NETWORK"), 5)
        return f"portal answered {held} held probe(s): VPN DISCONNECTED, CAPTIVE NETWORK"

    def no_retry(self):
        # Under the portal nothing starts again on its own: no reconnect, no failover, no prompt.
        # Should the detection run again behind the portal (the teardown's route changes, a
        # wake), it ends on the portal again.
        end = time.monotonic() + NO_RETRY_SECONDS
        while time.monotonic() < end:
            for state in ("VPN CONNECTING", "VPN CONNECTED"):
                if self.status(state):
                    raise StepFailed(f"{state} after the captive portal's stop")
            if self.credentials_page():
                raise StepFailed("the credentials page came back after the captive portal's stop")
            if not self.status("VPN DISCONNECTED"):
                raise StepFailed("the screen no longer says VPN DISCONNECTED")
            time.sleep(0.2)
        wait_for("CAPTIVE NETWORK on the connection screen",
                 lambda: self.app.find(role="label", name="CAPTIVE NETWORK"), 5)
        button = wait_for("an enabled connect button", lambda: (b := self.connect_button()) and enabled(b) and b, 5)
        return f"{NO_RETRY_SECONDS} s: still VPN DISCONNECTED, CAPTIVE NETWORK, button '{button.get_description()}'"

    # --- a connect that fails: the banner says why, in the words of what failed

    def failure_banner(self, detail, within):
        """The error banner whose detail line matches `detail`, while no password prompt comes."""
        end = time.monotonic() + within
        while True:
            if self.credentials_page():
                raise StepFailed("the password prompt came: the failure was taken for a refused password")
            node = self.app.find(name=detail)
            if node is not None:
                return node.get_name()
            if time.monotonic() > end:
                raise StepFailed(f"no banner saying '{detail.pattern}' within {within:g} s")
            time.sleep(0.05)

    def silent_gateway(self):
        # The provider gives up after its IKE retransmissions and the TCP 443 try.
        text = self.failure_banner(re.compile(
            r"The gateway 192\.0\.2\.1 did not answer IKE over UDP; the TCP 443 fallback failed: "), 90)
        wait_for("VPN DISCONNECTED", lambda: self.status("VPN DISCONNECTED"), 10)
        return "banner: " + " / ".join(l for l in text.splitlines() if l.strip())

    def refused_psk(self):
        text = self.failure_banner(re.compile(r"The gateway refused the preshared key"), 40)
        wait_for("VPN DISCONNECTED", lambda: self.status("VPN DISCONNECTED"), 10)
        return "banner: " + " / ".join(l for l in text.splitlines() if l.strip())

    def no_prompt(self):
        # Nothing asks for the password afterwards either.
        end = time.monotonic() + 8
        while time.monotonic() < end:
            if self.credentials_page():
                raise StepFailed("the password prompt came after the failure")
            time.sleep(0.2)
        return "no password prompt; VPN DISCONNECTED" if self.status("VPN DISCONNECTED") else "no password prompt"

    # --- adding the gateway and signing in

    def no_profile(self):
        wait_for("the connection screen offering the profile download",
                 lambda: self.app.find(role="label", name="Click to download\nVPN profile"), 40)
        return "no profile: 'Click to download VPN profile'"

    def server_page(self):
        press(wait_for("the connect button", lambda: (b := self.connect_button_any()) and enabled(b) and b, 10))
        field = wait_for("the gateway address field 'VPN Server URL'",
                         lambda: self.app.find(role="text", name="VPN Server URL"), 10)
        type_into(field, self.args.gateway)
        return f"gateway page, address {self.args.gateway} typed"

    def sign_in_page(self):
        press(wait_for("the 'Download' button", lambda: self.app.find(role="push button", name="Download"), 5))
        user = wait_for("the sign-in page's 'Username' field",
                        lambda: self.app.find(role="text", name="Username"), 20)
        password = wait_for("the sign-in page's 'Password' field",
                            lambda: self.app.find(role="password text", name="Password"), 5)
        type_into(user, self.args.user)
        type_into(password, self.args.password)
        return f"sign-in page, user {self.args.user} typed"

    def wrong_password(self):
        # A wrong password first: the gateway turns it down; the sign-in page asks again with the
        # user name kept and says why.
        password = wait_for("the sign-in page's 'Password' field",
                            lambda: self.app.find(role="password text", name="Password"), 5)
        type_into(password, self.args.password + "-wrong")
        press(wait_for("the sign-in page's 'Next' button", lambda: self.app.find(role="push button", name="Next"), 5))
        banner = wait_for("the banner 'User authentication failed.'",
                          lambda: self.app.find(role="label", name=re.compile(r"User authentication failed\.")), 30)
        # A refused sign-in says so; it is no failed download.
        if not banner.get_name().startswith("Sign-in refused"):
            raise StepFailed(f"the refusal's banner reads '{banner.get_name()}'")
        user = wait_for("the sign-in page again with its 'Username' field",
                        lambda: self.app.find(role="text", name="Username"), 10)
        kept = Atspi.Text.get_text(user, 0, -1)
        if kept != self.args.user:
            raise StepFailed(f"the user name reads '{kept}' on the sign-in page again")
        password = wait_for("the sign-in page's 'Password' field",
                            lambda: self.app.find(role="password text", name="Password"), 5)
        type_into(password, self.args.password)
        return f"wrong password refused: 'User authentication failed.', user {kept} kept"

    def profile_downloaded(self):
        press(wait_for("the sign-in page's 'Next' button", lambda: self.app.find(role="push button", name="Next"), 5))
        wait_for("the connection screen with the downloaded profile (VPN DISCONNECTED)",
                 lambda: self.status("VPN DISCONNECTED"), 40)
        # The right password's try took the refusal's banner away (its slide out takes 1 s); it
        # does not linger over the downloaded profile until its own time is up.
        wait_for("the refusal's banner gone once the sign-in succeeded",
                 lambda: not self.app.find(role="label", name=re.compile(r"User authentication failed\.")), 2)
        return "profile downloaded: VPN DISCONNECTED, no error banner"

    def saved_gateways(self):
        # The bar's middle item opens the saved-gateway screen.
        press(wait_for("the bar's saved-gateway item",
                       lambda: (b := self.app.find(role="push button", name="Saved gateways", description="MultiProfiles View")) and enabled(b) and b, 10))
        wait_for("the saved-gateway screen's 'Proceed' button",
                 lambda: self.app.find(role="push button", name="Proceed"), 10)
        for name in ("Add", "Cancel"):
            if not self.app.find(role="push button", name=name):
                raise StepFailed(f"the saved-gateway screen has no '{name}' button")
        return "saved-gateway screen: Add, Proceed, Cancel"

    def saved_gateways_closed(self):
        press(self.app.find(role="push button", name="Cancel"))
        wait_for("the saved-gateway screen gone", lambda: not self.app.find(role="push button", name="Proceed"), 10)
        wait_for("the connection screen again", lambda: self.status("VPN DISCONNECTED"), 10)
        return "back on the connection screen"

    def settings_lists(self):
        # The settings page's tabs are lists: in the dark appearance their scroll bars are drawn
        # dark too (the picture shows the Network tab's).
        press(wait_for("the bar's Settings button",
                       lambda: (b := self.app.find(role="push button", name="Settings")) and enabled(b) and b, 10))
        wait_for("the settings tabs", lambda: self.app.find(role="page tab", name="Network"), 10)
        done = wait_for("the settings page's 'Done' button", lambda: self.app.find(role="push button", name="Done"), 10)
        return f"settings page: Network tab, '{done.get_name()}'"

    def settings_scroll_bar(self):
        # Read off the settings picture: the strip along the window's right edge below the tabs
        # holds the list's scroll bar, a knob lighter than the dark page and nothing light.
        width, height = (int(v) for v in subprocess.run(
            ["identify", "-format", "%w %h", self.last_shot], capture_output=True, text=True, timeout=20,
            check=True).stdout.split())
        low, high = grey_range(self.last_shot, (14, height // 2, width - 16, height * 2 // 5))
        if high >= 0.6:
            raise StepFailed(f"a light scroll bar on the dark page (greys {low:.2f} to {high:.2f})")
        if high - low < 0.1:
            raise StepFailed(f"no scroll bar knob beside the list (greys {low:.2f} to {high:.2f})")
        return f"a dark scroll bar: greys {low:.2f} (track) to {high:.2f} (knob)"

    def settings_closed(self):
        press(self.app.find(role="push button", name="Done"))
        wait_for("the settings page gone", lambda: not self.app.find(role="page tab", name="Network"), 10)
        wait_for("the connection screen again", lambda: self.status("VPN DISCONNECTED"), 10)
        return "back on the connection screen"

    def connect_button_any(self):
        # Without a profile the big button offers the download and says so.
        return self.app.find(role="push button", description=re.compile(r"^(VPN |Click to download)"))

    # --- the keyboard walk

    def check_tree(self, page):
        faults = tree_faults(self.app)
        if faults:
            raise StepFailed(f"the {page} reads badly: " + "; ".join(sorted(set(faults))[:12]))
        return len(list(self.app.nodes()))

    def tab_to(self, what, want, limit=14):
        """Tab until the focus is on the control `want` matches; returns the names passed."""
        passed = []
        for _ in range(limit):
            keys("Tab")
            node = wait_for("the focus after Tab", self.app.focused, 3)
            name = node.get_name()
            passed.append(name)
            if want(node):
                return passed
        raise StepFailed(f"{what} not reached by Tab; the focus went {' > '.join(passed)}")

    def ring_seen(self, node):
        """The focused control shows its focus: with the focus taken away by Tab (and given back
        by Shift+Tab), at least a ring's worth of its pixels changes by 3:1 or more."""
        name = node.get_name()

        def still():
            # Read once the page has ended its slide: the same place on two reads, on the screen.
            first = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            time.sleep(0.15)
            again = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            same = (first.x, first.y, first.width, first.height) == (again.x, again.y, again.width, again.height)
            return again if same and again.x >= 0 and again.y >= 0 else None
        ext = wait_for(f"'{name}' still on the screen", still, 5)
        crop = (ext.width, ext.height, ext.x, ext.y)
        focused = screen_pixels(crop)
        keys("Tab")
        time.sleep(0.3)
        away = screen_pixels(crop)
        keys("shift+Tab")
        wait_for(f"the focus back on '{name}'", lambda: self.focused_is(lambda n: n.get_name() == name), 3)
        changed = sum(1 for a, b in zip(focused, away) if contrast(a, b) >= 3.0)
        if changed < ext.width + ext.height:
            raise StepFailed(f"the focus on '{name}' ({ext.width}x{ext.height} at {ext.x},{ext.y}) changes {changed} "
                             f"pixels by 3:1 ({len(focused)} read): no visible focus ring")
        return f"'{name}' ringed ({changed} pixels)"

    def focused_is(self, want):
        node = self.app.focused()
        return node is not None and want(node)

    def window_id(self):
        out = subprocess.run(["xdotool", "search", "--class", "Kova"], capture_output=True, text=True, timeout=10)
        ids = out.stdout.split()
        for wid in ids:
            attrs = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
            if "IsViewable" in attrs and "Width: 320" in attrs:
                return wid
        return None

    def named_focus(self, page):
        """After a page change the focus is on a control a person sees with a name."""
        return wait_for(f"a named focus on the {page}",
                        lambda: (n := self.app.focused()) is not None and (n.get_name() or "").strip() and n, 5)

    def kb_desktop(self):
        # The store starts empty: the connection screen offers the profile download.
        wait_for("the connection screen offering the profile download", self.no_profile_offer, 40)
        wid = wait_for("the window on the X server", self.window_id, 10)
        props = subprocess.run(["xprop", "-id", wid, "WM_CLASS", "_NET_WM_ICON", "WM_NORMAL_HINTS"],
                               capture_output=True, text=True, timeout=10).stdout
        # The desktop entry's StartupWMClass names this class.
        if 'WM_CLASS(STRING) = "MacKova", "Kova"' not in props:
            raise StepFailed("WM_CLASS is " + next((l for l in props.splitlines() if l.startswith("WM_CLASS")), "unset"))
        if "_NET_WM_ICON(CARDINAL) =" not in props:
            raise StepFailed("the window carries no _NET_WM_ICON")
        if "minimum size: 320 by 500" not in props or "maximum size: 320 by 500" not in props:
            raise StepFailed("the window does not fix its size: " + " / ".join(
                l.strip() for l in props.splitlines() if "size" in l))
        # The window takes the keyboard focus as the desktop would give it (no pointer).
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=10)
        self.wid = wid
        return "WM_CLASS MacKova/Kova, _NET_WM_ICON set, size fixed at 320x500"

    def no_profile_offer(self):
        return self.app.find(role="label", name="Click to download\nVPN profile")

    def kb_server_setup(self):
        wait_for("an enabled download button", lambda: (b := self.connect_button_any()) and enabled(b) and b, 10)
        nodes = self.check_tree("connection screen without a profile")
        passed = self.tab_to("the download button", lambda n: n.get_role_name() == "push button"
                             and n.get_name() == "Download VPN profile")
        keys("Return")
        # The server set-up page opens with its address field focused.
        wait_for("the server set-up page's 'VPN Server URL' field focused", lambda: self.focused_is(
            lambda n: n.get_role_name() == "text" and n.get_name() == "VPN Server URL"), 10)
        page = self.check_tree("server set-up page")
        type_keys(self.args.gateway)
        field = self.app.focused()
        if Atspi.Text.get_text(field, 0, -1) != self.args.gateway:
            raise StepFailed(f"the address field reads '{Atspi.Text.get_text(field, 0, -1)}'")
        onward = self.tab_to("the Download button", lambda n: n.get_name() == "Download", limit=4)
        return (f"{nodes} and {page} accessible nodes read well; Tab went {' > '.join(passed)}; "
                f"address {self.args.gateway} typed; Tab went {' > '.join(onward)}")

    def kb_sign_in(self):
        keys("Return")
        # The sign-in page opens with its first empty field focused.
        wait_for("the sign-in page's 'Username' field focused", lambda: self.focused_is(
            lambda n: n.get_role_name() == "text" and n.get_name() == "Username"), 20)
        nodes = self.check_tree("sign-in page")
        type_keys(self.args.user)
        keys("Tab")
        wait_for("the sign-in page's password field focused",
                 lambda: self.focused_is(lambda n: n.get_role_name() == "password text"), 3)
        type_keys(self.args.password)
        passed = self.tab_to("the Next button", lambda n: n.get_name() == "Next", limit=4)
        keys("Return")
        wait_for("the connection screen with the downloaded profile (VPN DISCONNECTED)",
                 lambda: self.status("VPN DISCONNECTED"), 40)
        # Once the sign-in page has slid away the focus is on the connection screen's controls.
        first = wait_for("the focus on the connection screen", lambda: self.focused_is(
            lambda n: n.get_name() in ("Connect", "Settings", "Saved gateways", "Close")) and self.app.focused(), 5)
        return (f"{nodes} accessible nodes read well; user name focused first; Tab went {' > '.join(passed)}; "
                f"profile downloaded, focus on '{first.get_name()}'")

    def kb_saved_gateways(self):
        passed = self.tab_to("the saved-gateway button", lambda n: n.get_role_name() == "push button"
                             and n.get_name() == "Saved gateways")
        keys("Return")
        wait_for("the saved-gateway screen's 'Proceed' button",
                 lambda: self.app.find(role="push button", name="Proceed"), 10)
        first = self.named_focus("saved-gateway screen")
        ring = self.ring_seen(first)
        nodes = self.check_tree("saved-gateway screen")
        # The list is one Tab stop; the arrows move within it (one row here: the focus stays).
        onward = self.tab_to("a saved gateway's row", lambda n: n.get_role_name() == "list item")
        row = self.app.focused().get_name()
        keys("Down")
        time.sleep(0.2)
        if not self.focused_is(lambda n: n.get_role_name() == "list item"):
            raise StepFailed("Down on the last row took the focus out of the list")
        # The row's address opens with Right and closes with Left; its arrow is read, never a Tab stop.
        arrow = wait_for("the row's address arrow", lambda: self.app.find(role="push button",
                                                                        name=re.compile(r"^Address of ")), 5)
        arrow_name = arrow.get_name()

        def expanded():
            return arrow.get_state_set().contains(Atspi.StateType.EXPANDED)
        was = expanded()
        for key, want in (("Right", True), ("Right", True), ("Left", False)):
            keys(key)
            wait_for(f"'{arrow_name}' {'expanded' if want else 'collapsed'} after {key}", lambda: expanded() == want, 5)
            if not self.focused_is(lambda n: n.get_role_name() == "list item"):
                raise StepFailed(f"{key} on the row took the focus out of the list")
        onward += self.tab_to("the Add button", lambda n: n.get_name() == "Add")
        if sum(1 for name in onward if name == row) > 1:
            raise StepFailed(f"Tab met the row '{row}' twice: {' > '.join(onward)}")
        if any(name.startswith("Address of ") for name in onward):
            raise StepFailed(f"Tab stopped on the row's arrow: {' > '.join(onward)}")
        return (f"Tab went {' > '.join(passed)}; focus on '{first.get_name()}' first, {ring}; {nodes} accessible "
                f"nodes read well; '{arrow_name}' {'open' if was else 'closed'}, opened by Right, closed by Left; "
                f"Tab went {' > '.join(onward)}")

    def kb_add_gateway(self):
        keys("Return")
        wait_for("the add-gateway page's 'Server name' field focused", lambda: self.focused_is(
            lambda n: n.get_role_name() == "text" and n.get_name() == "Server name"), 10)
        nodes = self.check_tree("add-gateway page")
        type_keys("Second lab")
        keys("Tab")
        wait_for("the 'Server address' field focused", lambda: self.focused_is(
            lambda n: n.get_role_name() == "text" and n.get_name() == "Server address"), 3)
        type_keys("192.0.2.9")
        passed = self.tab_to("the add-gateway page's Cancel", lambda n: n.get_name() == "Cancel", limit=4)
        # One level back at a time: the add page, then the saved gateways.
        keys("Escape")
        wait_for("the saved-gateway screen again", lambda: self.app.find(role="push button", name="Proceed")
                 and not self.app.find(role="text", name="Server name"), 10)
        back = self.named_focus("saved-gateway screen")
        keys("Escape")
        wait_for("the connection screen again", lambda: self.status("VPN DISCONNECTED")
                 and not self.app.find(role="push button", name="Proceed"), 10)
        if self.app.find(role="label", name="Second lab"):
            raise StepFailed("the gateway left by Escape was saved")
        home = self.named_focus("connection screen")
        return (f"{nodes} accessible nodes read well; name and address typed; Tab went {' > '.join(passed)}; "
                f"Escape back to the saved gateways (focus '{back.get_name()}') and to the connection screen "
                f"(focus '{home.get_name()}')")

    def kb_disconnected(self):
        wait_for("the network detected", lambda: next((n for n in ("TRUSTED NETWORK", "UNTRUSTED NETWORK",
                                                                   "CAPTIVE NETWORK")
                                                       if self.app.find(role="label", name=n)), None), 30)
        wait_for("an enabled connect button", lambda: (b := self.connect_button()) and enabled(b) and b, 10)
        nodes = self.check_tree("connection screen")
        start = self.app.focused()
        passed = [start.get_name() if start else "(nothing)"]
        passed += self.tab_to("the connect button", lambda n: n.get_role_name() == "push button"
                              and n.get_name() == "Connect")
        # Visual order: the header's close button, then the bar, then the page.
        order = [n for n in ("Close", "Settings", "Connect") if n in passed]
        if order != ["Close", "Settings", "Connect"] or passed.index("Close") > passed.index("Settings"):
            raise StepFailed(f"Tab went {' > '.join(passed)}, not from the header through the bar to the page")
        return f"{nodes} accessible nodes read well; Tab went {' > '.join(passed)}"

    def kb_privacy(self):
        keys("Return")
        wait_for("the privacy policy page", lambda: self.app.find(role="label", name="Privacy policy"), 10)
        nodes = self.check_tree("privacy policy page")
        # The page opens with the focus on its text, which shows it as the buttons do.
        text = wait_for("the privacy text focused", lambda: self.focused_is(
            lambda n: n.get_name() == "Privacy policy") and self.app.focused(), 5)
        ring = self.ring_seen(text)
        passed = self.tab_to("the Accept button", lambda n: n.get_name() == "Accept")
        accept = self.ring_seen(self.app.focused())
        return f"{nodes} accessible nodes read well; {ring}; Tab went {' > '.join(passed)}, {accept}"

    def kb_credentials(self):
        keys("space")
        password = wait_for("the credentials page", self.credentials_page, 30)
        # The prompt opens with its first empty field focused: the password when the sign-in
        # that downloaded the profile left the user name in it.
        user = wait_for("the credentials page's 'User name' field", lambda: self.app.find(role="text", name="User name"), 5)
        kept = Atspi.Text.get_text(user, 0, -1)
        if kept not in ("", self.args.user):
            raise StepFailed(f"the user name field reads '{kept}'")
        first = "password text" if kept else "text"
        wait_for(f"the first empty field focused ({first})", lambda: self.focused_is(
            lambda n: n.get_role_name() == first and n.get_name() in ("User name", "Password")), 5)
        nodes = self.check_tree("credentials page")
        if not kept:
            type_keys(self.args.user)
            keys("Tab")
        wait_for("the password field focused", lambda: self.focused_is(lambda n: n.get_role_name() == "password text"), 3)
        type_keys(self.args.password)
        # A password field tells its length only.
        if Atspi.Text.get_character_count(password) != len(self.args.password):
            raise StepFailed("the password field did not take the typed password")
        passed = self.tab_to("the Proceed button", lambda n: n.get_name() == "Proceed", limit=4)
        # Cancel is on the left of Proceed, so Tab meets it first.
        if "Cancel" not in passed:
            raise StepFailed(f"Tab went {' > '.join(passed)}: Cancel was not before Proceed")
        return (f"{nodes} accessible nodes read well; {'password' if kept else 'user name'} focused first; "
                f"Tab went {' > '.join(passed)}")

    def kb_connected(self):
        keys("Return")
        wait_for("VPN CONNECTED", lambda: self.status("VPN CONNECTED"), 40)
        when = wait_for("the connection time", self.connection_time, 5)
        nodes = self.check_tree("connected screen")
        return f"VPN CONNECTED for {when}; {nodes} accessible nodes read well"

    def kb_reopened(self):
        self.window_hidden()
        # The second start's alert is answered by keys too: Return on its window.
        def by_keys(again, ok):
            alert = wait_for("the alert's window", lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(again.pid)],
                capture_output=True, text=True, timeout=10).stdout.split(), 10)
            subprocess.run(["xdotool", "windowfocus", "--sync", alert[-1]], check=True, timeout=10)
            keys("Return")
        self.second_start(by_keys)
        subprocess.run(["xdotool", "windowfocus", "--sync", self.wid], check=True, timeout=10)
        passed = self.tab_to("the disconnect button", lambda n: n.get_role_name() == "push button"
                             and n.get_name() == "Disconnect")
        ring = self.ring_seen(self.app.focused())
        return f"window back; Tab went {' > '.join(passed)}, {ring}"

    def kb_disconnected_again(self):
        keys("space")
        wait_for("VPN DISCONNECTED after the disconnect", lambda: self.status("VPN DISCONNECTED"), 30)
        return "VPN DISCONNECTED by Space on the focused button"

    def kb_settings(self):
        self.tab_to("the Settings button", lambda n: n.get_name() == "Settings" and n.get_role_name() == "push button")
        keys("Return")
        tab = wait_for("the settings tabs", lambda: self.app.find(role="page tab", name="Network"), 10)
        nodes = self.check_tree("settings page")
        selected = lambda name: (t := self.app.find(role="page tab", name=name)) and \
            t.get_state_set().contains(Atspi.StateType.SELECTED)
        wait_for("the Network tab selected", lambda: selected("Network"), 5)
        # The page change leaves the focus on a named control, here the first tab.
        first = wait_for("a named focus on the settings page",
                         lambda: (n := self.app.focused()) is not None and (n.get_name() or "").strip() and n, 5)
        if first.get_role_name() != "page tab":
            self.tab_to("the Network tab", lambda n: n.get_role_name() == "page tab")
        keys("Right")
        wait_for("the VPN Profiles tab selected by the Right key", lambda: selected("VPN Profiles"), 5)
        keys("Left")
        wait_for("the Network tab selected again by the Left key", lambda: selected("Network"), 5)
        # The tab bar is one Tab stop, and so is the profile row's list of settings: Tab goes from
        # the shown tab into its page, and Down moves within the row's list.
        keys("Right")
        wait_for("the VPN Profiles tab selected by the Right key", lambda: selected("VPN Profiles"), 5)
        passed = self.tab_to("the profile row's server setting",
                             lambda n: n.get_role_name() == "list item" and n.get_name().startswith("Server "))
        if any(name in ("Network", "Logs", "About") for name in passed):
            raise StepFailed(f"Tab went through the other tabs: {' > '.join(passed)}")
        keys("Down")
        wait_for("the row's next setting focused by Down", lambda: self.focused_is(
            lambda n: n.get_role_name() == "list item" and n.get_name().startswith("Auth Profile")), 3)
        keys("Up")
        wait_for("the server setting focused again by Up", lambda: self.focused_is(
            lambda n: n.get_name().startswith("Server ")), 3)
        keys("Return")
        servers = wait_for("the Servers list", lambda: self.app.find(role="heading", name="Servers"), 10).get_name()
        inside = self.named_focus("Servers list").get_name()
        keys("Escape")
        wait_for("the settings page again", lambda: self.app.find(role="page tab", name="VPN Profiles")
                 and not self.app.find(role="heading", name="Servers"), 10)
        return (f"{nodes} accessible nodes read well; focus on '{first.get_name()}' first; "
                f"Right and Left switched the tabs ({tab.get_name()}); Tab went {' > '.join(passed)}; Down and "
                f"Up moved within the profile's settings; Return opened '{servers}' (focus "
                f"'{inside}'), Escape came back")

    def kb_escape(self):
        # One level back: Settings leave to the main page, whose Escape then hides the window.
        keys("Escape")
        wait_for("the main page back from Settings by Escape",
                 lambda: self.status("VPN DISCONNECTED") and not self.app.find(role="page tab", name="Network"), 10)
        if not self.app.window_showing():
            raise AssertionError("Escape on Settings hid the whole window")
        keys("Escape")
        wait_for("the window hidden by Escape on the main page", lambda: not self.app.window_showing(), 10)
        return "Escape left Settings to the main page, then hid the window"

    def run_keyboard(self):
        self.step("desktop", self.kb_desktop)
        self.step("server-set-up", self.kb_server_setup)
        self.step("sign-in", self.kb_sign_in)
        self.step("saved-gateways", self.kb_saved_gateways)
        self.step("add-gateway", self.kb_add_gateway)
        self.step("disconnected", self.kb_disconnected)
        self.step("privacy-policy", self.kb_privacy)
        self.step("credentials", self.kb_credentials)
        self.step("connected", self.kb_connected, settle=0.1)
        self.step("reopened", self.kb_reopened)
        self.step("disconnected-again", self.kb_disconnected_again)
        self.step("settings", self.kb_settings)
        self.step("escape", self.kb_escape, shot=False)

    def run(self):
        wait_for("MacKova on the accessibility bus", self.app.root, 30)
        if self.args.walk == "keyboard":
            self.run_keyboard()
            return
        if self.args.walk == "captive":
            # The detection's probe gives up after 10 s: the connect must start before that.
            self.step("disconnected", self.disconnected_screen, shot=False,
                      why="the held probe does not wait for pictures")
            self.step("connecting", self.connecting_held, settle=0.1)
            self.step("captive-portal", self.portal_stops_connect)
            self.step("no-retry", self.no_retry)
            return
        if self.args.walk in ("silent", "wrongpsk"):
            self.step("disconnected", self.disconnected_screen)
            self.step("connecting", self.connecting_held, settle=0.1)
            if self.args.walk == "silent":
                self.step("silent-gateway", self.silent_gateway, settle=0.1)
            else:
                self.step("refused-psk", self.refused_psk, settle=0.1)
            self.step("no-prompt", self.no_prompt, shot=False, why="nothing changes on the screen")
            return
        if self.args.walk == "onboarding":
            self.step("no-profile", self.no_profile)
            self.step("add-gateway", self.server_page)
            self.step("sign-in", self.sign_in_page)
            self.step("wrong-password", self.wrong_password)
            self.step("profile-downloaded", self.profile_downloaded)
        if self.args.walk == "autologin":
            self.step("auto-login", self.privacy_policy_on_its_own)
        else:
            self.step("disconnected", self.disconnected_screen)
            if self.args.walk != "onboarding":
                self.step("saved-gateways", self.saved_gateways)
                self.step("saved-gateways-closed", self.saved_gateways_closed)
            if self.args.walk == "dark":
                self.step("settings", self.settings_lists)
                self.step("settings-scroll-bar", self.settings_scroll_bar, shot=False,
                          why="it reads the settings picture")
                self.step("settings-closed", self.settings_closed)
            self.step("privacy-policy", self.privacy_policy)
        self.step("connecting", self.connect)
        self.step("credentials", self.credentials)
        # No page moves once the tunnel is up, and the window folds into the tray 2 s after it:
        # the picture is taken at once.
        self.step("connected", self.connected, settle=0.1)
        self.step("window-hidden", self.window_hidden, shot=False)
        self.step("traffic", self.traffic)
        self.step("disconnected-again", self.disconnect)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--walk", choices=["stored", "onboarding", "autologin", "captive", "keyboard", "dark", "silent",
                                                "wrongpsk"], default="stored")
    parser.add_argument("--app", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--gateway", default="192.0.2.1")
    parser.add_argument("--user", default="alice")
    parser.add_argument("--password", default="alicepw")
    args = parser.parse_args()
    try:
        Walk(args).run()
    except StepFailed as e:
        print(f"FAIL start: {e}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
