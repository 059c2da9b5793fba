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
