#!/usr/bin/env bash
# Faults only the real program meets, in temporary game folders updated from nginx: the launcher
# killed with SIGKILL while it downloads, while it extracts a large file and while it builds a large
# file from the chunks it lacks, each followed by a clean
# start that must end READY and leave nothing behind; the launcher started from another folder; a
# self-update hand-over that cannot replace the launcher.
# Usage: launcher_faults_e2e.sh LAUNCHER PUBLISH SOURCE_DIR BUILD_DIR
#
# The launcher asks the build's default host; serve_game's nginx answers it through a proxy.
set -uo pipefail
launcher="$1" publish="$2" source_dir="$3" build_dir="$4"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"

# Behaviour being built elsewhere; its checks are skipped, naming what they need, until it is merged.
merged_leftover_removal=1   # temporary files left by SIGKILL are removed at the next start
merged_own_folder=1         # the launcher works in its own folder when started from elsewhere
merged_handover_stops=1     # a failed self-update hand-over does not start the old launcher again and again
skipped=0
needs() {  # needs FLAG WHAT: true when the flag is on, otherwise says what is skipped
  if [ "$1" = 1 ]; then return 0; fi
  echo "SKIPPED (needs $2)"
  skipped=$((skipped + 1))
  return 1
}

work=$(mktemp -d /tmp/ravenmoor-faults-e2e.XXXXXX)
chmod 755 "$work"
export XDG_CONFIG_HOME="$work/config"  # the launchers' settings store, not the user's
started=()  # launchers started here, ended at the end if still running
cleanup() {
  stop_update_host "$work/host"
  for pid in "${started[@]}" $(processes_in "$work"); do kill -9 "$pid" 2>/dev/null; done
  chattr -i "$work"/*/ravenmoor.launcher.exe 2>/dev/null
  [ $failures -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP
unset DISPLAY WAYLAND_DISPLAY

processes_in() {  # the ids of the launchers whose current folder lies in folder
  local folder="$1" pid cwd
  for pid in $(pgrep -f 'ravenmoor\.launcher'); do
    cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
    case "$cwd" in "$folder" | "$folder"/*) echo "$pid" ;; esac
  done
}

serve() { serve_game "$work/tree" "$@"; }  # serve [DIRECTIVE]: the published tree, as the default host

# The published game: a large file that compresses well (its extraction takes a while) and one that
# does not (its download takes a while on a slow host).
game="$work/game"
mkdir -p "$game/data"
head -c 50000 /dev/urandom > "$game/Zenith.exe"
head -c 20000 /dev/urandom > "$game/data/a.pak"
head -c $((6 << 20)) /dev/urandom > "$game/data/big.pak"
head -c $((200 << 20)) /dev/zero > "$game/data/huge.pak"
# A file large enough to travel in chunks (the build's size and 8 MiB more); the folders hold it as
# published, except the one that gets its older version, which differs by 4 MiB in the middle.
delta_min=$(sed -n 's/^RAVENMOOR_DELTA_MIN_BYTES:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
mid_size=$(( ${delta_min:-16777216} + (8 << 20) ))
head -c "$mid_size" /dev/urandom > "$game/data/mid.pak"
{ head -c $((mid_size / 2)) "$game/data/mid.pak"; head -c $((4 << 20)) /dev/urandom
  tail -c $((mid_size - mid_size / 2 - (4 << 20))) "$game/data/mid.pak"; } > "$work/old-mid.pak"
"$publish" --version 3 --launcher "$launcher" "$game" "$work/tree" >/dev/null || { echo "publish failed"; exit 1; }
chmod -R a+rX "$work/tree"

new_folder() {  # new_folder NAME FILE...: a copy of the game without the files named, with the launcher
  local f="$work/$1"
  shift
  mkdir -p "$f/data"
  cp "$game/Zenith.exe" "$f/"
  cp "$game/data/a.pak" "$game/data/big.pak" "$f/data/"
  ln "$game/data/huge.pak" "$f/data/huge.pak"  # a second name: no copy of 200 MiB per folder
  ln "$game/data/mid.pak" "$f/data/mid.pak"
  local missing
  for missing in "$@"; do rm -f "$f/$missing"; done
  cp "$launcher" "$f/ravenmoor.launcher.exe"
  echo "$f"
}

pid=""
start_launcher() {  # start_launcher FOLDER OUT: the launcher in folder, in the background; its id in pid
  (cd "$1" && exec ./ravenmoor.launcher.exe < /dev/null > "$2" 2>&1) &
  pid=$!
  started+=("$pid")
}

file_grew() { [ -s "$1" ]; }
leftover() {  # the names in folder that a run must not leave: archives, kept parts and temporary files
  find "$1" \( -name '*.zip' -o -name '*.part' -o -name '*.part.tag' -o -name '*.tmp' -o -name '*.copying' \) -print
}
no_leftover() { [ -z "$(leftover "$1")" ]; }
no_temporary_files() { [ -z "$(find "$1" -name '~*.tmp' -print)" ]; }
current() {  # current FOLDER FILE...: each file holds the published bytes
  local f="$1" name
  shift
  for name in "$@"; do cmp -s "$game/$name" "$f/$name" || return 1; done
}
clean_start() {  # clean_start FOLDER NAME: a start against a fast host that must end READY
  serve || { echo "nginx did not start"; return 1; }
  (cd "$1" && timeout 120 ./ravenmoor.launcher.exe < /dev/null > "$work/$2.out" 2>&1)
}

# 1. SIGKILL while an archive arrives from a slow host: the part that arrived is kept beside the
#    archive's name, and the next start goes on from it and leaves nothing behind.
f=$(new_folder killed-download data/big.pak)
serve "limit_rate 200k;" || { echo "nginx did not start"; exit 1; }
start_launcher "$f" "$work/killed-download.out"
check "the slow download begins" wait_for 60 file_grew "$f/data/big.pak.zip.part"
{ kill -9 "$pid"; wait "$pid"; } 2>/dev/null
check "the killed launcher left its part of the archive" test -s "$f/data/big.pak.zip.part"
check "the file it was fetching is still missing" test ! -e "$f/data/big.pak"
clean_start "$f" killed-download-again
check "the clean start after the killed download exits 0 (READY)" test $? -eq 0
check "the clean start brought every file" current "$f" Zenith.exe data/a.pak data/big.pak data/huge.pak data/mid.pak
check "no archive or temporary file is left after the killed download: $(leftover "$f")" no_leftover "$f"
check "the clean start stored the version" grep -q 'upd_version = 3' "$f/launcher.cfg"

# 2. SIGKILL while a large file is being extracted: the old file stays whole, and the next start
#    finishes the update and leaves no temporary file.
f=$(new_folder killed-extraction)
printf 'the old huge file' > "$f/data/huge.pak.new" && rm "$f/data/huge.pak" && mv "$f/data/huge.pak.new" "$f/data/huge.pak"
serve || { echo "nginx did not start"; exit 1; }
start_launcher "$f" "$work/killed-extraction.out"
temporary_file_in() { [ -n "$(find "$1" -name '~*.tmp' -print -quit)" ]; }
check "the extraction begins" wait_for 60 temporary_file_in "$f/data"
{ kill -9 "$pid"; wait "$pid"; } 2>/dev/null
check "the old file is whole after the kill" grep -qx 'the old huge file' "$f/data/huge.pak"
clean_start "$f" killed-extraction-again
check "the clean start after the killed extraction exits 0 (READY)" test $? -eq 0
check "the clean start brought every file" current "$f" Zenith.exe data/a.pak data/big.pak data/huge.pak data/mid.pak
check "no archive is left after the killed extraction" test -z "$(find "$f" -name '*.zip' -print)"
if needs $merged_leftover_removal "the removal of temporary files left by SIGKILL at the next start"; then
  check "no temporary file is left after the killed extraction: $(leftover "$f")" no_temporary_files "$f"
fi

# 3. SIGKILL while a large file is built from its old copy and the chunks it lacks, fetched from a
#    slow host: the old file stays whole, and the next start brings it the same way and leaves no
#    temporary file.
f=$(new_folder killed-assembly)
rm "$f/data/mid.pak" && cp "$work/old-mid.pak" "$f/data/mid.pak"
serve "limit_rate 200k;" || { echo "nginx did not start"; exit 1; }
start_launcher "$f" "$work/killed-assembly.out"
# The unchanged first half is copied from the old file; then the changed chunks are asked for, and
# the new file grows no further until all of them arrived from the slow host.
first_half_copied() {
  local t
  t=$(find "$1" -name '~*.tmp' -print -quit)
  [ -n "$t" ] && [ "$(stat -c %s "$t")" -ge $((mid_size / 2 - (2 << 20))) ]
}
check "the new file is built up to the changed chunks" wait_for 60 first_half_copied "$f/data"
sleep 1
{ kill -9 "$pid"; wait "$pid"; } 2>/dev/null
asked_for_a_range() { grep -q 'mid\.pak\.zip[^ ]* HTTP/[0-9.]*" 206 .*range="bytes=' "$work/host/logs/access.log"; }
check "it was building from chunks: the host was asked for a range of the archive" wait_for 10 asked_for_a_range
check "the old file is whole after the kill" cmp -s "$work/old-mid.pak" "$f/data/mid.pak"
clean_start "$f" killed-assembly-again
check "the clean start after the killed assembly exits 0 (READY)" test $? -eq 0
check "the clean start brought every file" current "$f" Zenith.exe data/a.pak data/big.pak data/huge.pak data/mid.pak
check "the clean start brought the file by its chunks again" grep -q 'mid.pak: delta: ' "$f/last_conn.log"
check "no temporary file is left after the killed assembly: $(leftover "$f")" no_leftover "$f"

# 4. Started from another folder: the launcher updates its own folder and writes nothing where it
#    was started.
if needs $merged_own_folder "the launcher working in its own folder when started from elsewhere"; then
  f=$(new_folder elsewhere data/a.pak)
  mkdir -p "$work/started-here"
  serve || { echo "nginx did not start"; exit 1; }
  (cd "$work/started-here" && timeout 120 "$f/ravenmoor.launcher.exe" < /dev/null > "$work/elsewhere.out" 2>&1)
  check "a start from another folder exits 0 (READY)" test $? -eq 0
  check "it updated its own folder" current "$f" data/a.pak
  check "it wrote nothing where it was started" test -z "$(ls -A "$work/started-here")"
  check "its log lies beside it" test -s "$f/last_conn.log"
fi

# 5. A hand-over that cannot replace the launcher (the file is immutable): the new launcher gives
#    up, and the old one must not fetch and hand over again and again.
if needs $merged_handover_stops "a failed self-update hand-over that does not loop"; then
  f=$(new_folder handover)
  { cat "$launcher"; printf 'older build'; } > "$f/ravenmoor.launcher.exe"
  chmod +x "$f/ravenmoor.launcher.exe"
  cp "$f/ravenmoor.launcher.exe" "$work/older-launcher"
  if chattr +i "$f/ravenmoor.launcher.exe" 2>/dev/null; then
    serve || { echo "nginx did not start"; exit 1; }
    (cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$work/handover.out" 2>&1)
    check "the first start exits 3 (SELF_UPDATE)" test $? -eq 3
    # One launcher starts the next: the chain has ended once none has run for three seconds.
    chain_ends() {
      local quiet_since=$SECONDS
      while [ $((SECONDS - quiet_since)) -lt 3 ]; do
        [ $SECONDS -lt "$1" ] || return 1
        [ -z "$(processes_in "$f")" ] || quiet_since=$SECONDS
        sleep 0.2
      done
    }
    check "the hand-over ends instead of starting over and over" chain_ends $((SECONDS + 60))
    chattr -i "$f/ravenmoor.launcher.exe"
    sleep 1
    check "nothing goes on replacing the launcher afterwards" cmp -s "$work/older-launcher" "$f/ravenmoor.launcher.exe"
    check "no temporary file is left by the hand-over: $(leftover "$f")" no_leftover "$f"
  else
    echo "SKIPPED (the file system here cannot make a file immutable)"
    skipped=$((skipped + 1))
  fi
fi

echo "$passed passed, $failures failed, $skipped skipped"
[ $failures -eq 0 ]
