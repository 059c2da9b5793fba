# nginx serving a published tree as an update host: the one configuration that scripts/serve-host,
# the demo and the tests use.
# Usage (sourced):
#   start_update_host TREE PORT WORKDIR [DIRECTIVE...]
#                                              nginx in the background on 127.0.0.1:PORT, tree under
#                                              /aux/ with the directives ("limit_rate 200k;") there
#   stop_update_host WORKDIR
#   update_host_location PREFIX TREE [DIRECTIVE...]
#                                              one location block serving TREE under PREFIX ("/aux/")
#   write_update_host_config WORKDIR LISTEN FOREGROUND LOCATIONS...
#                                              WORKDIR/nginx.conf: pid, logs and temporary files in
#                                              WORKDIR, a server on LISTEN ("127.0.0.1:8080" or "80")
#                                              holding the location blocks; FOREGROUND 1: daemon off
#   run_update_host WORKDIR                    starts nginx with WORKDIR/nginx.conf in the background
#
# What a launcher asks of a host: Patch.txt and <path>.zip files under the base URL, a 0-0 range
# request for Patch.txt answered below 400 and not as a web page, the query string ignored. On top of
# that: Patch.txt and the signed statements (Patch.<version>.sig) are never cached, since they name
# what every other file must be; archives may be cached for a while, as the launcher's query string
# keeps each request apart anyway; one byte range per request (what resuming a download asks for);
# connections kept open between the many archive requests of an update; an access log with the range
# asked for and the time taken.

update_host_location() {
  local prefix="$1" tree="$2"
  shift 2
  printf '    location %s {\n      alias %s/;\n' "$prefix" "$tree"
  local directive
  for directive in "$@"; do printf '      %s\n' "$directive"; done
  printf '    }\n'
}

write_update_host_config() {
  local work="$1" listen="$2" foreground="$3"
  shift 3
  mkdir -p "$work/logs" "$work/tmp"
  local daemon=on
  [ "$foreground" = 1 ] && daemon=off
  {
    cat <<CONF
daemon $daemon;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
worker_processes 1;
events { worker_connections 256; }
http {
  log_format update_host '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status '
                         '\$body_bytes_sent "\$http_referer" "\$http_user_agent" '
                         'range="\$http_range" \$request_time';
  access_log $work/logs/access.log update_host;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  types { text/plain txt; application/zip zip; application/octet-stream sig; }
  default_type application/octet-stream;
  charset off;
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65s;
  keepalive_requests 1000;
  map \$uri \$update_host_cache_control {
    ~/Patch\\.txt\$          "no-cache";
    ~/Patch\\.[^/]*\\.sig\$   "no-cache";
    ~\\.zip\$                "public, max-age=600";
    default                  "";
  }
  server {
    listen $listen;
    max_ranges 1;
    add_header Cache-Control \$update_host_cache_control;
CONF
    printf '%s\n' "$@"
    printf '  }\n}\n'
  } > "$work/nginx.conf"
}

run_update_host() {
  local work="$1"
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" || return 1
  for _ in $(seq 50); do
    [ -s "$work/nginx.pid" ] && return 0
    sleep 0.1
  done
  return 1
}

start_update_host() {
  local tree="$1" port="$2" work="$3"
  shift 3
  write_update_host_config "$work" "127.0.0.1:$port" 0 "$(update_host_location /aux/ "$tree" "$@")" &&
    run_update_host "$work"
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
