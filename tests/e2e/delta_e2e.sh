#!/usr/bin/env bash
# The built Linux launcher and a pack just over the build's size for files fetched by their chunks,
# served by nginx (reached as the build's default host through serve_game's proxy): an empty folder
# is filled without asking for any chunk index; then the pack is changed in place, and in a second
# round grown by an insertion, and the launcher brings each new version into the old folder by range
# requests for the changed chunks only, as nginx's access log shows.
# Usage: delta_e2e.sh LAUNCHER PUBLISH SOURCE_DIR BUILD_DIR PACK_LIKE_FILE DELTA_MIN_BYTES
set -uo pipefail
launcher="$1" publish="$2" source_dir="$3" build_dir="$4" pack_like="$5" delta_min="$6"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"

use_work_folder delta

game="$work/game"
pack="$game/data/big.pak"
mkdir -p "$game/data"
head -c 50000 /dev/urandom > "$game/Zenith.exe"
"$pack_like" $((delta_min + (1 << 20) + 12345)) 3 > "$pack" || { echo "no pack made"; exit 1; }
version=3
publish_game() {
  "$publish" --version "$version" --launcher "$launcher" "$game" "$work/tree" > /dev/null &&
    chmod -R a+rX "$work/tree"
}
publish_game || { echo "publish failed"; exit 1; }
check "the pack has a chunk index on the host" test -s "$work/tree/data/big.pak.zip.chunks"
serve_game "$work/tree" || { echo "nginx did not start"; exit 1; }

# The folder holds every file of the game as published and nothing left over beside the pack.
same_as_game() {
  local file
  while IFS= read -r file; do
    cmp -s "$game/$file" "$f/$file" || return 1
  done < <(cd "$game" && find . -type f)
  test "$(ls -A "$f/data")" = big.pak
}
fresh_log() {
  : > "$work/host/logs/access.log"
  kill -USR1 "$(cat "$work/host/nginx.pid")"
  sleep 0.2
}
run_launcher() {  # run_launcher NAME: one update of $f, its output in $work/NAME.out
  fresh_log
  (cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/$1.out" 2>&1)
}

# 1. An empty folder: the pack comes whole, and no index is asked for (no old file to cut).
f="$work/player"
mkdir -p "$f"
cp "$launcher" "$f/ravenmoor.launcher.exe"
run_launcher fill
check "fill: exits 0" test $? -eq 0
check "fill: the folder is the published game" same_as_game
check "fill: no chunk index asked for" bash -c "! grep -q '\\.chunks' '$work/host/logs/access.log'"
check "fill: the pack came whole" grep -q 'big\.pak\.zip[? ].*" 200 ' "$work/host/logs/access.log"
check "fill: the log names no delta" bash -c "! grep -q 'files: .*delta' '$f/last_conn.log'"

# 2. A new version of the pack, into the folder holding the one before: the launcher fetches the
#    index and then only ranges of the changed chunks; its log counts what nginx sent.
update_round() {  # update_round NAME: republishes $game and updates $f from it
  local name="$1" line fetched whole sent
  cp "$work/tree/data/big.pak.zip.chunks" "$work/$name-old.chunks"
  version=$((version + 1))
  publish_game || { check "$name: publish" false; return; }
  run_launcher "$name"
  check "$name: exits 0" test $? -eq 0
  check "$name: the folder is the published game" same_as_game
  whole=$(stat -c %s "$work/tree/data/big.pak.zip")
  line=$(grep -o 'big\.pak: delta: [0-9]* of [0-9]* bytes' "$f/last_conn.log")
  echo "$name: $line"
  fetched=$(echo "$line" | sed -E 's/.*delta: ([0-9]+) of.*/\1/')
  check "$name: the log says what the delta fetched of the archive" test -n "$line" -a "${line##* of }" = "$whole bytes"
  check "$name: well below the whole archive" test "$((${fetched:-$whole} * 8))" -lt "$whole"
  python3 "$source_dir/tests/e2e/delta_requests.py" "$work/host/logs/access.log" data/big.pak.zip \
    "$work/$name-old.chunks" "$work/tree/data/big.pak.zip.chunks" "$whole" > "$work/$name.requests"
  check "$name: only the changed chunks asked for, by ranges" test $? -eq 0
  cat "$work/$name.requests"
  sent=$(tail -n 1 "$work/$name.requests" | sed -n 's/^fetched //p')
  check "$name: the log's figure is what nginx sent" test "${sent:-x}" = "${fetched:-y}"
}

# Some KiB changed in place near the middle.
python3 - "$pack" <<'PY'
import random, sys
with open(sys.argv[1], "r+b") as f:
    size = f.seek(0, 2)
    f.seek(size // 2)
    f.write(random.Random(5).randbytes(12 * 1024))
PY
update_round in-place

# Some KiB inserted a little after the middle: the chunks after it move, and are found all the same.
python3 - "$pack" <<'PY'
import random, sys
with open(sys.argv[1], "rb") as f:
    data = f.read()
at = len(data) // 2 + 3 * 1024 * 1024
with open(sys.argv[1], "wb") as f:
    f.write(data[:at] + random.Random(6).randbytes(20 * 1024) + data[at:])
PY
update_round inserted

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
