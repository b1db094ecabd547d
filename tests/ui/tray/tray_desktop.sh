#!/usr/bin/env bash
# Runs inside xvfb-session and dbus-run-session (a private session bus): the tray item under an
# XEmbed host (trayer), then under a StatusNotifierItem watcher of our own. Every helper started
# here is ended by its own process id.
#   tray_desktop.sh TRAY_DESKTOP_PROGRAM
set -u
program=${1:?program}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

trayer --edge top --align right --widthtype request --height 24 --SetDockType true --transparent false &
host=$!
"$program" xembed
xembed=$?
kill "$host" 2>/dev/null
wait "$host" 2>/dev/null
[ $xembed -eq 0 ] || { echo "FAIL: under the XEmbed host"; exit 1; }

# No tray host when the program starts; a watcher of our own comes after it and gets the item.
KOVA_TRAY_READY="$work/late-ready" KOVA_SNI_DONE="$work/late-done" "$program" late-sni &
late=$!
for _ in $(seq 1 100); do
  [ -e "$work/late-ready" ] && break
  sleep 0.1
done
/usr/bin/python3 "$here/sni_watcher.py" "$work/late-done" Kova com.zarvo.kova.MacKova-connected \
  "Kova: VPN connected to vpn.example.com" &
watcher=$!
wait "$late"
lateRc=$?
wait "$watcher"
lateVerdict=$?
[ $lateRc -eq 0 ] && [ $lateVerdict -eq 0 ] || { echo "FAIL: a watcher started later ($(cat "$work/late-done" 2>/dev/null))"; exit 1; }
# The next watcher waits until this one has let its name go.
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean false' && break
  sleep 0.1
done

/usr/bin/python3 "$here/sni_watcher.py" "$work/sni-done" Kova com.zarvo.kova.MacKova-connected \
  "Kova: VPN connected to vpn.example.com" &
watcher=$!
# The watcher owns its name before the item looks for it.
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
KOVA_SNI_DONE="$work/sni-done" "$program" sni
sni=$?
wait "$watcher"
verdict=$?
[ $sni -eq 0 ] && [ $verdict -eq 0 ] || { echo "FAIL: under the StatusNotifierItem watcher ($(cat "$work/sni-done" 2>/dev/null))"; exit 1; }
echo "tray desktop: XEmbed, StatusNotifierItem and a StatusNotifierItem host started later all show the state"
