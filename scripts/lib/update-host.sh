# Shell functions to serve a published tree as an update host with nginx on loopback.
# Usage (sourced):  start_update_host TREE PORT WORKDIR [DIRECTIVES]   then   stop_update_host WORKDIR
# The tree is served under /aux/, as the launcher's main host expects; DIRECTIVES (nginx's, such as
# "limit_rate 200k;") apply to it.

start_update_host() {
  local tree="$1" port="$2" work="$3" directives="${4:-}"
  mkdir -p "$work/logs" "$work/tmp"
  cat > "$work/nginx.conf" <<CONF
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log $work/logs/access.log;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { text/plain txt; application/zip zip; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    location /aux/ { alias $tree/; $directives }
  }
}
CONF
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" || return 1
  for _ in $(seq 50); do
    [ -s "$work/nginx.pid" ] && return 0
    sleep 0.1
  done
  return 1
}

stop_update_host() {
  local work="$1"
  [ -s "$work/nginx.pid" ] || return 0
  local pid
  pid=$(cat "$work/nginx.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
