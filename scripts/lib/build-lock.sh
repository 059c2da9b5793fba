# The machine-wide build lock: whatever compiles takes it, so that two builds never compete for the
# cores. Sourced.
#   take_build_lock WHO    waits for the lock, then holds it on descriptor 9 until the script ends.
#                          After a few seconds of waiting it says who holds it: the holder leaves a
#                          note in the lock file (its process id, command and since when), which the
#                          lock itself does not care about.
# The file is /tmp/ravenmoor-build.lock; RAVENMOOR_BUILD_LOCK names another (the tests' own).
build_lock_file="${RAVENMOOR_BUILD_LOCK:-/tmp/ravenmoor-build.lock}"

take_build_lock() {
  local who="$1" note
  # Opened without emptying it: the file holds the holder's note.
  exec 9>>"$build_lock_file"
  if ! flock -w 3 9; then
    note=$(head -n 1 "$build_lock_file" 2>/dev/null || true)
    echo "$who: waiting for the machine-wide build lock $build_lock_file, held by ${note:-another build}" >&2
    flock 9
    echo "$who: the build lock is free, going on" >&2
  fi
  printf 'process %s (%s) since %s\n' "$$" "$who" "$(date '+%H:%M:%S')" > "$build_lock_file"
}
