#!/usr/bin/env bash
# ravenmoor-publish --upload against a real host: OpenSSH's SFTP server on a port and keys of its own
# as the rclone remote, and nginx serving the folder it writes, as players see it; a plain folder as
# a second host, a mirror.
#   1. a first upload to both hosts in one run, then the audit finds them in sync;
#   2. an update (a changed archive of the same size, a new one, a removed one, a statement of the new
#      version replacing the old version's): the order of the operations as the SFTP server logged
#      them, and a launcher check from several player folders after every step of the upload;
#   3. an upload killed in the middle of a transfer, and one killed after staging, each leaving the
#      host consistent, then finished by running it again;
#   4. a host that loses a file during the upload: the check after it fails the upload;
#   5. an archive damaged on the host at its own size: the audit sees nothing, the deep audit names
#      it, an upload leaves it, a deep upload sends it again, and a player lacking the file then
#      ends READY instead of OFFLINE;
#   6. a remote rclone knows no configuration for: the upload says how to make one.
# Usage: upload_e2e.sh PUBLISH LAUNCHER_CHECK SOURCE_DIR BUILD_DIR
set -uo pipefail
publish="$1" check_bin="$2" source_dir="$3" build_dir="$4"
here="$source_dir/tests/operators"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"
source "$here/common.sh"

for tool in rclone nginx ssh-keygen /usr/sbin/sshd /usr/lib/openssh/sftp-server; do
  command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup"; exit 1; }
done

work=$(mktemp -d /tmp/ravenmoor-ops.XXXXXX)
chmod 755 "$work"
sshd_pid=""
publish_pid=""
cleanup() {
  [ -n "$publish_pid" ] && kill -KILL "$publish_pid" 2> /dev/null
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2> /dev/null && wait "$sshd_pid" 2> /dev/null
  stop_update_host "$work/host"
  [ "$failures" -eq 0 ] && rm -rf "$work"
}
trap cleanup EXIT

# --- The SFTP server: its own host key, one client key, its own configuration and port. -----------
mkdir -p "$work/ssh" "$work/remote"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key" -C host
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key" -C client
# The privilege separation folder sshd insists on; a service manager would make it.
[ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd
start_sftp_server() {
  ssh_port=$(free_port) || return 1
  cat > "$work/ssh/sshd_config" << CONF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/ssh/host_key
PidFile $work/ssh/sshd.pid
AuthorizedKeysFile $work/ssh/client_key.pub
AllowUsers $(id -un)
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp /usr/lib/openssh/sftp-server -e -l INFO -u 022 2>> $work/ssh/sftp.log
# The subsystem runs through the user's shell; bash would read ~/.bashrc for a first-level shell
# started by sshd, which can take seconds.
SetEnv SHLVL=1
CONF
  /usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" &
  sshd_pid=$!
  wait_for 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$ssh_port" 2> /dev/null && return 0
  kill "$sshd_pid" 2> /dev/null
  sshd_pid=""
  return 1
}
for _ in 1 2 3; do start_sftp_server && break; done
[ -n "$sshd_pid" ] || { echo "sshd did not start:"; cat "$work/ssh/sshd.log"; exit 1; }
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1-2 "$work/ssh/host_key.pub")" > "$work/ssh/known_hosts"
remote=":sftp,host=127.0.0.1,port=$ssh_port,user=$(id -un),key_file=$work/ssh/client_key"
remote+=",known_hosts_file=$work/ssh/known_hosts,shell_type=none:$work/remote"

# --- nginx serving what the SFTP server wrote, and the mirror folder. -----------------------------
mirror="$work/mirror"
mkdir -p "$mirror"
for _ in 1 2 3; do
  http_port=$(free_port) &&
    write_update_host_config "$work/host" "127.0.0.1:$http_port" 0 "$(update_host_location "$main_base_path" "$work/remote")" \
      "$(update_host_location "$mirror_base_path" "$mirror")" && run_update_host "$work/host" && break
done
url="http://127.0.0.1:$http_port$main_base_path"
mirror_url="http://127.0.0.1:$http_port$mirror_base_path"

