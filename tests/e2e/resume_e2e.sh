#!/usr/bin/env bash
# The built Linux launcher against nginx (reached as the build's default host through serve_game's proxy) with a
# throttled line: what the terminal shows of speed and time left, a launcher killed mid-download that
# goes on from its partial file at the next start, and (with Xvfb) the GTK window while it downloads.
# Usage: resume_e2e.sh LAUNCHER PUBLISH SOURCE_DIR BUILD_DIR
set -uo pipefail
launcher="$1" publish="$2" source_dir="$3" build_dir="$4"
artifacts="$build_dir/test-artifacts"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"

use_work_folder resume

game="$work/game"
mkdir -p "$game/data"
head -c 50000 /dev/urandom > "$game/Zenith.exe"
head -c 1500000 /dev/urandom > "$game/data/big.pak"
"$publish" --version 3 --launcher "$launcher" "$game" "$work/tree" >/dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/tree"
# Archives of up to 4 MiB come into memory, so only a larger one leaves bytes on disk when the
# launcher is killed.
huge="$work/huge"
mkdir -p "$huge/data"
cp "$game/Zenith.exe" "$huge/"
head -c 6000000 /dev/urandom > "$huge/data/big.pak"
"$publish" --version 3 --launcher "$launcher" "$huge" "$work/huge-tree" >/dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/huge-tree"
archive_size=$(stat -c %s "$work/huge-tree/data/big.pak.zip")

new_folder() {  # a copy of a game (the first one unless named) without its big file, with the current launcher
  local f="$work/$1" from="${2:-$game}"
  cp -r "$from" "$f"
  rm "$f/data/big.pak"
  cp "$launcher" "$f/ravenmoor.launcher.exe"
  echo "$f"
}

# 1. Throttled to 300 KB/s, in a pipe: the terminal prints bytes done of the bytes to fetch, the
#    speed and the time left, and no guess before the first second.
serve_game "$work/tree" "limit_rate 300k;" || { echo "nginx did not start"; exit 1; }
f=$(new_folder throttled)
(cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/throttled.out" 2>&1)
check "throttled run exits 0" test $? -eq 0
check "throttled run updated the folder" cmp -s "$game/data/big.pak" "$f/data/big.pak"
line=$(grep -E '^[0-9.]+ (KB|MB) of 1\.4 MB, [0-9.]+ KB/s, [0-9]+ s left$' "$work/throttled.out" | tail -n 1)
check "speed and time left shown" test -n "$line"
echo "terminal showed: $line"
speed=$(echo "$line" | sed -E 's/.*, ([0-9.]+) KB\/s.*/\1/')
check "speed near the host's limit of 300 KB/s" awk -v s="${speed:-0}" 'BEGIN { exit !(s > 150 && s < 450) }'
echo "first shown: $(grep -E ' of 1\.4 MB' "$work/throttled.out" | head -n 1)"

# 2. Killed hard mid-download: the bytes so far stay beside the archive, and the next start asks
#    only for the rest.
serve_game "$work/huge-tree" "limit_rate 200k;" || { echo "nginx did not restart"; exit 1; }
f=$(new_folder killed "$huge")
(cd "$f" && exec ./ravenmoor.launcher.exe < /dev/null > "$work/killed.out" 2>&1) &
pid=$!
check "bytes arrive" wait_for 20 bash -c "test \$(stat -c %s '$f/data/big.pak.zip.part' 2>/dev/null || echo 0) -gt 300000"
kill -9 "$pid"
wait "$pid" 2> /dev/null
kept=$(stat -c %s "$f/data/big.pak.zip.part" 2> /dev/null || echo 0)
check "partial file kept" test "$kept" -gt 0
check "its validator kept beside it" grep -q '^ETag: ' "$f/data/big.pak.zip.part.tag"
check "no archive under the archive's name" test ! -e "$f/data/big.pak.zip"
serve_game "$work/huge-tree" || { echo "nginx did not restart"; exit 1; }
: > "$work/host/logs/access.log"
kill -USR1 "$(cat "$work/host/nginx.pid")"
sleep 0.2
(cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/resumed.out" 2>&1)
check "resumed run exits 0" test $? -eq 0
check "resumed run brought the file" cmp -s "$huge/data/big.pak" "$f/data/big.pak"
check "no partial file left" test ! -e "$f/data/big.pak.zip.part" -a ! -e "$f/data/big.pak.zip.part.tag"
request=$(grep 'big.pak.zip' "$work/host/logs/access.log")
echo "after the kill: $kept of $archive_size bytes kept; the next start asked: $request"
check "the next start asked for the rest" grep -q "\" 206 $((archive_size - kept)) .*range=\"bytes=$kept-\"" <<< "$request"

# 3. The GTK window while it downloads, under Xvfb: the speed and time left under the file bar.
if command -v Xvfb >/dev/null && command -v import >/dev/null; then
  serve_game "$work/huge-tree" "limit_rate 100k;" || { echo "nginx did not restart"; exit 1; }
  f=$(new_folder gtk "$huge")
  display_number=$((90 + RANDOM % 400))
  Xvfb ":$display_number" -screen 0 800x600x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb=$!
  sleep 1
  (cd "$f" && DISPLAY=":$display_number" exec timeout 60 ./ravenmoor.launcher.exe < /dev/null > /dev/null 2>&1) &
  gtk=$!
  check "gtk download under way" wait_for 20 test -e "$f/data/big.pak.zip.part"
  sleep 4
  mkdir -p "$artifacts"
  DISPLAY=":$display_number" import -window root "$artifacts/gtk-launcher-downloading.png" 2> /dev/null
  check "screenshot taken" test -s "$artifacts/gtk-launcher-downloading.png"
  kill "$gtk" 2> /dev/null
  wait "$gtk" 2> /dev/null
  kill "$xvfb" 2> /dev/null
  wait "$xvfb" 2> /dev/null
fi

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
