#!/usr/bin/env bash
# What the gateway lists while the tunnel is up. Source this file, then:
#
#   lab_gateway_sas SAS   prints what is missing and returns 1 unless SAS (the gateway's
#                         `swanctl --list-sas` output) holds an established IKE SA and an
#                         installed CHILD_SA; the message carries the listing.
#
# Use: why=$(lab_gateway_sas "$sas") || fail "$why"

lab_gateway_sas() {
  local sas=$1
  # A here-string, not a pipe: grep -q leaving early cannot fail the check under pipefail.
  grep -q ESTABLISHED <<<"$sas" || { echo "no IKE SA at the gateway; it listed: [$sas]"; return 1; }
  grep -q INSTALLED <<<"$sas" || { echo "no CHILD_SA at the gateway; it listed: [$sas]"; return 1; }
}
