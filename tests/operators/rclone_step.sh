#!/usr/bin/env bash
# Stands in for rclone during an upload in the operators' tests. It runs the real rclone and then,
# after every call that may have changed the host, runs a launcher check from a fresh copy of each
# player folder in OPS_PLAYERS (named <name>@<installed version>) against OPS_URL, and logs
# "<step number> | <rclone command> <what it writes> | <player> | <outcome> | <what the folder holds>"
# to OPS_LOG. With OPS_KILL_AT set to an rclone command, it kills the upload (its parent) instead of
# running that command; with OPS_DROP set to a file, it removes that file after every command, as a
# host that loses files would.
# Environment: OPS_REAL_RCLONE, OPS_KILL_AT, OPS_DROP, OPS_URL, OPS_CHECK, OPS_PLAYERS, OPS_GAMES, OPS_LOG,
# OPS_WORK
# The command and its operands, without the options the upload gives (those with a value skip it).
words=()
skip=0
for word in "$@"; do
  if [ $skip = 1 ]; then
    skip=0
    continue
  fi
  case "$word" in
    --log-format | --config | --files-from-raw | --header-upload | --stats | --stats-log-level | --retries | \
      --low-level-retries | --differ | --format | --separator) skip=1 ;;
    -*) ;;
    *) words+=("$word") ;;
  esac
done
if [ -n "${OPS_KILL_AT:-}" ] && [ "${words[0]}" = "$OPS_KILL_AT" ]; then
  kill -KILL "$PPID"
  exit 1
fi
"$OPS_REAL_RCLONE" "$@"
status=$?
[ -z "${OPS_DROP:-}" ] || rm -f "$OPS_DROP"
case "${words[0]}" in lsf | cat | config | check) exit $status ;; esac
[ -n "${OPS_URL:-}" ] || exit $status

source "$(dirname "$0")/common.sh"
# The command and the file or folder it writes, relative to the host's root.
case "${words[0]}" in
  moveto) target="${words[-1]}" ;;
  copy) target="${words[2]}" ;;
  *) target="${words[1]:-}" ;;
esac
target="${target##*:}"
target="${target#"$OPS_WORK/remote"}"
count=$(($(cat "$OPS_LOG.count" 2> /dev/null || echo 0) + 1))
echo "$count" > "$OPS_LOG.count"
step="$count | ${words[0]} ${target#/}"

check_player() {  # check_player TEMPLATE: one launcher check from a copy of it, one log line
  local template="$1" name folder outcome holds game
  name=$(basename "$template")
  folder="$OPS_WORK/check-$name"
  rm -rf "$folder"
  cp -r "$template" "$folder"
  outcome=$("$OPS_CHECK" "$OPS_URL" "$folder" "${name##*@}" 2> /dev/null | cut -d' ' -f1)
  holds=other
  for game in "$OPS_GAMES"/*/; do
    same_game_files "$game" "$folder" && holds=$(basename "$game")
  done
  # Unchanged: the same files as before, besides the manifest and the log the launcher writes.
  if [ "$holds" = other ] && same_game_files "$template" "$folder" &&
    [ "$(cd "$template" && find . -type f | wc -l)" = \
      "$(cd "$folder" && find . -type f ! -name Patch.txt ! -name last_conn.log | wc -l)" ]; then
    holds=unchanged
  fi
  echo "$step | $name | $outcome | $holds" > "$folder.line"
  rm -rf "$folder"
}
# The players check at the same time, as players do; their lines are logged in a fixed order.
for template in "$OPS_PLAYERS"/*/; do check_player "${template%/}" & done
wait
for template in "$OPS_PLAYERS"/*/; do
  line="$OPS_WORK/check-$(basename "$template").line"
  cat "$line" >> "$OPS_LOG"
  rm -f "$line"
done
exit $status
