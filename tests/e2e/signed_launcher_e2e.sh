#!/usr/bin/env bash
# A launcher built with a signing key, in temporary game folders, updated from nginx (reached as the
# build's default host through serve_game's proxy) serving a tree that ravenmoor-publish signed. One case a row: what
# the host serves, and then the exit status (0 READY, 2 OFFLINE), the reason in the log and what the
# game folder holds.
# Usage: signed_launcher_e2e.sh LAUNCHER PUBLISH SOURCE_DIR BUILD_DIR
set -uo pipefail
launcher="$1" publish="$2" source_dir="$3" build_dir="$4"
keys="$source_dir/tests/e2e/signing"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"

use_work_folder signed-e2e

game="$work/game"
mkdir -p "$game/data"
head -c 50000 /dev/urandom > "$game/Zenith.exe"
head -c 20000 /dev/urandom > "$game/data/a.pak"
head -c 30000 /dev/urandom > "$game/data/b.pak"
printf '#!/bin/sh\necho "$*" > zenith-args.txt\n' > "$game/client.exe"
chmod +x "$game/client.exe"

# The good tree, kept aside; each case serves a copy of it with its change.
"$publish" --version 5 --launcher "$launcher" --sign-key "$keys/publisher.key" "$game" "$work/good" >/dev/null ||
  { echo "publish failed"; exit 1; }
check "the published tree verifies" sh -c "\"\$0\" --verify \"\$1\" --key \"\$2\" >/dev/null" "$publish" "$work/good" "$keys/publisher.key"
check "another key does not verify it" test "$("$publish" --verify "$work/good" --key "$keys/stranger.key" >/dev/null; echo $?)" = 1
mkdir -p "$work/tree"
serve() {  # serve CHANGE...: the good tree, changed by the command given (run inside the tree)
  rm -rf "$work/tree" && cp -r "$work/good" "$work/tree" && (cd "$work/tree" && "$@") && chmod -R a+rX "$work/tree"
}
serve_game "$work/tree" || { echo "nginx did not start"; exit 1; }

# A game folder one version behind: a.pak missing, b.pak old; the launcher itself current.
case_number=0
# LANDED: all (the update), none (refused before any file: the player reads it could not be verified),
# old (no file replaced: a signed update lands whole or not at all).
run_case() {  # run_case NAME STATUS LOG_TEXT LANDED(all|none|old) [ACCEPTED_BEFORE]
  local name="$1" status="$2" text="$3" landed="$4" before="${5:-}"
  case_number=$((case_number + 1))
  local f="$work/case$case_number"
  cp -r "$game" "$f"
  rm "$f/data/a.pak"
  echo "old b" > "$f/data/b.pak"
  cp "$launcher" "$f/ravenmoor.launcher.exe"
  [ -z "$before" ] || printf '%s\r\n' "$before" > "$f/launcher.signed"
  (cd "$f" && timeout 60 ./ravenmoor.launcher.exe < /dev/null > "$f.out" 2>&1)
  check "$name: exits $status" test $? -eq "$status"
  check "$name: the log says '$text'" grep -qF "$text" "$f/last_conn.log"
  if [ "$landed" = all ]; then
    check "$name: a.pak landed" cmp -s "$game/data/a.pak" "$f/data/a.pak"
  else
    check "$name: a.pak not written" test ! -e "$f/data/a.pak"
  fi
  if [ "$landed" != all ]; then
    check "$name: b.pak kept its old bytes" grep -qx "old b" "$f/data/b.pak"
    [ "$landed" = old ] ||
      check "$name: the player reads that the update could not be verified" grep -qF "could not be verified" "$f.out"
  else
    check "$name: b.pak landed" cmp -s "$game/data/b.pak" "$f/data/b.pak"
  fi
  [ -n "$before" ] || [ "$status" != 0 ] || check "$name: the signed version is kept" grep -q '^5' "$f/launcher.signed"
  find "$f" -name '*.zip' -o -name '*.sig' -o -name '*.tmp' | grep -q . &&
    check "$name: nothing left behind" false
}

"$publish" --version 5 --launcher "$launcher" --sign-key "$keys/stranger.key" "$game" "$work/stranger" >/dev/null
# The same key's update of another channel, and another content under version 5 (a tree of its own).
"$publish" --version 5 --launcher "$launcher" --sign-key "$keys/publisher.key" --channel ravenmoor/test "$game" \
  "$work/test-channel" >/dev/null || { echo "publish of the test channel failed"; exit 1; }
cp -r "$game" "$work/game-replay"
head -c 30000 /dev/urandom > "$work/game-replay/data/b.pak"
"$publish" --version 5 --launcher "$launcher" --sign-key "$keys/publisher.key" "$work/game-replay" \
  "$work/replay" >/dev/null || { echo "publish of the replay failed"; exit 1; }
accepted_5="5 $(sha256sum "$work/good/Patch.txt" | cut -d' ' -f1)"

serve true
run_case "good signed update" 0 "signature: version 5 signed" all
serve rm Patch.5.sig
run_case "no statement" 2 "signature: the signed statement could not be fetched" none
serve cp "$work/stranger/Patch.5.sig" Patch.5.sig
run_case "signed by another key" 2 "signature: the signed statement's signature is not the publisher's" none
serve sed -i '$ s/.$/9/' Patch.txt
run_case "Patch.txt changed after signing" 2 "signature: Patch.txt is not the one the statement signs" none
serve cp data/b.pak.zip data/a.pak.zip
run_case "an archive swapped for another: nothing of the version lands" 2 "lands whole or not at all" old
serve true
run_case "a rollback to an older version" 2 "older than version 9 this game folder already had" none 9
serve sh -c "cp '$work'/test-channel/* ."
run_case "another channel's update" 2 "the statement is of the channel ravenmoor/test, this launcher takes ravenmoor/live" none
serve sh -c "rm -rf ./* && cp -r '$work'/replay/* ."
run_case "another content under the version the folder has" 2 "which this game folder already had with another Patch.txt" none "$accepted_5"
serve true
run_case "the same version and content again" 0 "signature: version 5 signed" all "$accepted_5"

stop_update_host "$work/host"
echo "signed_launcher_e2e: $passed passed, $failures failed"
[ $failures -eq 0 ]
