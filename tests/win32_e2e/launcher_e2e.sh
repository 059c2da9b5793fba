#!/usr/bin/env bash
# ravenmoor.launcher.exe under wine, in temporary game folders updated from nginx (reached as the
# build's default host through serve_game's proxy): the ready view (a screenshot is kept), the
# compatibility value in the registry, Play starting the client, the offline warning, and the
# self-update hand-over over three starts; a game folder whose path the 8-bit code page cannot hold,
# one nested too deep for the launcher's paths, links from the game folder to files outside it, and a
# large file brought by the chunks it lacks.
# Runs on the X server and in the wine prefix of with_xvfb.sh. There is no window manager to give a
# window the keyboard: the pointer drives the windows, where rm_window_point says.
# Usage: launcher_e2e.sh LAUNCHER CLIENT POINT PUBLISH SOURCE_DIR BUILD_DIR
#   CLIENT: a stand-in game client; POINT: rm_window_point.exe; PUBLISH: the Linux ravenmoor-publish
#   of the dev build.
set -uo pipefail
launcher="$1" client="$2" point="$3" publish="$4" source_dir="$5" build_dir="$6"
artifacts="$build_dir/test-artifacts"
if [ ! -x "$publish" ]; then
  echo "ravenmoor-publish of the Linux build is missing ($publish): run scripts/build dev first"
  exit 77
fi
for tool in xdotool import nginx; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed (scripts/setup installs it)"; exit 77; }
done
[ -n "${DISPLAY:-}" ] && [ -n "${WINEPREFIX:-}" ] || { echo "run under with_xvfb.sh --wine-prefix"; exit 1; }
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"
wine_run="$source_dir/scripts/wine-run"
title='^ravenmoor Launcher$'

