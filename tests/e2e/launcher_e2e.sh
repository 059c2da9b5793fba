#!/usr/bin/env bash
# The built Linux launcher in temporary game folders, updated from nginx (reached as the build's
# default host through serve_game's proxy): scripted through a pipe, driven through a pseudo-terminal, the self-update
# hand-over over three starts, closing during a run that never ends, and the exit statuses.
# Usage: launcher_e2e.sh LAUNCHER PUBLISH SOURCE_DIR BUILD_DIR
set -uo pipefail
launcher="$1" publish="$2" source_dir="$3" build_dir="$4"
artifacts="$build_dir/test-artifacts"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"

use_work_folder e2e

# The published game; its clients write their command lines where the test can read them.
game="$work/game"
mkdir -p "$game/data" "$game/solstice"
head -c 50000 /dev/urandom > "$game/Zenith.exe"
head -c 20000 /dev/urandom > "$game/data/a.pak"
printf '#!/bin/sh\necho "$*" > zenith-args.txt\n' > "$game/client.exe"
printf '#!/bin/sh\necho "$*" > "$(dirname "$0")/solstice-args.txt"\n' > "$game/solstice/client.exe"
chmod +x "$game/client.exe" "$game/solstice/client.exe"
"$publish" --version 3 --launcher "$launcher" "$game" "$work/tree" >/dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/tree"
serve_game "$work/tree" || { echo "nginx did not start"; exit 1; }

new_folder() {  # an outdated copy of the game with the current launcher
  local f="$work/$1"
  cp -r "$game" "$f"
  rm "$f/data/a.pak"
  cp "$launcher" "$f/ravenmoor.launcher.exe"
  echo "$f"
}

# 1. Scripted through a pipe: the update ends READY, "w" then "z" starts the Zenith client windowed.
f=$(new_folder piped)
(cd "$f" && printf 'wz' | timeout 60 ./ravenmoor.launcher.exe > "$work/piped.out" 2>&1)
check "piped run exits 0" test $? -eq 0
check "piped run updated the folder" cmp -s "$game/data/a.pak" "$f/data/a.pak"
check "zenith client started with the options" wait_for 5 grep -qx 'noupd window -rx=800 -ry=600' "$f/zenith-args.txt"
check "options saved" grep -q 'run_windowed = 1' "$f/launcher.cfg"
check "log ends ready" grep -q 'result: ready' "$f/last_conn.log"

# 2. Nothing to read: after READY the end of the input closes the window with status 0.
f=$(new_folder idle)
(cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > /dev/null 2>&1)
check "idle run exits 0" test $? -eq 0

