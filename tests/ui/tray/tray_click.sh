#!/usr/bin/env bash
# Runs inside xvfb-session: starts the XEmbed tray host, then the tray click program; the host is
# ended by its own process id.
set -u
trayer --edge top --align right --widthtype request --height 24 --SetDockType true --transparent false &
host=$!
"$1" "$2"
rc=$?
kill "$host" 2>/dev/null
wait "$host" 2>/dev/null
exit $rc
