"""What the listeners on the accessibility bus share: the hand-over folder named on their command
line, and the application's root on the accessible tree."""
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

HANDOVER = sys.argv[1]


def path(name):
    return os.path.join(HANDOVER, name)


def app_root():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        if child is not None and child.get_name() == "Kova":
            return child
    return None