# 3. Self-update over three starts: an older launcher (different bytes, same program) is replaced.
f=$(new_folder selfupdate)
{ cat "$launcher"; printf 'older build'; } > "$f/ravenmoor.launcher.exe"
chmod +x "$f/ravenmoor.launcher.exe"
(cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/self1.out" 2>&1)
check "first start exits 3" test $? -eq 3
check "the new launcher took the old one's place" wait_for 30 cmp -s "$launcher" "$f/ravenmoor.launcher.exe"
check "the third start removed the update file" wait_for 30 test ! -e "$f/ravenmoor.launcher_2.exe"
check "the third start updated the game" wait_for 30 cmp -s "$game/data/a.pak" "$f/data/a.pak"

# 4. Through a pseudo-terminal: status lines and bars drawn in place, keys act in the ready view.
f=$(new_folder terminal)
(cd "$f" && { sleep 4; printf 's'; sleep 2; } | timeout 60 script -qfec ./ravenmoor.launcher.exe /dev/null > "$work/pty.out" 2>&1)
check "terminal run exits 0" test $? -eq 0
check "bars drawn" grep -q '\[#*\.*\] [0-9]*%' "$work/pty.out"
check "drawn in place" grep -q $'\033\\[2K' "$work/pty.out"
check "ready view shown" grep -q 'Play Ravenmoor Solstice' "$work/pty.out"
check "solstice client started" wait_for 5 grep -qx 'noupd' "$f/solstice/solstice-args.txt"

# 5. The GTK window under Xvfb reaches READY; a screenshot of the ready view is kept for people.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v import >/dev/null; then
  f=$(new_folder gtk)
  display_number=$((90 + RANDOM % 400))
  Xvfb ":$display_number" -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
  xvfb=$!
  sleep 1
  (cd "$f" && DISPLAY=":$display_number" timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/gtk.out" 2>&1) &
  gtk=$!
  check "gtk run reaches ready" wait_for 30 grep -q 'result: ready' "$f/last_conn.log"
  sleep 1
  mkdir -p "$artifacts"
  DISPLAY=":$display_number" import -window root "$artifacts/gtk-launcher-ready.png" 2> /dev/null
  check "screenshot taken" test -s "$artifacts/gtk-launcher-ready.png"
  DISPLAY=":$display_number" xdotool search --name 'ravenmoor Launcher' windowclose 2> /dev/null ||
    DISPLAY=":$display_number" xdotool search --name 'ravenmoor Launcher' windowkill 2> /dev/null
  wait $gtk
  check "gtk window closed after READY exits 0" test $? -eq 0
  check "gtk run updated the folder" cmp -s "$game/data/a.pak" "$f/data/a.pak"
  kill $xvfb 2> /dev/null
  wait $xvfb 2> /dev/null
fi

# 6. A host whose manifest takes for ever (trickling, within the 64 MiB a manifest may have): "q"
#    ends the launcher during the run, in a pipe and in a pseudo-terminal, with the status of a
#    window closed before its check ended. The figure printed is the time to its end, to a tenth of a
#    second.
mkdir -p "$work/endless"
truncate -s 60M "$work/endless/Patch.txt"
chmod -R a+rX "$work/endless"
if serve_game "$work/endless" "limit_rate 2k;"; then
  for how in pipe terminal; do
    f=$(new_folder "endless-$how")
    out="$work/endless-$how.out"
    mkfifo "$f/keys"
    if [ "$how" = pipe ]; then
      (cd "$f" && exec timeout 60 ./ravenmoor.launcher.exe < keys > "$out" 2>&1) &
    else
      (cd "$f" && exec timeout 60 script -qfec ./ravenmoor.launcher.exe /dev/null < keys > "$out" 2>&1) &
    fi
    pid=$!
    exec 7> "$f/keys"
    check "$how: the run waits for the endless manifest" wait_for 20 grep -q 'Checking for updates' "$out"
    asked=$(date +%s%N)
    printf q >&7
    check "$how: q ends the launcher during the run" wait_for 10 eval "! kill -0 $pid 2> /dev/null"
    echo "$how: ended $((($(date +%s%N) - asked) / 1000000)) ms after q"
    exec 7>&-
    kill "$pid" 2> /dev/null
    wait "$pid" 2> /dev/null
    check "$how: a launcher closed during its check exits 5" test $? -eq 5
  done
  stop_update_host "$work/host"
else
  check "nginx serves the endless manifest" false
fi

# 7. Without a host: OFFLINE, the warning confirmed by the end of the input, status 2.
f=$(new_folder offline)
(cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/offline.out" 2>&1)
check "offline run exits 2" test $? -eq 2
check "offline warning shown" grep -q "Couldn't connect to the update server" "$work/offline.out"

# 8. The update file's name in other letter case is a normal start, not a hand-over (no host, so
#    that the normal start cannot self-update).
f=$(new_folder lettercase)
cp "$launcher" "$f/Ravenmoor.Launcher_2.exe"
echo "old" > "$f/ravenmoor.launcher.exe"
(cd "$f" && timeout 60 ./Ravenmoor.Launcher_2.exe < /dev/null > /dev/null 2>&1)
check "other letter case runs normally (offline here)" test $? -eq 2
check "other letter case replaces nothing" grep -qx old "$f/ravenmoor.launcher.exe"

# 8. A hand-over that cannot replace the old launcher (a folder holding something stands in its
#    place): the new launcher starts nothing, says why, leaves the note for the old one, status 1.
f=$(new_folder handover)
rm "$f/ravenmoor.launcher.exe"
mkdir -p "$f/ravenmoor.launcher.exe/kept"
cp "$launcher" "$f/ravenmoor.launcher_2.exe"
(cd "$f" && timeout 60 ./ravenmoor.launcher_2.exe < /dev/null > "$work/handover.out" 2>&1)
check "failed hand-over exits 1" test $? -eq 1
check "failed hand-over says why" grep -q "could not update itself: ravenmoor.launcher.exe could not be replaced" "$work/handover.out"
launcher_hash=$(tr -d '\r' < "$work/tree/Patch.txt" | grep '^ravenmoor.launcher_2.exe\*' | cut -d'*' -f2)
check "the note names the new launcher" test "$(head -n 1 "$f/ravenmoor.launcher_2.failed" | tr -d '\r')" = "$launcher_hash"
check "the old launcher's place is untouched" test -d "$f/ravenmoor.launcher.exe/kept"

# 9. Started by its path from another folder (a terminal's): it works in its own folder and leaves
#    the other one as it was.
serve_game "$work/tree" || { echo "nginx did not start again"; exit 1; }
f=$(new_folder bypath)
mkdir -p "$work/elsewhere"
(cd "$work/elsewhere" && timeout 60 ../bypath/ravenmoor.launcher.exe < /dev/null > "$work/bypath.out" 2>&1)
check "run by its path exits 0" test $? -eq 0
check "run by its path updated its own folder" cmp -s "$game/data/a.pak" "$f/data/a.pak"
check "run by its path left the other folder empty" test -z "$(ls -A "$work/elsewhere")"

# 10. A game folder named as one below a Chinese, Cyrillic or Greek user name (the same names as the
#     Windows test's): the update ends READY, the log names the folder legibly, the client starts.
unicode="游戏 Игра Παιχνίδι ñ"
mkdir -p "$work/$unicode"
f=$(new_folder "$unicode/piped")
(cd "$f" && printf 'z' | timeout 60 ./ravenmoor.launcher.exe > "$work/unicode.out" 2>&1)
check "outside the code page: exits 0" test $? -eq 0
check "outside the code page: updated the folder" cmp -s "$game/data/a.pak" "$f/data/a.pak"
check "outside the code page: the log ends ready" grep -q 'result: ready' "$f/last_conn.log"
check "outside the code page: the log names the folder" grep -q "^\[[0-9:]*\] dir: .*$unicode.piped"$'\r'"\$" "$f/last_conn.log"
check "outside the code page: zenith client started" wait_for 5 grep -qx 'noupd -rx=800 -ry=600' "$f/zenith-args.txt"

# 11. Nested too deep for the launcher's paths (as Windows counts characters): refused before anything
#     is touched, with the folder's length and the limit, status 1.
windows_length() { echo $(($(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | wc -c) / 2)); }
deep="$work/$unicode"
while [ "$(windows_length "$deep")" -le 300 ]; do deep="$deep/level Игра Παιχνίδι 游戏"; done
mkdir -p "$deep"
f=$(new_folder "${deep#"$work/"}/game")
before=$(find "$f" -mindepth 1 -printf '%P %s %T@\n' | sort)
(cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/deep.out" 2>&1)
check "too deep: exits 1" test $? -eq 1
check "too deep: says the length and the limit" \
  grep -q "it has $(windows_length "$f") characters, and the launcher works in a folder whose path has at most 234" "$work/deep.out"
check "too deep: nothing was made or changed" test "$(find "$f" -mindepth 1 -printf '%P %s %T@\n' | sort)" = "$before"

echo "$passed passed, $failures failed"
[ $failures -eq 0 ]
