#!/usr/bin/env bash
# Runs a command with DISPLAY set to an X server of its own (Xvfb, 1024x768, 24 bits), ended
# afterwards whatever the command did. A listing of tests (--gtest_list_tests) runs as it is.
# Usage: with_xvfb.sh [--wine-prefix DIR] COMMAND [ARGUMENT...]
#
# --wine-prefix: the command runs wine programs with windows, in DIR (made at first use). Wine's
# desktop takes the X display of the first program that needs it, lives a second beyond the last one
# and takes down a program that starts in that second, silently and with status 0; and it dies with
# its X server. So the programs with windows get a wine prefix of their own, one command at a time
# (the others wait), and its wine server with everything in it ends before the X server does.
#
# A Google Test run (--gtest_filter) that ends with status 0 must also say that it passed a test.
set -uo pipefail
prefix="" locked=false
if [ "${1:-}" = --wine-prefix ]; then
  prefix="$2"
  shift 2
  if [ "${1:-}" = --locked ]; then
    locked=true
    shift
  fi
fi
gtest=false
for argument in "$@"; do
  [ "$argument" != --gtest_list_tests ] || exec "$@"
  [[ "$argument" != --gtest_filter=* ]] || gtest=true
done
command -v Xvfb > /dev/null || { echo "Xvfb is not installed (scripts/setup installs it)" >&2; exit 1; }
if [ -n "$prefix" ] && ! $locked; then
  # One command at a time per prefix. The lock is held by flock itself, not passed on to the
  # programs: a wine server that outlived its command would otherwise hold it.
  mkdir -p "$(dirname "$prefix")"
  exec flock -o -w 900 "$prefix.lock" "$0" --wine-prefix "$prefix" --locked "$@"
fi

state=$(mktemp -d /tmp/ravenmoor-xvfb.XXXXXX)
xvfb=""
end_wine() {
  [ -n "$prefix" ] || return 0
  WINEPREFIX="$prefix" wineserver -k < /dev/null > /dev/null 2>&1
  WINEPREFIX="$prefix" wineserver -w < /dev/null > /dev/null 2>&1
}
finish() {
  end_wine
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2> /dev/null
    wait "$xvfb" 2> /dev/null
  fi
  rm -rf "$state"
}
trap finish EXIT
trap 'exit 143' TERM INT

if [ -n "$prefix" ]; then
  export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
  export WINEARCH=win64
  if [ ! -f "$prefix/system.reg" ]; then
    # A new prefix takes wine some seconds; its helpers' output goes nowhere.
    env -u DISPLAY wine cmd /c exit < /dev/null > /dev/null 2>&1
  fi
  if ! grep -q '^"Managed"="N"' "$prefix/user.reg" 2> /dev/null; then
    # There is no window manager: wine draws the windows' frames itself, and does not wait for a
    # window manager's word each time a window is hidden (which holds a program up for seconds).
    env -u DISPLAY wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f < /dev/null > /dev/null 2>&1
  fi
  # Whatever an earlier run left behind goes first.
  end_wine
fi

# Xvfb picks a free display number itself and writes it once it takes connections.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$state/display" > "$state/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$state/display" ] && break
  kill -0 "$xvfb" 2> /dev/null || break
  sleep 0.1
done
[ -s "$state/display" ] || { echo "Xvfb did not start:" >&2; cat "$state/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$state/display")"

if ! $gtest; then
  "$@"
  exit
fi
"$@" 2>&1 | tee "$state/output"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && ! grep -q '^\[  PASSED  \] [1-9]' "$state/output"; then
  echo "the test program ended with status 0 before it passed a test" >&2
  exit 1
fi
exit "$status"
