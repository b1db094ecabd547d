#!/usr/bin/env bash
# How a provider run through kova_lab_tunnelctl ended. Source this file, then:
#
#   lab_provider_end OUT CODE   prints what is wrong and returns 1 unless the provider ended
#                               cleanly (exit status 0, no signal, no sanitizer report) and
#                               published exactly CODE: a failure code (-14982), or "none"
#                               for a run that must end without one (a tunnel stopped by us).
#   lab_sanitizer_report OUT    the sanitizer report in OUT, if any (for a failure message)
#
# OUT is tunnelctl's standard output and error (the provider's are forwarded into them).

lab_sanitizer_report() {
  grep -A60 -m1 -E '^==[0-9]+==ERROR: |runtime error: |^SUMMARY: (Address|Undefined|Leak)Sanitizer' "$1" 2>/dev/null
}

lab_provider_end() {
  local out=$1 want=$2 end code box
  end=$(sed -n 's/^exit //p' "$out" | tail -1)
  case "$end" in
    0) ;;
    signal*) echo "the provider was ended by a ${end} (a crash)"; return 1 ;;
    hung) echo "the provider did not end after the stop"; return 1 ;;
    '') echo "tunnelctl did not report how the provider ended"; return 1 ;;
    *) echo "the provider ended with status $end"; return 1 ;;
  esac
  if lab_sanitizer_report "$out" >/dev/null; then
    echo "a sanitizer reported an error in the provider or tunnelctl"; return 1
  fi
  code=$(sed -n 's/^disconnect code \(-\{0,1\}[0-9]*\).*/\1/p' "$out" | head -1)
  box=$(sed -n 's/^mailbox //p' "$out" | tail -1)
  if [ "$want" = none ]; then
    [ -z "$code" ] || { echo "the provider published $code, none expected"; return 1; }
    return 0
  fi
  [ "$code" = "$want" ] || { echo "the provider published ${code:-no code}, $want expected"; return 1; }
  [ "$box" = "$want" ] || { echo "the status mailbox holds ${box:-nothing}, $want expected"; return 1; }
}
