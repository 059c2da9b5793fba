# Shared by the operators' tests (sourced): free ports, sample games, and what a player's folder holds.

# A loopback port nothing listens on, never the default host's (the demo holds that one), below the
# ports the system hands out to outgoing connections (from 32768), which may take one meanwhile.
# Needs scripts/lib/update-host.sh.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 12000))
    [ "$port" = "${default_host_port:-}" ] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

# True when every file of GAME lies in FOLDER with the same content. A launcher leaves files that
# left the game alone, and makes folders of its own, so FOLDER may hold more.
same_game_files() {  # same_game_files GAME FOLDER
  local f
  while IFS= read -r -d '' f; do
    cmp -s "$1/$f" "$2/$f" || return 1
  done < <(cd "$1" && find . -type f -print0)
}
