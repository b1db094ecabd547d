#!/usr/bin/env bash
# Runs inside dbus-run-session and xvfb-session: the probe speaks AT-SPI (the accessibility bus is
# started on demand), the listener reads it. Both are ended by their own process ids.
#   atspi_bus.sh PROBE_PROGRAM [LISTENER]   (the listener: atspi_listener.py unless named)
set -u
program=${1:?program}
here=$(cd "$(dirname "$0")" && pwd)
reader=${2:-$here/atspi_listener.py}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
  { echo "skipped: python3-gi with gir1.2-atspi-2.0 missing"; exit 77; }
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
# A runtime folder of this run's own: the accessibility bus puts its socket there, so runs side by
# side never share one (without it the socket is ~/.cache/at-spi/bus for every run).
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.UpdateActivationEnvironment dict:string:string:XDG_RUNTIME_DIR,"$XDG_RUNTIME_DIR" > /dev/null ||
  { echo "FAIL: the session bus did not take the runtime folder"; exit 1; }
# The accessibility bus and its registry come up first, as on a desktop: two clients asking for
# them at once can leave the registry unregistered.
address=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress) ||
  { echo "FAIL: no accessibility bus"; exit 1; }
address=$(echo $address)
dbus-send --bus="$address" --print-reply --dest=org.a11y.atspi.Registry /org/a11y/atspi/registry \
  org.freedesktop.DBus.Peer.Ping > /dev/null || { echo "FAIL: the accessibility registry did not start"; exit 1; }
"$program" "$work" &
probe=$!
/usr/bin/python3 "$reader" "$work"
listener=$?
wait "$probe"
rc=$?
[ $listener -eq 0 ] && [ $rc -eq 0 ] || { echo "FAIL: listener $listener, probe $rc"; exit 1; }
echo "accessibility bus: $(basename "$reader") found what it looks for"