work=$(mktemp -d /tmp/ravenmoor-win32-e2e.XXXXXX)
chmod 755 "$work"
started=()
# Ends every program of the wine prefix, so that the next start finds no desktop on its way out.
end_wine() {
  wineserver -k < /dev/null > /dev/null 2>&1
  wineserver -w < /dev/null > /dev/null 2>&1
}
cleanup() {
  # Launchers still running (a failed check left one open) end with the test.
  for pid in "${started[@]}"; do kill "$pid" 2> /dev/null; done
  end_wine
  stop_update_host "$work/host"
  [ $failures -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

seconds_since() { echo $(($(date +%s) - $1)); }
started_at=$(date +%s)

# The published game; the stand-in clients write their command lines where they were started.
game="$work/game"
mkdir -p "$game/data" "$game/solstice"
head -c 50000 /dev/urandom > "$game/Zenith.exe"
head -c 20000 /dev/urandom > "$game/data/a.pak"
cp "$client" "$game/client.exe"
cp "$client" "$game/solstice/client.exe"
"$publish" --version 3 --launcher "$launcher" "$game" "$work/tree" > /dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/tree"
serve_game "$work/tree" || { echo "nginx did not start"; exit 1; }

new_folder() {  # an outdated copy of the game with the current launcher
  local f="$work/$1"
  cp -r "$game" "$f"
  rm "$f/data/a.pak"
  head -c 1000 /dev/urandom > "$f/Zenith.exe"
  cp "$launcher" "$f/ravenmoor.launcher.exe"
  echo "$f"
}
same_as_published() {  # every published file is in the folder, byte for byte
  local f="$1" file
  while IFS= read -r file; do
    cmp -s "$game/$file" "$f/$file" || return 1
  done < <(cd "$game" && find . -type f)
}
run_launcher() {  # run_launcher FOLDER EXE: starts it under wine in the background; its pid in $launcher_pid
  (cd "$1" && exec "$wine_run" "$2" > "$1/wine.out" 2>&1) &
  launcher_pid=$!
  started+=("$launcher_pid")
}
exits_with() {  # exits_with PID STATUS: a launcher of run_launcher ends (within 60 s) with STATUS
  local pid="$1" status
  wait_for 60 eval "! kill -0 $pid 2> /dev/null" || kill "$pid" 2> /dev/null
  wait "$pid"
  status=$?
  [ "$status" -eq "$2" ] || { echo "exit status $status"; return 1; }
}
windows_named() { xdotool search --onlyvisible --name "$title" 2> /dev/null; }
window_count_is() { [ "$(windows_named | wc -l)" -eq "$1" ]; }
log_says() { grep -q "$2" "$1/last_conn.log" 2> /dev/null; }

# Clicks the middle of control ID of the shown dialog captioned "ravenmoor Launcher" that has it: the
# launcher's window (5 Play Zenith, 7 Play Solstice, 1005 Windowed) or its message box (1 OK).
click_control() {  # click_control ID
  local where
  where=$("$wine_run" "$point" "ravenmoor Launcher" "$1" 2> /dev/null) || { echo "no control $1 on screen"; return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove --sync $where click 1
}
control_shown() { "$wine_run" "$point" "ravenmoor Launcher" "$1" > /dev/null 2>&1; }

mkdir -p "$artifacts"

# 1. An outdated folder is brought up to date and the window shows the ready view; the compatibility
#    value names the Solstice client below the launcher's folder; Play starts the Zenith client with
#    its command line and ends the launcher with status 0.
t0=$(date +%s)
f=$(new_folder ready)
run_launcher "$f" ravenmoor.launcher.exe
check "update run ends ready" wait_for 60 log_says "$f" 'result: ready'
echo "ready after $(seconds_since "$t0") s"
check "the folder equals the published game" same_as_published "$f"
check "the log has Windows line ends" grep -q $'result: ready\r$' "$f/last_conn.log"
check "the ready view is on screen" wait_for 20 control_shown 5
sleep 1  # its first paint
import -window root "$artifacts/win32-ready.png" 2> /dev/null
check "screenshot taken" test -s "$artifacts/win32-ready.png"

folder=$("$wine_run" winepath -w "$f" 2> /dev/null | tr -d '\r')
query=$("$wine_run" reg query 'HKCU\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers' \
  /v "$folder\\solstice\\client.exe" 2> /dev/null | tr -d '\r')
check "compatibility value for $folder\\solstice\\client.exe" \
  grep -q "REG_SZ *DWM8And16BitMitigation 16BITCOLOR Layer_ForceDirectDrawEmulation\$" <<< "$query"

click_control 5
check "ready run ends with status 0 after Play" exits_with "$launcher_pid" 0
check "zenith client started with its command line" wait_for 10 grep -qsx 'noupd -rx=800 -ry=600' "$f/client-args.txt"
check "options saved" grep -q 'run_windowed = 0' "$f/launcher.cfg"
end_wine

# 2. Solstice: "Windowed" checked, then Play starts the client in the solstice folder.
f=$(new_folder solstice)
run_launcher "$f" ravenmoor.launcher.exe
check "second run ends ready" wait_for 60 log_says "$f" 'result: ready'
check "the ready view is on screen again" wait_for 20 control_shown 7
click_control 1005
click_control 7
check "solstice run ends with status 0" exits_with "$launcher_pid" 0
check "solstice client started in its folder" wait_for 10 grep -qsx 'noupd window' "$f/solstice/client-args.txt"
check "windowed saved" grep -q 'run_windowed = 1' "$f/launcher.cfg"
end_wine

# 3. Self-update over three starts: an older launcher (the same program with bytes appended, which a
#    PE file runs with) downloads the new one, says so, and hands over; the third start plays Zenith.
#    Once in a plain folder, once in a folder whose path the code page cannot hold.
self_update_row() {  # self_update_row FOLDER-NAME SCREENSHOT
  local t0 f first
  t0=$(date +%s)
  f=$(new_folder "$1")
  { cat "$launcher"; printf 'older build'; } > "$f/ravenmoor.launcher.exe"
  run_launcher "$f" ravenmoor.launcher.exe
  first=$launcher_pid
  check "$1: the update file arrived" wait_for 60 test -s "$f/ravenmoor.launcher_2.exe"
  check "$1: the restart box is up" wait_for 30 control_shown 1
  import -window root "$artifacts/$2" 2> /dev/null
  click_control 1
  check "$1: the first start ends with status 3" exits_with "$first" 3
  check "$1: the new launcher took the old one's place" wait_for 60 cmp -s "$launcher" "$f/ravenmoor.launcher.exe"
  check "$1: the third start removed the update file" wait_for 60 test ! -e "$f/ravenmoor.launcher_2.exe"
  check "$1: the third start updated the game" wait_for 60 log_says "$f" 'result: ready'
  check "$1: the folder equals the published game after the hand-over" wait_for 10 same_as_published "$f"
  check "$1: the third start's ready view is up" wait_for 20 control_shown 5
  echo "self-update over three starts took $(seconds_since "$t0") s"
  # The third start was started by the second, not by this script: Play ends it.
  click_control 5
  check "$1: the third start ends after Play" wait_for 30 window_count_is 0
  check "$1: the third start started the client" wait_for 10 grep -qsx 'noupd -rx=800 -ry=600' "$f/client-args.txt"
  end_wine
}
self_update_row selfupdate win32-self-update.png
# Chinese, Cyrillic and Greek, which the 8-bit code page cannot hold, and a Spanish letter it can.
unicode="游戏 Игра Παιχνίδι ñ"
mkdir -p "$work/$unicode"
self_update_row "$unicode/selfupdate" win32-self-update-unicode.png

# 4. A game folder whose path the code page cannot hold: the update reaches READY and the runtime
#    libraries leave the folder; the log, the compatibility value and the Solstice client's start
#    name the folder as it is.
f=$(new_folder "$unicode/ready")
# Libraries the system never loads into the launcher itself: a stray copy of one it does load (as
# ucrtbase.dll is for wine's own libraries) would stop the launcher before it could remove it.
libraries=(ucrtbased.dll api-ms-win-crt-conio-l1-1-0.dll msvcp140.dll vcruntime140.dll)
for library in "${libraries[@]}"; do
  printf 'a stray copy' > "$f/$library"
done
run_launcher "$f" ravenmoor.launcher.exe
check "outside the code page: the update ends ready" wait_for 60 log_says "$f" 'result: ready'
check "outside the code page: the folder equals the published game" same_as_published "$f"
for library in "${libraries[@]}"; do
  check "outside the code page: $library removed" test ! -e "$f/$library"
done
check "outside the code page: the ready view is on screen" wait_for 20 control_shown 7
sleep 1  # its first paint
import -window root "$artifacts/win32-ready-unicode.png" 2> /dev/null
folder=$("$wine_run" winepath -w "$f" 2> /dev/null | tr -d '\r')
check "the log names the folder as it is ($folder)" grep -qF "dir: $folder"$'\r' "$f/last_conn.log"
query=$("$wine_run" reg query 'HKCU\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers' \
  /v "$folder\\solstice\\client.exe" 2> /dev/null | tr -d '\r')
check "compatibility value named by the folder as it is" \
  grep -q "REG_SZ *DWM8And16BitMitigation 16BITCOLOR Layer_ForceDirectDrawEmulation\$" <<< "$query"
click_control 1005
click_control 7
check "outside the code page: the run ends with status 0 after Play" exits_with "$launcher_pid" 0
check "outside the code page: the solstice client started in its folder" \
  wait_for 10 grep -qsx 'noupd window' "$f/solstice/client-args.txt"
end_wine

# 5. A game folder nested past what the launcher's paths can hold: the player is told the limit before
#    anything is touched. Windows keeps no current folder that long, so wine starts the launcher in
#    its Windows folder, which must not become a game folder either.
windows_length() { echo $(($(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | wc -c) / 2)); }
deep="$work/$unicode"
while [ "$(windows_length "Z:$deep")" -le 300 ]; do deep="$deep/level Игра Παιχνίδι 游戏"; done
mkdir -p "$deep"
f=$(new_folder "${deep#"$work/"}/game")
deep_length=$(windows_length "Z:$f")
deep_before=$(find "$f" -mindepth 1 ! -name wine.out -printf '%P %s %T@\n' | sort)
windows_folder="$WINEPREFIX/drive_c/windows"
launchers_names=(Patch.txt last_conn.log launcher.cfg launcher.hashes amd ost sfx gfx data Zenith.exe
                 ravenmoor.launcher.exe ravenmoor.launcher_2.exe)
none_in_windows_folder() {
  local name
  for name in "${launchers_names[@]}"; do
    [ ! -e "$windows_folder/$name" ] || { echo "$windows_folder/$name"; return 1; }
  done
}
check "the Windows folder holds none of the launcher's names before" none_in_windows_folder
run_launcher "$f" ravenmoor.launcher.exe
check "a folder of $deep_length characters: the launcher says why it stops" wait_for 30 control_shown 1
refusal=$("$wine_run" "$point" "ravenmoor Launcher" 65535 text 2> /dev/null | tr -d '\r')
echo "$refusal" | head -n 2
check "the message names the folder's length and the limit" \
  grep -q "it has $deep_length characters, and the launcher works in a folder whose path has at most 234 characters" <<< "$refusal"
import -window root "$artifacts/win32-folder-too-long.png" 2> /dev/null
click_control 1
check "the refused start ends with status 1" exits_with "$launcher_pid" 1
check "nothing was made or changed in the game folder" test "$(find "$f" -mindepth 1 ! -name wine.out -printf '%P %s %T@\n' | sort)" = "$deep_before"
check "nothing of the launcher's was made in the Windows folder" none_in_windows_folder
end_wine

# 6. Links in the game folder lead outside it: the start-up walks that remove the launcher's leftovers
#    never cross them, neither at a start that updates nor at one that finds the game current. A
#    leftover of its own in the folder itself goes, so the walk did run.
#    Wine makes neither junctions nor symbolic links: the links are the system's below it, which wine
#    shows as links too.
outside="$work/outside"
mkdir -p "$outside/data"
f=$(new_folder links)
ln -s "$outside" "$f/linked"
ln -s "$outside/data" "$f/data/linked"
for start in updating current; do
  for name in film.zip.part film.zip.part.tag ~ravenmoor-0123456789ab.tmp data/~ravenmoor-c0ffee000001.tmp; do
    printf 'not the launcher'"'"'s' > "$outside/$name"
  done
  printf 'left over' > "$f/data/~ravenmoor-0123456789ab.tmp"
  rm -f "$f/last_conn.log"
  run_launcher "$f" ravenmoor.launcher.exe
  check "links, $start start: ends ready" wait_for 60 log_says "$f" 'result: ready'
  check "links, $start start: its own leftover went" test ! -e "$f/data/~ravenmoor-0123456789ab.tmp"
  for name in film.zip.part film.zip.part.tag ~ravenmoor-0123456789ab.tmp data/~ravenmoor-c0ffee000001.tmp; do
    check "links, $start start: $name behind the link is left alone" test -e "$outside/$name"
  done
  check "links, $start start: the ready view is up" wait_for 20 control_shown 5
  click_control 5
  check "links, $start start: ends with status 0 after Play" exits_with "$launcher_pid" 0
  end_wine
done

# 7. Without a host: the ready view with the offline warning, placed beside the window.
stop_update_host "$work/host"
f=$(new_folder offline)
run_launcher "$f" ravenmoor.launcher.exe
check "offline run shows the warning" wait_for 60 control_shown 1
check "offline log" log_says "$f" 'result: OFFLINE'
sleep 1
import -window root "$artifacts/win32-offline.png" 2> /dev/null
click_control 1
check "the warning closes" wait_for 10 window_count_is 1
click_control 5  # Play with the local files
check "offline run ends with status 0 after Play" exits_with "$launcher_pid" 0
check "zenith client started offline" wait_for 10 grep -qsx 'noupd -rx=800 -ry=600' "$f/client-args.txt"

end_wine

# 8. A throttled host: while the file downloads, the title bar says how much is in, how fast and how
#    long it takes yet (the dialog template has no room for it); the plain title comes back at the end.
head -c 1500000 /dev/urandom > "$game/data/big.pak"
rm -rf "$work/tree"
"$publish" --version 4 --launcher "$launcher" "$game" "$work/tree" > /dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/tree"
serve_game "$work/tree" "limit_rate 150k;" || { echo "nginx did not start"; exit 1; }
f=$(new_folder throttled)
rm "$f/data/big.pak"
run_launcher "$f" ravenmoor.launcher.exe
speed_title='^ravenmoor Launcher - [0-9.]+ (KB|MB) of [0-9.]+ MB, [0-9.]+ KB/s, [0-9]+ s left$'
check "the title shows speed and time left" wait_for 40 eval "xdotool search --name '$speed_title' > /dev/null 2>&1"
echo "title: $(xdotool search --name '^ravenmoor Launcher - ' getwindowname 2> /dev/null | head -n 1)"
import -window root "$artifacts/win32-downloading.png" 2> /dev/null
check "throttled run ends ready" wait_for 60 log_says "$f" 'result: ready'
check "the plain title is back" wait_for 10 window_count_is 1
click_control 5
check "throttled run ends with status 0 after Play" exits_with "$launcher_pid" 0
stop_update_host "$work/host"

# 9. A large file the player holds an older copy of comes by the chunks it lacks: the Linux tool
#    writes the index beside its archive, the launcher asks for the chunks by ranges and puts the file
#    together beside the old one, which it replaces. Both builds' size for chunks counts: the tool
#    writes an index from its own, the launcher asks for one from its own.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2"; }
delta_min=$(cache_value RAVENMOOR_DELTA_MIN_BYTES "$build_dir/CMakeCache.txt")
publish_min=$(cache_value RAVENMOOR_DELTA_MIN_BYTES "$(dirname "$(dirname "$publish")")/CMakeCache.txt")
[ "${publish_min:-0}" -gt "$delta_min" ] && delta_min=$publish_min
large=$((delta_min + (1 << 20)))
head -c "$large" /dev/urandom > "$work/large.old"
cp "$work/large.old" "$game/data/large.pak"
# 64 KiB in the middle change.
head -c 65536 /dev/urandom | dd of="$game/data/large.pak" bs=65536 seek=$((large / 2 / 65536)) conv=notrunc status=none
rm -rf "$work/tree"
"$publish" --version 5 --launcher "$launcher" "$game" "$work/tree" > /dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/tree"
check "the large file's index is published" test -s "$work/tree/data/large.pak.zip.chunks"
serve_game "$work/tree" || { echo "nginx did not start"; exit 1; }
f=$(new_folder delta)
cp "$work/large.old" "$f/data/large.pak"
run_launcher "$f" ravenmoor.launcher.exe
# A run ends ready, offline, or stopped by a fault of this computer (FAILED).
check "delta run ends" wait_for 60 log_says "$f" 'result: ready\|result: OFFLINE\|update interrupted'
check "delta run ends ready" log_says "$f" 'result: ready'
check "the large file came by its chunks" log_says "$f" 'large.pak: delta: '
read -r fetched archive_size < <(grep -ao 'large.pak: delta: [0-9]* of [0-9]*' "$f/last_conn.log" | awk '{print $3, $5}')
echo "delta: ${fetched:-?} of ${archive_size:-?} bytes"
a_few_chunks() { [ "${fetched:-0}" -gt 0 ] && [ "${fetched:-0}" -lt "$((${archive_size:-0} / 4))" ]; }
check "a 64 KiB change fetches a few chunks, not the archive" a_few_chunks
archive_requests() { grep -aE 'large\.pak\.zip(\?[0-9]+)? HTTP' "$work/host/logs/access.log"; }
by_ranges_only() { archive_requests | grep -q '" 206 ' && ! archive_requests | grep -q 'range="-"'; }
check "the archive was asked for by ranges only" by_ranges_only
check "the delta folder equals the published game" same_as_published "$f"
check "nothing is left beside the large file" test "$(find "$f/data" -name '*.tmp' | wc -l)" -eq 0
# A run that did not end ready shows no Play to end it with.
if log_says "$f" 'result: ready'; then
  check "the delta run's ready view is up" wait_for 20 control_shown 5
  click_control 5
  check "delta run ends with status 0 after Play" exits_with "$launcher_pid" 0
fi
end_wine
stop_update_host "$work/host"

echo "$passed passed, $failures failed in $(seconds_since "$started_at") s"
[ $failures -eq 0 ] || echo "the game folders and logs are kept in $work"
[ $failures -eq 0 ]