# --- The games. ---------------------------------------------------------------------------------
launcher="$work/launcher.exe"
head -c 9000 /dev/urandom > "$launcher"
mkdir -p "$work/games/v1/data" "$work/players"
head -c 30000 /dev/urandom > "$work/games/v1/Zenith.exe"
yes 'level one' | head -c 60000 > "$work/games/v1/data/a.pak"
head -c 2000 /dev/urandom > "$work/games/v1/data/b.pak"
yes 'gone soon' | head -c 5000 > "$work/games/v1/data/c.pak"
cp -r "$work/games/v1" "$work/games/v2"
head -c 2000 /dev/urandom > "$work/games/v2/data/b.pak"  # same size, other content: only the row tells
rm "$work/games/v2/data/c.pak"
mkdir -p "$work/games/v2/maps"
yes 'a new map' | head -c 7000 > "$work/games/v2/maps/d.pak"

publish_version() {  # publish_version N: the game vN into the tree, signed
  "$publish" --version "$1" --launcher "$launcher" --sign-key "$source_dir/tests/e2e/signing/publisher.key" \
    "$work/games/v$1" "$work/tree" > /dev/null
}
upload_to() {  # upload_to REMOTE... [-- ENVIRONMENT...]: the tree through the stand-in rclone
  local remotes=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do remotes+=(--upload "$1") && shift; done
  [ $# -gt 0 ] && shift
  env OPS_REAL_RCLONE="$(command -v rclone)" OPS_WORK="$work" "$@" \
    "$publish" "${remotes[@]}" --rclone "$here/rclone_step.sh" "$work/tree" >> "$work/upload.out" 2>&1
}
upload() { upload_to "$remote" -- "$@"; }  # upload [ENVIRONMENT...]: to the SFTP host
audit() {  # audit [URL]: a host against the local tree, the JSON report in $work/audit.json
  "$publish" --audit --json --tree "$work/tree" "${1:-$url}" > "$work/audit.json" 2> /dev/null
}
audit_says() {  # audit_says STATUS VERSION
  grep -q "\"status\":\"$1\",\"version\":$2," "$work/audit.json"
}

# 1. The first upload, to two hosts that hold nothing yet.
publish_version 1
upload_to "$remote" "$mirror"
check "first upload succeeds" test $? -eq 0
check "first upload: a summary row for each host" test "$(grep -c 'launcher.ver 1; 5 new, 1 statement, Patch.txt' "$work/upload.out")" -eq 2
audit
check "first upload: the audit finds the host in sync" test $? -eq 0
check "first upload: launcher.ver 1 served" audit_says in_sync 1
audit "$mirror_url"
check "first upload: the mirror too" audit_says in_sync 1
check "first upload: the statement is served" cmp -s "$work/tree/Patch.1.sig" "$work/remote/Patch.1.sig"
check "first upload: no staging folder left" test ! -e "$work/remote/.ravenmoor-upload"

# 2. The update to version 2, a launcher checking after every step: players with version 1 complete
# (full check, and the fast path of a recorded version), one lacking an unchanged file, one lacking
# the changed one.
cp -r "$work/games/v1" "$work/players/complete@-1"
cp -r "$work/games/v1" "$work/players/fastpath@1"
cp -r "$work/games/v1" "$work/players/lacks-a@-1"
rm "$work/players/lacks-a@-1/data/a.pak"
cp -r "$work/games/v1" "$work/players/lacks-b@-1"
rm "$work/players/lacks-b@-1/data/b.pak"
for p in "$work/players"/*; do cp "$launcher" "$p/ravenmoor.launcher.exe"; done
publish_version 2
: > "$work/ssh/sftp.log"
: > "$work/steps.log"
rm -f "$work/steps.log.count"
upload OPS_URL="$url" OPS_CHECK="$check_bin" OPS_PLAYERS="$work/players" OPS_GAMES="$work/games" \
  OPS_LOG="$work/steps.log"
check "update upload succeeds" test $? -eq 0
audit
check "update: the audit finds the host in sync with launcher.ver 2" audit_says in_sync 2
check "update: the old statement is gone" test ! -e "$work/remote/Patch.1.sig"
check "update: the removed file's archive is gone" test ! -e "$work/remote/data/c.pak.zip"
check "update: the changed archive is the new one" cmp -s "$work/tree/data/b.pak.zip" "$work/remote/data/b.pak.zip"
echo "--- the audit of the two hosts: the mirror was left at version 1"
"$publish" --audit --tree "$work/tree" "$url" "$mirror_url" 2> /dev/null
check "the audit of the two hosts fails for the stale mirror" test $? -eq 1

# The order of operations as the SFTP server logged them: "write", "move" and "remove" with names
# relative to the host's root.
# A rename the server refused (rclone's SFTP will not rename over a file) is marked as such.
awk -F'"' -v root="$work/remote/" '
  function rel(p) { return index(p, root) == 1 ? substr(p, length(root) + 1) : p }
  { sub(/\r$/, "") }
  /^sent status / { if (pending != "") print pending " (refused)"; pending = ""; next }
  { if (pending != "") print pending; pending = "" }
  /^open .* flags WRITE/ { print "write " rel($2) }
  /^rename old / { pending = "move " rel($2) " -> " rel($4) }
  /^remove name / { print "remove " rel($2) }
  END { if (pending != "") print pending }' "$work/ssh/sftp.log" > "$work/operations.log"
echo "--- operations of the update, as the SFTP server logged them"
cat "$work/operations.log"
line_of() { grep -n -m1 -x -- "$1" "$work/operations.log" | cut -d: -f1; }
before() { local a b; a=$(line_of "$1") b=$(line_of "$2"); [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]; }
check "order: the new archive is written before anything is moved" before "write maps/d.pak.zip" \
  "move .ravenmoor-upload/data/b.pak.zip -> data/b.pak.zip"
check "order: the changed archive is staged, not written over the served one" \
  grep -qx "write .ravenmoor-upload/data/b.pak.zip" "$work/operations.log"
check "order: the changed archive is moved before the statement" \
  before "move .ravenmoor-upload/data/b.pak.zip -> data/b.pak.zip" "move .ravenmoor-upload/Patch.2.sig -> Patch.2.sig"
check "order: the statement is moved before Patch.txt" \
  before "move .ravenmoor-upload/Patch.2.sig -> Patch.2.sig" "move .ravenmoor-upload/Patch.txt -> Patch.txt"
check "order: the stale archive is removed after Patch.txt" \
  before "move .ravenmoor-upload/Patch.txt -> Patch.txt" "remove data/c.pak.zip"
check "order: the old statement is removed after Patch.txt" \
  before "move .ravenmoor-upload/Patch.txt -> Patch.txt" "remove Patch.1.sig"
check "order: Patch.txt is never written under its served name" \
  bash -c "! grep -qx 'write Patch.txt' '$work/operations.log'"

echo "--- launcher checks after each step: step | player | outcome | what the folder holds"
cat "$work/steps.log"
check "checks ran after every step" test "$(grep -c '| complete@-1 |' "$work/steps.log")" -ge 6
check "players with version 1 or an unchanged file missing always end READY with version 1 or 2" \
  bash -c "! grep -E '\\| (complete|fastpath|lacks-a)@' '$work/steps.log' | grep -v -E '\\| ready \\| v[12]\$'"
# A file whose content changed under the same name is newer than the Patch.txt being served from
# its move until Patch.txt's: a player who lacks it then ends OFFLINE with the folder as it was.
first_step() { grep -m1 " | $1 |" "$work/steps.log" | cut -d' ' -f1; }
last_step() { grep " | $1 |" "$work/steps.log" | tail -n 1 | cut -d' ' -f1; }
window_start=$(first_step "moveto data/b.pak.zip") window_end=$(last_step "moveto Patch.txt")
check "the player lacking the changed file ends READY before and after the moves" \
  bash -c "awk -F' [|] ' '(\$1 < $window_start || \$1 >= $window_end) && \$3 == \"lacks-b@-1\" &&
           !(\$4 == \"ready\" && \$5 ~ /^v[12]\$/)' '$work/steps.log' | grep -q . && exit 1 || exit 0"
check "the player lacking the changed file keeps its folder as it was when it does not" \
  bash -c "! grep '| lacks-b@' '$work/steps.log' | grep -v -E '\\| ready \\| v[12]\$' | grep -v -E '\\| offline \\| unchanged\$'"

# 3. Killed half way, twice, and run again. Version 3 adds a large file; a bandwidth limit keeps its
# transfer going long enough to kill the upload in the middle of it.
cp -r "$work/games/v2" "$work/games/v3"
head -c 1500000 /dev/urandom > "$work/games/v3/maps/large.pak"
yes 'level one, revised' | head -c 60000 > "$work/games/v3/data/a.pak"
publish_version 3
: > "$work/ssh/sftp.log"
RCLONE_BWLIMIT=300k "$publish" --upload "$remote" "$work/tree" >> "$work/upload.out" 2>&1 &
publish_pid=$!
check "the large archive starts to arrive" wait_for 20 grep -q "maps/large.pak.zip\" flags WRITE" "$work/ssh/sftp.log"
sleep 0.5
kill -KILL "$publish_pid"
wait "$publish_pid" 2> /dev/null
publish_pid=""
size_then=$(stat -c %s "$work/remote/maps/large.pak.zip" 2> /dev/null || echo 0)
sleep 1
check "killed in a transfer: rclone stopped with it" \
  test "$(stat -c %s "$work/remote/maps/large.pak.zip" 2> /dev/null || echo 0)" = "$size_then"
check "killed in a transfer: the large archive arrived only in part" test "$size_then" -lt 1500000
audit
check "killed in a transfer: the host still serves version 2 whole" \
  bash -c "grep -q '\"status\":\"stale\",\"version\":2,' '$work/audit.json' && ! grep -q missing_archives '$work/audit.json'"
f="$work/check-after-kill"
cp -r "$work/players/complete@-1" "$f"
check "killed in a transfer: a launcher ends READY with version 2" \
  bash -c "'$check_bin' '$url' '$f' -1 > /dev/null 2>&1 && source '$here/common.sh' && same_game_files '$work/games/v2' '$f'"

(upload OPS_KILL_AT=moveto) 2> /dev/null  # the shell's word on the killed job left out
check "killed after staging: the staging folder holds the new Patch.txt" test -e "$work/remote/.ravenmoor-upload/Patch.txt"
audit
check "killed after staging: the host still serves version 2 whole" \
  bash -c "grep -q '\"status\":\"stale\",\"version\":2,' '$work/audit.json' && ! grep -q missing_archives '$work/audit.json'"

upload
check "run again: the upload succeeds" test $? -eq 0
audit
check "run again: the audit finds the host in sync with launcher.ver 3" audit_says in_sync 3
check "run again: the staging folder is gone" test ! -e "$work/remote/.ravenmoor-upload"
check "run again: the large archive is whole" cmp -s "$work/tree/maps/large.pak.zip" "$work/remote/maps/large.pak.zip"

# 4. A host that loses a file while the upload runs (here the mirror folder, a file removed after
# every step): the check at the end fails the upload; running it again on a sound host finishes it.
upload_to "$mirror" -- OPS_DROP="$mirror/data/a.pak.zip"
check "a host that lost a file fails the upload" test $? -eq 1
check "the summary names the file" grep -q "FAILED while checking the host: .*data/a.pak.zip is missing" "$work/upload.out"
upload_to "$mirror"
check "run again: the mirror takes the upload" test $? -eq 0
audit "$mirror_url"
check "run again: the mirror is in sync with launcher.ver 3" audit_says in_sync 3
check "nothing to do on a host in sync" bash -c "'$publish' --upload '$mirror' '$work/tree' | grep -q 'already in sync'"

# 5. One archive damaged on the host at the same size (a byte in the middle changed).
damaged="$work/remote/data/a.pak.zip"
size=$(stat -c %s "$damaged")
printf '\x5a' | dd of="$damaged" bs=1 seek=$((size / 2)) conv=notrunc status=none
cmp -s "$work/tree/data/a.pak.zip" "$damaged" && printf '\x5b' | dd of="$damaged" bs=1 seek=$((size / 2)) conv=notrunc status=none
lacks_a() {  # lacks_a: a launcher check from a player of version 3 lacking data/a.pak; its outcome
  rm -rf "$work/lacks-a"
  cp -r "$work/games/v3" "$work/lacks-a"
  rm "$work/lacks-a/data/a.pak"
  cp "$launcher" "$work/lacks-a/ravenmoor.launcher.exe"
  "$check_bin" "$url" "$work/lacks-a" -1 2> /dev/null | cut -d' ' -f1
}
audit
check "damaged at its size: the audit finds the host in sync" audit_says in_sync 3
"$publish" --audit --deep --json --tree "$work/tree" "$url" > "$work/audit.json" 2> /dev/null
check "damaged at its size: the deep audit fails" test $? -eq 1
check "damaged at its size: the deep audit names the archive" \
  grep -q '"status":"damaged_archives",.*"damaged":\["data/a.pak.zip (' "$work/audit.json"
check "damaged at its size: a player lacking the file ends OFFLINE" test "$(lacks_a)" = offline
"$publish" --upload "$remote" "$work/tree" > "$work/plain.out" 2>&1
check "damaged at its size: an upload finds nothing to do" grep -q "already in sync" "$work/plain.out"
check "damaged at its size: and leaves the archive as it is" bash -c "! cmp -s '$work/tree/data/a.pak.zip' '$damaged'"
# Given without its shell type, which rclone then finds out and cannot keep for a remote given whole.
"$publish" --upload "${remote/,shell_type=none/}" --deep "$work/tree" > "$work/deep.out" 2>&1
check "a deep upload succeeds" test $? -eq 0
check "a deep upload names what differs" \
  grep -q "1 file differs from the tree's and will be sent again: data/a.pak.zip" "$work/deep.out"
check "a deep upload sends it through staging" grep -q "launcher.ver 3; 1 replaced, " "$work/deep.out"
check "a deep upload repairs the archive" cmp -s "$work/tree/data/a.pak.zip" "$damaged"
"$publish" --audit --deep --json --tree "$work/tree" "$url" > "$work/audit.json" 2> /dev/null
check "after the deep upload the deep audit finds the host in sync" audit_says in_sync 3
check "after the deep upload a player lacking the file ends READY" test "$(lacks_a)" = ready
echo "--- the deep upload"
sed -e "s|${remote/,shell_type=none/}|sftp host|" "$work/deep.out"

# 6. A remote rclone has no configuration for: nothing changed, and how to make one. rclone says
# nothing of its own missing configuration file.
XDG_CONFIG_HOME="$work/no-config" HOME="$work/no-config" RCLONE_CONFIG= \
  "$publish" --upload main:aux "$work/tree" > "$work/unknown.out" 2>&1
check "an unknown remote fails the upload" test $? -eq 1
check "an unknown remote: says how to make it" \
  grep -q 'FAILED while reading the host: rclone knows no remote "main" .*make it with `rclone config`' "$work/unknown.out"
check "an unknown remote: nothing to finish" bash -c "! grep -q 'run again to finish' '$work/unknown.out'"
check "rclone's notes on its configuration are left out" \
  bash -c "! grep -qE 'Config file .* not found|for on the fly backend' '$work/upload.out' '$work/deep.out' '$work/unknown.out'"
check "the host's remote is named once per upload, not on every line" \
  test "$(grep -c -F -- "${remote/,shell_type=none/}" "$work/deep.out")" -le 2

echo "--- summaries of the uploads"
awk '/^upload summary/ { on = 1; next } on && /^  / { print; next } { on = 0 }' "$work/upload.out" |
  sed -e "s|$remote|sftp host|" -e "s|$mirror|mirror folder|"
[ "$failures" -eq 0 ] || { echo "--- upload output"; cat "$work/upload.out"; }
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
