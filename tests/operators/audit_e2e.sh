#!/usr/bin/env bash
# ravenmoor-publish --audit against mirrors served by nginx, one base URL per kind of fault: the
# verdict of each row, the exit status, and the comparison of mirrors with each other when no local
# tree is given; scripts/serve-host serving a tree that the audit finds in sync, refusing a port
# another program holds, and printing a server block that Debian's nginx includes and serves.
# Usage: audit_e2e.sh PUBLISH SOURCE_DIR BUILD_DIR
set -uo pipefail
publish="$1" source_dir="$2" build_dir="$3"
source "$source_dir/scripts/lib/update-host.sh"
load_host_facts "$build_dir" || exit 1
source "$source_dir/tests/support/checks.sh"
source "$source_dir/tests/operators/common.sh"

work=$(mktemp -d /tmp/ravenmoor-audit.XXXXXX)
chmod 755 "$work"
serve_pid=""
trap '[ -n "$serve_pid" ] && kill "$serve_pid" 2> /dev/null; stop_update_host "$work/host"; stop_update_host "$work/system"
      [ "$failures" -eq 0 ] && rm -rf "$work"' EXIT

# Version 1 and version 2 of a game, published.
head -c 9000 /dev/urandom > "$work/launcher.exe"
mkdir -p "$work/game/data"
head -c 30000 /dev/urandom > "$work/game/Zenith.exe"
yes 'level one' | head -c 60000 > "$work/game/data/a.pak"
head -c 4000 /dev/urandom > "$work/game/data/b.pak"
"$publish" --version 1 --launcher "$work/launcher.exe" "$work/game" "$work/v1" > /dev/null
head -c 4000 /dev/urandom > "$work/game/data/b.pak"
yes 'level two' | head -c 20000 > "$work/game/data/c.pak"
"$publish" --version 2 --launcher "$work/launcher.exe" "$work/game" "$work/v2" > /dev/null
echo "statement of version 2" > "$work/v2/Patch.2.sig"

# Version 2 signed, for the deep audit: what the content of archives and statement must be.
"$publish" --version 2 --launcher "$work/launcher.exe" --sign-key "$source_dir/tests/e2e/signing/publisher.key" \
  "$work/game" "$work/s2" > /dev/null

