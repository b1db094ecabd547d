# Sourced by the benches: how much of the CPU time the host took back (steal) while the rounds
# ran, so a reader can tell a quiet run from one on a busy host. Figures from a busy host move
# by half or more between rounds; compare only what ran side by side in the same rounds.
#   stealMark             before the rounds
#   stealReport           after them: prints one line
stealMark() { _stealStart=$(head -1 /proc/stat); }
stealReport() {
  python3 - "$_stealStart" "$(head -1 /proc/stat)" <<'PY'
import sys
a = [int(x) for x in sys.argv[1].split()[1:9]]
b = [int(x) for x in sys.argv[2].split()[1:9]]
d = [y - x for x, y in zip(a, b)]
user, nice, system, idle, iowait, irq, softirq, steal = d
busy = user + nice + system + irq + softirq + steal
if busy > 0:
    print("  host during the rounds: steal %.0f%% of the busy CPU time (%.1f%% of all)" % (100 * steal / busy, 100 * steal / sum(d)))
PY
}
