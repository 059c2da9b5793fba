# nginx serving a published tree as an update host: the one configuration that scripts/serve-host,
# the demo and the tests use.
# Usage (sourced):
#   load_host_facts BUILD_DIR                  what the launcher of that build folder asks, from
#                                              BUILD_DIR/host-facts.sh (written when CMake configures
#                                              it): main_host, default_host_port (its port, empty when
#                                              it names none), quill_base_path, main_base_path and
#                                              mirror_base_path; a folder not configured yet gives the
#                                              default build's, with a note on standard error
#   start_update_host TREE PORT WORKDIR [DIRECTIVE...]
#                                              nginx in the background on 127.0.0.1:PORT, tree under
#                                              the main base path with the directives
#                                              ("limit_rate 200k;") there; needs load_host_facts
#   stop_update_host WORKDIR
#   update_host_location PREFIX TREE [DIRECTIVE...]
#                                              the location blocks serving TREE under PREFIX ("/aux/"),
#                                              each with the directives
#   write_update_host_config WORKDIR LISTEN FOREGROUND LOCATIONS...
#                                              WORKDIR/server.conf: a server on LISTEN ("127.0.0.1:8080"
#                                              or "80") holding the location blocks, which a system
#                                              nginx can include in its http block; WORKDIR/nginx.conf:
#                                              nginx of its own around it, with pid, logs and temporary
#                                              files in WORKDIR; FOREGROUND 1: daemon off
#   run_update_host WORKDIR                    starts nginx with WORKDIR/nginx.conf in the background
#
# What a launcher asks of a host: Patch.txt and <path>.zip files under the base URL, a 0-0 range
# request for Patch.txt answered below 400 and not as a web page, the query string ignored. On top of
# that: Patch.txt and the signed statements (Patch.<version>.sig) are never cached, since they name
# what every other file must be; archives may be cached for a while, as the launcher's query string
# keeps each request apart anyway; one byte range per request (what resuming a download asks for);
# connections kept open between the many archive requests of an update; an access log with the range
# asked for and the time taken.

update_host_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

load_host_facts() {
  local build="$1" facts="$1/host-facts.sh" defaults=""
  if [ ! -f "$facts" ]; then
    echo "${0##*/}: $build is not configured yet; taking the host facts of a build with the default settings" >&2
    command -v cmake >/dev/null || { echo "${0##*/}: cmake is missing (scripts/setup installs it)" >&2; return 1; }
    defaults=$(mktemp)
    facts="$defaults"
    cmake -DHOST_FACTS="$facts" -P "$update_host_source_dir/cmake/HostFacts.cmake" >&2 || { rm -f "$defaults"; return 1; }
  fi
  # shellcheck source=/dev/null
  source "$facts"
  [ -z "$defaults" ] || rm -f "$defaults"
  default_host_port="$main_host_port"
}

update_host_location() {
  local prefix="$1" tree="$2"
  shift 2
  local pattern directive directives="" nested=""
  pattern=$(printf '%s' "$prefix" | sed 's/[][\.*^$()+?{}|]/\\&/g')
  # A location block among the directives ("location = /aux/Patch.txt { ... }") goes into the prefix
  # location only: an exact match inside it goes before the regular expressions all the same.
  for directive in "$@"; do
    case "$directive" in
      location\ *) nested+="      $directive"$'\n' ;;
      *) directives+="      $directive"$'\n' ;;
    esac
  done
  # Archives may be kept by caches for a while; Patch.txt and the statements never. Regular
  # expressions go before the prefix, so these two come first for their files.
  printf '    location ~ ^%s(.+\\.zip)$ {\n      alias "%s/$1";\n      add_header Cache-Control "public, max-age=600";\n%s    }\n' \
    "$pattern" "$tree" "$directives"
  printf '    location ~ ^%s(Patch\\.txt|Patch\\.[^/]*\\.sig)$ {\n      alias "%s/$1";\n      add_header Cache-Control "no-cache";\n%s    }\n' \
    "$pattern" "$tree" "$directives"
  printf '    location %s {\n      alias "%s/";\n%s%s    }\n' "$prefix" "$tree" "$directives" "$nested"
}

write_update_host_config() {
  local work="$1" listen="$2" foreground="$3"
  shift 3
  mkdir -p "$work/logs" "$work/tmp"
  local daemon=on
  [ "$foreground" = 1 ] && daemon=off
  {
    cat <<CONF
  server {
    listen $listen;
    types { text/plain txt; application/zip zip; application/octet-stream sig; }
    default_type application/octet-stream;
    charset off;
    server_tokens off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65s;
    keepalive_requests 1000;
    max_ranges 1;
CONF
    printf '%s\n' "$@"
    printf '  }\n'
  } > "$work/server.conf"
  cat > "$work/nginx.conf" <<CONF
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
  include $work/server.conf;
}
CONF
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
  write_update_host_config "$work" "127.0.0.1:$port" 0 \
    "$(update_host_location "${main_base_path:?load_host_facts first}" "$tree" "$@")" &&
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
