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

#   lab_gateway_clear CHARON_NS NS DIR
#                         prints the listing and returns 1 while the gateway (charon-ns NS DIR)
#                         still lists an established IKE SA after 5 s: the client's Delete or
#                         refusal never reached it (a half-closed SA held until its lifetime).
lab_gateway_clear() {
  local sas
  for _ in $(seq 1 50); do
    sas=$("$1" swanctl "$2" "$3" --list-sas)
    grep -q ESTABLISHED <<<"$sas" || return 0
    sleep 0.1
  done
  echo "the gateway still holds an SA: [$sas]"; return 1
}
