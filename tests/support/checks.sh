# Checks of the end-to-end scripts: each is counted, a failed one is named and the script goes on.
# Sourced; the script ends with its own summary of passed and failures.
passed=0
failures=0
check() {  # check NAME CONDITION...
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failures=$((failures + 1))
  fi
}
wait_for() {  # wait_for SECONDS CONDITION...
  local limit=$(($1 * 10))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# use_work_folder NAME: a fresh folder in $work for one script, removed at its end when every check
# passed (kept to look at otherwise), with the update host started in $work/host stopped. The
# launcher runs without a display unless a step sets one.
use_work_folder() {
  work=$(mktemp -d "/tmp/ravenmoor-$1.XXXXXX")
  chmod 755 "$work"
  trap 'stop_update_host "$work/host"; [ $failures -eq 0 ] && rm -rf "$work"' EXIT
  unset DISPLAY WAYLAND_DISPLAY
}