# A file just large enough to travel in chunks (the build's size), published, then grown a little and
# published again over a copy: the second index is of another file.
delta_min=$(sed -n 's/^RAVENMOOR_DELTA_MIN_BYTES:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
mkdir -p "$work/biggame/data"
cp "$work/game/Zenith.exe" "$work/biggame/"
{ head -c $((delta_min / 2)) /dev/urandom; yes 'a large level' | head -c $((delta_min / 2 + 1000)); } \
  > "$work/biggame/data/big.pak"
"$publish" --version 3 --launcher "$work/launcher.exe" "$work/biggame" "$work/b3" > "$work/b3.out"
check "a large file's index is written" test -s "$work/b3/data/big.pak.zip.chunks"
check "a small file has none" test ! -e "$work/b3/Zenith.exe.zip.chunks"
check "publishing names the index with its chunks" \
  grep -Eq "^ +data/big.pak.zip.chunks  \([0-9]+ chunks, 0 as before, [0-9]+ bytes\)$" "$work/b3.out"
cp -r "$work/b3" "$work/b3grown"
head -c 1000 /dev/urandom >> "$work/biggame/data/big.pak"
"$publish" --version 4 --launcher "$work/launcher.exe" "$work/biggame" "$work/b3grown" > "$work/b3grown.out"
check "publishing again counts the chunks the previous index had" \
  grep -Eq "^ +data/big.pak.zip.chunks  \([0-9]+ chunks, [1-9][0-9]* as before, [0-9]+ bytes\)$" "$work/b3grown.out"

# The mirrors: copies of a tree, each with one fault.
mirror() {  # mirror NAME TREE: a copy of TREE to serve as NAME
  cp -r "$2" "$work/mirrors/$1"
}
mkdir -p "$work/mirrors"
mirror synced "$work/v2"
mirror stale "$work/v1"
mirror missing "$work/v2"
rm "$work/mirrors/missing/data/c.pak.zip"
mirror unsigned "$work/v2"
rm "$work/mirrors/unsigned/Patch.2.sig"
mirror wrongsize "$work/v2"
head -c 100 "$work/v2/data/a.pak.zip" > "$work/mirrors/wrongsize/data/a.pak.zip"
flip_byte() {  # flip_byte FILE OFFSET: another byte there, the size unchanged
  local old
  old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf '%03o' $(((old + 1) % 256)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
mirror bigsynced "$work/b3"
mirror noindex "$work/b3"
rm "$work/mirrors/noindex/data/big.pak.zip.chunks"
mirror otherindex "$work/b3"
cp "$work/b3grown/data/big.pak.zip.chunks" "$work/mirrors/otherindex/data/big.pak.zip.chunks"
mirror deepsynced "$work/s2"
mirror damaged "$work/s2"
flip_byte "$work/mirrors/damaged/data/a.pak.zip" $(($(stat -c %s "$work/s2/data/a.pak.zip") / 2))
mirror badstatement "$work/s2"
# One hexadecimal digit of the SHA-256 the statement names for b.pak, changed for another.
statement_line=$(grep -n ' data/b.pak$' "$work/s2/Patch.2.sig" | cut -d: -f1)
awk -v n="$statement_line" 'NR == n { d = substr($0, 6, 1); $0 = "file " (d == "0" ? "1" : "0") substr($0, 7) } 1' \
  "$work/s2/Patch.2.sig" > "$work/mirrors/badstatement/Patch.2.sig"
chmod -R a+rX "$work"
m="$work/mirrors"
locations=(
  "$(update_host_location /synced/aux/ "$m/synced")"
  "$(update_host_location /stale/aux/ "$m/stale")"
  "$(update_host_location /missing/aux/ "$m/missing")"
  "$(update_host_location /unsigned/aux/ "$m/unsigned")"
  "$(update_host_location /wrongsize/aux/ "$m/wrongsize")"
  "$(update_host_location /norange/aux/ "$m/synced" 'max_ranges 0;')"
  "$(update_host_location /portal/aux/ "$m/synced" 'types { }' 'default_type "text/html; charset=utf-8";' \
    'return 200 "<html><body>Sign in to use this network</body></html>";')"
  "$(update_host_location /queryonly/aux/ "$m/synced" 'if ($args = "") { return 404; }')"
  "$(update_host_location /bigsynced/aux/ "$m/bigsynced")"
  "$(update_host_location /noindex/aux/ "$m/noindex")"
  "$(update_host_location /otherindex/aux/ "$m/otherindex")"
  "$(update_host_location /deepsynced/aux/ "$m/deepsynced")"
  "$(update_host_location /damaged/aux/ "$m/damaged")"
  "$(update_host_location /badstatement/aux/ "$m/badstatement")"
)
for _ in 1 2 3; do
  port=$(free_port) && write_update_host_config "$work/host" "127.0.0.1:$port" 0 "${locations[@]}" &&
    run_update_host "$work/host" && break
done
base="http://127.0.0.1:$port"
dead_port=$(free_port)

# Every row against the local tree: what each mirror's verdict is.
rows=(
  "$base/synced/aux/|in_sync"
  "$base/stale/aux/|stale"
  "$base/missing/aux/|missing_archives"
  "$base/unsigned/aux/|missing_archives"
  "$base/wrongsize/aux/|wrong_size"
  "$base/norange/aux/|range_ignored"
  "$base/portal/aux/|wrong_type"
  "$base/queryonly/aux/|query_not_ignored"
  "http://127.0.0.1:$dead_port/aux/|unreachable"
)
urls=()
for row in "${rows[@]}"; do urls+=("${row%%|*}"); done
"$publish" --audit --json --tree "$work/v2" "${urls[@]}" > "$work/all.json" 2> "$work/all.err"
check "an out-of-sync mirror makes the exit status 1" test $? -eq 1
for row in "${rows[@]}"; do
  check "${row%%|*} is ${row##*|}" grep -q "{\"url\":\"${row%%|*}\",\"status\":\"${row##*|}\"" "$work/all.json"
done
check "the stale mirror's version is named" \
  grep -q "\"status\":\"stale\",\"version\":1,.*serves launcher.ver 1, the local tree's is 2" "$work/all.json"
check "the missing archive is named" grep -q '"missing":\["data/c.pak.zip (HTTP 404)"\]' "$work/all.json"
check "the missing statement is named" grep -q '"missing":\["Patch.2.sig (HTTP 404)"\]' "$work/all.json"
check "the archive of the wrong size is named" grep -q '"wrong_size":\["data/a.pak.zip (100 bytes' "$work/all.json"
check "the web page's type is named" grep -q 'served as text/html; charset=utf-8, a web page' "$work/all.json"
check "progress went to standard error" grep -q "audit: $base/synced/aux/ checked (5 archives)" "$work/all.err"

# A large file's index: there, and of the row's file.
"$publish" --audit --json --tree "$work/b3" "$base/bigsynced/aux/" "$base/noindex/aux/" "$base/otherindex/aux/" \
  > "$work/big.json" 2> /dev/null
check "a large file without its index makes the exit status 1" test $? -eq 1
check "a mirror with the index is in sync" grep -q "{\"url\":\"$base/bigsynced/aux/\",\"status\":\"in_sync\"" "$work/big.json"
check "the missing index is named" \
  grep -q "{\"url\":\"$base/noindex/aux/\",\"status\":\"missing_archives\".*\"missing\":\[\"data/big.pak.zip.chunks (HTTP 404)\"\]" "$work/big.json"
check "the index of another file is named" \
  grep -q "{\"url\":\"$base/otherindex/aux/\",\"status\":\"damaged_archives\".*\"damaged\":\[\"data/big.pak.zip.chunks (the index of a file of $((delta_min + 2000)) bytes, the row's is $((delta_min + 1000)))\"\]" "$work/big.json"

# All in sync.
"$publish" --audit --tree "$work/v2" "$base/synced/aux/" "$base/synced/aux" > "$work/synced.txt" 2> /dev/null
check "mirrors in sync make the exit status 0" test $? -eq 0
check "the report says so" grep -q "^2 of 2 mirrors in sync" "$work/synced.txt"

# The deep audit: an archive damaged at its own size, and a statement of other bytes at its own size,
# which the plain audit takes for in sync.
deep_urls=("$base/deepsynced/aux/" "$base/damaged/aux/" "$base/badstatement/aux/")
"$publish" --audit --json --tree "$work/s2" "${deep_urls[@]}" > "$work/plain.json" 2> /dev/null
check "damage at the same size: the plain audit finds all three in sync" test $? -eq 0
"$publish" --audit --deep --json --tree "$work/s2" "${deep_urls[@]}" > "$work/deep.json" 2> /dev/null
check "the deep audit fails for damage" test $? -eq 1
check "the deep audit: an untouched mirror is in sync" grep -q "{\"url\":\"$base/deepsynced/aux/\",\"status\":\"in_sync\"" "$work/deep.json"
check "the deep audit: the damaged archive is named" \
  grep -q "{\"url\":\"$base/damaged/aux/\",\"status\":\"damaged_archives\".*\"damaged\":\[\"data/a.pak.zip (the member is damaged)\"\]" "$work/deep.json"
check "the deep audit: the statement of other bytes is named, with the file it now misnames" \
  grep -q "{\"url\":\"$base/badstatement/aux/\",\"status\":\"damaged_archives\".*\"damaged\":\[\"Patch.2.sig (other bytes than the local tree's)\",\"data/b.pak.zip (the member's SHA-256 is not the one the signed statement names)\"\]" "$work/deep.json"
"$publish" --audit --deep --tree "$work/s2" "$base/damaged/aux/" > "$work/deep.txt" 2> /dev/null
echo "--- the deep audit of the damaged mirror"
cat "$work/deep.txt"
check "the deep audit says it fetched every archive whole" grep -q "every archive fetched whole and its file checked" "$work/deep.txt"

# The signed statement's expiry (28 days after it was made): warned of within the days given only, and
# a warning leaves the mirror in sync.
"$publish" --audit --tree "$work/s2" "$base/deepsynced/aux/" > "$work/expiry.txt" 2> /dev/null
check "a statement four weeks from its expiry is not warned of" bash -c "! grep -q warning: '$work/expiry.txt'"
"$publish" --audit --expiry-days 30 --tree "$work/s2" "$base/deepsynced/aux/" > "$work/expiry.txt" 2> /dev/null
check "a mirror whose statement expires soon is still in sync" test $? -eq 0
echo "--- the audit of a mirror whose statement expires within 30 days"
cat "$work/expiry.txt"
check "within 30 days the expiry is warned of" \
  grep -q "warning: Patch.2.sig expires on .*, in 27 days: run ravenmoor-publish --refresh and upload" "$work/expiry.txt"

# Two mirrors, one stale, for people.
"$publish" --audit --tree "$work/v2" "$base/synced/aux/" "$base/stale/aux/" > "$work/two.txt" 2> /dev/null
check "a stale mirror of two makes the exit status 1" test $? -eq 1
echo "--- the audit of two mirrors, one stale"
cat "$work/two.txt"
check "the report names the stale mirror" grep -q "stale/aux/ *STALE: serves launcher.ver 1, the local tree's is 2" "$work/two.txt"

# Without a local tree the newest Patch.txt that most mirrors serve is the reference, and archive
# sizes are what most of its mirrors agree on.
"$publish" --audit --json "$base/stale/aux/" "$base/wrongsize/aux/" "$base/synced/aux/" "$base/norange/aux/" \
  > "$work/peers.json" 2> /dev/null
check "without a tree: exit status 1" test $? -eq 1
check "without a tree: the newest is the reference" grep -q "\"reference\":\"$base/wrongsize/aux/\",\"reference_version\":2" "$work/peers.json"
check "without a tree: the older one is stale" grep -q "{\"url\":\"$base/stale/aux/\",\"status\":\"stale\"" "$work/peers.json"
check "without a tree: the size most mirrors serve wins" \
  grep -q "{\"url\":\"$base/wrongsize/aux/\",\"status\":\"wrong_size\"" "$work/peers.json"
check "without a tree: the mirror in the majority is in sync" \
  grep -q "{\"url\":\"$base/synced/aux/\",\"status\":\"in_sync\"" "$work/peers.json"

# scripts/serve-host: the tree under both base paths, Patch.txt never cached, archives for a while.
headers() {  # headers PORT PATH: the answer's headers to a HEAD request
  exec 3<> "/dev/tcp/127.0.0.1/$1" || return 1
  printf 'HEAD %s HTTP/1.0\r\n\r\n' "$2" >&3
  tr -d '\r' <&3
  exec 3<&-
}
for _ in 1 2 3; do
  serve_port=$(free_port) || continue
  "$source_dir/scripts/serve-host" "$work/v2" "$serve_port" > "$work/serve.out" 2>&1 &
  serve_pid=$!
  wait_for 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$serve_port" 2> /dev/null && break
  kill "$serve_pid" 2> /dev/null
  serve_pid=""
done
check "serve-host says where it serves" grep -q "http://127.0.0.1:$serve_port$main_base_path and http://127.0.0.1:$serve_port$mirror_base_path" "$work/serve.out"
"$publish" --audit --tree "$work/v2" "http://127.0.0.1:$serve_port$main_base_path" "http://127.0.0.1:$serve_port$mirror_base_path" \
  > /dev/null 2>&1
check "serve-host: both base paths in sync" test $? -eq 0
check "serve-host: Patch.txt is not cached" bash -c "$(declare -f headers); headers $serve_port ${main_base_path}Patch.txt | grep -qx 'Cache-Control: no-cache'"
check "serve-host: statements are not cached" bash -c "$(declare -f headers); headers $serve_port ${main_base_path}Patch.2.sig | grep -qx 'Cache-Control: no-cache'"
check "serve-host: archives are cached for a while" \
  bash -c "$(declare -f headers); headers $serve_port ${mirror_base_path}data/a.pak.zip | grep -qx 'Cache-Control: public, max-age=600'"
kill "$serve_pid"
wait "$serve_pid" 2> /dev/null
check "serve-host: ends on a signal" bash -c "! kill -0 $serve_pid 2> /dev/null"
serve_pid=""
serve_work=$(sed -n 's|^serve-host: configuration \(/tmp/ravenmoor-host\.[^/]*\)/nginx.conf.*|\1|p' "$work/serve.out")
[ -n "$serve_work" ] && rm -rf "$serve_work"  # the logs it keeps for an operator

# serve-host on a port another program holds (the mirrors' nginx): it says which port and how to
# pick another, with a status of its own.
"$source_dir/scripts/serve-host" "$work/v2" "$port" > "$work/held.out" 2>&1
check "serve-host on a held port: exit status 3" test $? -eq 3
check "serve-host on a held port: names it" grep -q "^serve-host: 127.0.0.1:$port is taken" "$work/held.out"
check "serve-host on a held port: says how to pick another" \
  grep -q "^  scripts/serve-host $work/v2 $((port + 1))\$" "$work/held.out"
held_work=$(sed -n 's|^serve-host: configuration \(/tmp/ravenmoor-host\.[^/]*\)/nginx.conf.*|\1|p' "$work/held.out")
[ -n "$held_work" ] && rm -rf "$held_work"

# --print-config: the server block a system nginx includes. Debian's own nginx.conf, with its pid,
# logs and sites in a folder of the test's, includes it and serves the tree.
if [ -f /etc/nginx/nginx.conf ]; then
  system_port=$(free_port)
  system="$work/system"
  mkdir -p "$system/sites-enabled" "$system/logs" "$system/tmp"
  "$source_dir/scripts/serve-host" --print-config "$work/v2" "127.0.0.1:$system_port" > "$system/sites-enabled/ravenmoor"
  check "--print-config: exit status 0" test $? -eq 0
  check "--print-config: one server block, no pid, daemon or folder of a run" \
    bash -c "grep -q '^server {' '$system/sites-enabled/ravenmoor' &&
             ! grep -Eq '^ *(pid|daemon|error_log|access_log|[a-z_]*_temp_path) |ravenmoor-host\\.' '$system/sites-enabled/ravenmoor'"
  sed -e "s|^pid .*|pid $system/nginx.pid;|" -e "s|/var/log/nginx/|$system/logs/|g" \
    -e "s|include /etc/nginx/sites-enabled/\*;|include $system/sites-enabled/*;|" /etc/nginx/nginx.conf \
    > "$system/nginx.conf"
  # Without root, the temporary folders nginx was built with cannot be written.
  [ "$(id -u)" -eq 0 ] || sed -i "s|^http {|http {\n\tclient_body_temp_path $system/tmp; proxy_temp_path $system/tmp; fastcgi_temp_path $system/tmp; uwsgi_temp_path $system/tmp; scgi_temp_path $system/tmp;|" "$system/nginx.conf"
  chmod -R a+rX "$system"
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -c "$system/nginx.conf" -e "$system/logs/error.log" 2> "$system/start.err"
  check "Debian's nginx starts with the block included" wait_for 5 test -s "$system/nginx.pid"
  "$publish" --audit --tree "$work/v2" "http://127.0.0.1:$system_port$main_base_path" "http://127.0.0.1:$system_port$mirror_base_path" \
    > "$system/audit.txt" 2>&1
  check "Debian's nginx: both base paths in sync" test $? -eq 0
  check "Debian's nginx: Patch.txt is not cached" bash -c "$(declare -f headers); headers $system_port ${main_base_path}Patch.txt | grep -qx 'Cache-Control: no-cache'"
  check "Debian's nginx: archives are cached for a while" \
    bash -c "$(declare -f headers); headers $system_port ${main_base_path}data/a.pak.zip | grep -qx 'Cache-Control: public, max-age=600'"
  check "Debian's nginx: Patch.txt is text/plain" bash -c "$(declare -f headers); headers $system_port ${main_base_path}Patch.txt | grep -qx 'Content-Type: text/plain'"
  [ "$failures" -eq 0 ] || cat "$system/start.err" "$system/logs/error.log" "$system/audit.txt" 2> /dev/null
  [ -s "$system/nginx.pid" ] && kill "$(cat "$system/nginx.pid")"
  wait_for 5 test ! -e "$system/nginx.pid"
else
  echo "skipped: --print-config under Debian's nginx (no /etc/nginx/nginx.conf)"
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
