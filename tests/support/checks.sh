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
# launcher runs without a display unless a step sets one, and keeps what it sets for the game client
# (the compatibility layers of every folder it ran in) in $work/config, not in the user's own.
use_work_folder() {
  work=$(mktemp -d "/tmp/ravenmoor-$1.XXXXXX")
  chmod 755 "$work"
  export XDG_CONFIG_HOME="$work/config"
  trap 'stop_update_host "$work/host"; [ $failures -eq 0 ] && rm -rf "$work"' EXIT
  unset DISPLAY WAYLAND_DISPLAY
}
# serve_game TREE [DIRECTIVE...]: nginx serving TREE under /aux/ on a free loopback port (in
# $work/host, stopping the one there), with libcurl's http_proxy pointed at it. The launcher asks the
# build's default host, but on a shared machine that port may belong to someone else; through the
# proxy the launcher's plain-HTTP requests reach this test's nginx (which answers an absolute URL
# from the same tree), and tests that run at once never meet. The https twin of the default host is
# asked directly and fails, as it does against any plain-HTTP host.
serve_game() {
  local tree="$1" port
  shift
  stop_update_host "$work/host"
  unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  for _ in $(seq 40); do
    port=$((20000 + RANDOM % 12000))  # below the range the kernel hands out for outgoing connections
    [ "$port" = "${default_host_port:-}" ] && continue  # the demo's
    (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null && continue
    if start_update_host "$tree" "$port" "$work/host" "$@"; then
      export http_proxy="http://127.0.0.1:$port"
      return 0
    fi
  done
  return 1
}
