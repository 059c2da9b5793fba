#!/usr/bin/env bash
# What each program and script says when asked for help or given what it does not take: its usage
# on the right stream and its exit status, without doing any of its work (no build, no lock, no
# game folder made). Then the machine-wide build lock naming who holds it to one who waits.
# Usage: usage_e2e.sh LAUNCHER PUBLISH SOURCE_DIR BUILD_DIR
set -uo pipefail
launcher="$1" publish="$2" source_dir="$3" build_dir="$4"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"

use_work_folder usage
mkdir -p "$work/run" "$work/config"
# Whatever a row would wrongly build or wait for uses this lock, which the test holds all along.
export RAVENMOOR_BUILD_LOCK="$work/build.lock"
exec 8>> "$RAVENMOOR_BUILD_LOCK"
flock 8
echo "process 1 (a build that never ends) since 00:00:00" > "$RAVENMOOR_BUILD_LOCK"

s="$source_dir/scripts"
# command | expected status | where the usage goes (out, err) | a text it must say
rows=(
  "$launcher --help|0|out|Exit status: 0 up to date"
  "$launcher -h|0|out|--version  the launcher's version"
  "$launcher --version|0|out|update hosts: http://$main_host$main_base_path https://$main_host$main_base_path"
  "$launcher --play|2|err|unknown argument \"--play\""
  "$launcher --help --version|2|err|--help goes alone"
  "$launcher Zenith.exe|2|err|Usage:"
  "$publish --help|0|out|Usage: ravenmoor-publish"
  "$publish --bogus|2|err|unknown option --bogus"
  "$s/build --help|0|out|Usage: scripts/build"
  "$s/build nosuch|2|err|no preset \"nosuch\""
  "$s/test --help|0|out|Usage: scripts/test"
  "$s/test nosuch|2|err|no tests for a preset \"nosuch\""
  "$s/demo --help|0|out|Usage: scripts/demo"
  "$s/demo --bogus|2|err|unknown argument \"--bogus\""
  "$s/serve-host --help|0|out|Exit status: 0 stopped by Ctrl-C"
  "$s/serve-host|2|err|Usage: scripts/serve-host"
  "$s/serve-host $work/run|2|err|holds no Patch.txt"
  "$s/setup --help|0|out|Usage: scripts/setup"
  "$s/setup now|2|err|it takes no arguments"
  "$s/build-launcher --help|0|out|Usage: scripts/build-launcher"
  "$s/build-launcher|2|err|--host is missing"
  "$s/build-launcher --host update.example.net --public-key 1234|2|err|--public-key takes 64 hexadecimal digits"
  "$s/format-check --help|0|out|Usage: scripts/format-check"
  "$s/format-check --all|2|err|Usage: scripts/format-check"
  "$s/fuzz --help|0|out|Usage: scripts/fuzz"
  "$s/fuzz forever|2|err|is not a number of seconds"
  "$s/windows-deps --help|0|out|Usage: scripts/windows-deps"
  "$s/windows-deps now|2|err|it takes no arguments"
  "$s/wine-run --help|0|out|Usage: scripts/wine-run"
  "$s/wine-run|2|err|Usage: scripts/wine-run"
  "$s/wine-server --help|0|out|Usage: scripts/wine-server"
  "$s/wine-server restart|2|err|usage:"
  "$source_dir/bench/whole-run --help|0|out|usage: whole-run"
)
for row in "${rows[@]}"; do
  IFS='|' read -r command status stream text <<< "$row"
  name="${command#"$source_dir/"}"
  name="${name#"$launcher"}" && [ "$name" != "${command#"$source_dir/"}" ] && name="launcher$name"
  # From an empty folder of its own, with a configuration folder of its own: nothing may appear.
  rm -rf "$work/run" "$work/config" && mkdir -p "$work/run" "$work/config"
  (cd "$work/run" && exec timeout 60 $command < /dev/null > "$work/out" 2> "$work/err")
  got=$?
  check "$name: exit status $status (got $got)" test "$got" -eq "$status"
  check "$name: says \"$text\" on standard $stream" grep -qF -- "$text" "$work/$stream"
  other=out && [ "$stream" = out ] && other=err
  [ "$status" -eq 0 ] && check "$name: nothing on standard $other" test ! -s "$work/$other"
  check "$name: touches nothing" test -z "$(find "$work/run" "$work/config" -mindepth 1 -print -quit)"
done

# The lock: one who waits is told who holds it (here after its first few seconds), and goes on once
# the holder lets go.
(exec 8>&- && source "$source_dir/scripts/lib/build-lock.sh" && take_build_lock "a waiting build" && echo "built") \
  > "$work/waiting.out" 2>&1 &
waiting=$!
check "a build that waits says who holds the lock" \
  wait_for 30 grep -q "a waiting build: waiting for the machine-wide build lock $work/build.lock, held by process 1 (a build that never ends) since 00:00:00" "$work/waiting.out"
check "it has not gone on meanwhile" bash -c "! grep -q built '$work/waiting.out'"
exec 8>&-
check "it goes on once the lock is let go" wait_for 30 grep -q "^built$" "$work/waiting.out"
wait "$waiting"
check "the new holder leaves its note" grep -q "^process [0-9]* (a waiting build) since " "$work/build.lock"

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
