# CPU a process spent, read from /proc, for the benchmark scripts. Source it.

TICKS=$(getconf CLK_TCK)

# cpu_ticks PID: utime + stime of a process so far, in clock ticks (0 once
# it has gone).
cpu_ticks() {
  local stat rest
  stat=$(cat "/proc/$1/stat") || { echo 0; return; }
  rest=${stat##*) }
  set -- $rest
  echo $((${12} + ${13}))
}
