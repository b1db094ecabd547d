#!/usr/bin/env bash
# Network-namespace helpers for lab tests. Source this file, then:
#
#   lab_require_root                 exit 77 (CTest "skipped") unless root with ip netns
#   lab_netns_new VAR TAG            make a namespace with a unique name, store it in VAR
#   lab_veth NS_A IF_A ADDR_A NS_B IF_B ADDR_B   veth pair between two namespaces, up
#   lab_ns NS cmd...                 run a command in a namespace
#   lab_resolv_conf NS TEXT          give the namespace its own /etc/resolv.conf (seen by
#                                    `ip netns exec`)
#   lab_tmpdir VAR                   a private temporary folder, removed at exit
#   lab_on_exit "cmd"                run a command at exit (before the namespaces go)
#
# Everything made here is removed by one EXIT trap, whatever ends the script. Names carry
# the process id and a random part, so parallel runs never meet.

LAB_NETNS=()
LAB_TMPDIRS=()
LAB_RESOLV_DIRS=()
LAB_EXIT_CMDS=()
LAB_VETH_N=0
LAB_RUN_ID="$$$(printf '%04x' $((RANDOM)))"

lab_cleanup() {
  local rc=$?
  local c ns d
  for c in "${LAB_EXIT_CMDS[@]}"; do eval "$c" >/dev/null 2>&1 || true; done
  for ns in "${LAB_NETNS[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
  done
  sleep 0.2
  for ns in "${LAB_NETNS[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  for d in "${LAB_RESOLV_DIRS[@]}"; do rm -rf "$d"; done
  for d in "${LAB_TMPDIRS[@]}"; do rm -rf "$d"; done
  exit "$rc"
}
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

lab_require_root() {
  if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
    echo "lab: needs root and iproute2; skipped" >&2
    exit 77
  fi
  local probe="kvprobe${LAB_RUN_ID}"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "lab: cannot create network namespaces; skipped" >&2
    exit 77
  fi
  ip netns del "$probe" 2>/dev/null || true
}

lab_netns_new() {
  local var=$1 tag=${2:-ns}
  local name="kv${tag:0:4}${LAB_RUN_ID}${#LAB_NETNS[@]}"
  ip netns add "$name" || return 1
  LAB_NETNS+=("$name")
  ip -n "$name" link set lo up
  printf -v "$var" '%s' "$name"
}

lab_veth() {
  local nsa=$1 ifa=$2 addra=$3 nsb=$4 ifb=$5 addrb=$6
  # Short temporary names (IFNAMSIZ), unique per run and per pair.
  local tmp="kv${LAB_RUN_ID: -6}${LAB_VETH_N}"
  LAB_VETH_N=$((LAB_VETH_N + 1))
  ip link add "${tmp}a" type veth peer name "${tmp}b" || return 1
  ip link set "${tmp}a" netns "$nsa" && ip -n "$nsa" link set "${tmp}a" name "$ifa"
  ip link set "${tmp}b" netns "$nsb" && ip -n "$nsb" link set "${tmp}b" name "$ifb"
  [ -n "$addra" ] && ip -n "$nsa" addr add "$addra" dev "$ifa"
  [ -n "$addrb" ] && ip -n "$nsb" addr add "$addrb" dev "$ifb"
  ip -n "$nsa" link set "$ifa" up
  ip -n "$nsb" link set "$ifb" up
}

lab_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

lab_resolv_conf() {
  local ns=$1 text=$2
  mkdir -p "/etc/netns/$ns"
  LAB_RESOLV_DIRS+=("/etc/netns/$ns")
  printf '%s\n' "$text" > "/etc/netns/$ns/resolv.conf"
}

lab_tmpdir() {
  local var=$1 d
  d=$(mktemp -d "${TMPDIR:-/tmp}/kova-lab-XXXXXX") || return 1
  LAB_TMPDIRS+=("$d")
  printf -v "$var" '%s' "$d"
}

lab_on_exit() { LAB_EXIT_CMDS+=("$1"); }
