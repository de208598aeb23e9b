# A private nginx on 127.0.0.1 for the benchmarks and test suites: its
# configuration, pid, logs and temporary files all live in one state folder
# (nothing under /etc/nginx is read). Sourced, not run.
#
#   nginx_free_port           prints a TCP port on 127.0.0.1 that nobody listens on now
#   nginx_conf STATE WORKERS  writes STATE/nginx.conf around the `http` directives
#                             read from standard input (server blocks and settings)
#   nginx_start STATE URL     starts it in the background and waits until URL answers
#                             (curl; extra curl options may follow URL)
#   nginx_stop                ends it (safe to call when it never started)

nginx_pid=""

nginx_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

nginx_conf() {
  local state="$1" workers="$2" user=""
  mkdir -p "$state/logs"
  # Started as root, nginx's workers would serve as "nobody", who may not enter
  # the folder the files are in (a clone under /root or in a mktemp -d folder).
  [ "$(id -u)" = 0 ] && user="user root root;"
  {
    cat <<CONF
$user
worker_processes $workers;
daemon off;
pid $state/nginx.pid;
error_log $state/logs/error.log info;
events { worker_connections 1024; }
http {
  client_body_temp_path $state/tmp-body;
  proxy_temp_path $state/tmp-proxy;
  fastcgi_temp_path $state/tmp-fastcgi;
  uwsgi_temp_path $state/tmp-uwsgi;
  scgi_temp_path $state/tmp-scgi;
CONF
    cat
    echo "}"
  } >"$state/nginx.conf"
}

nginx_start() {
  local state="$1"; shift
  /usr/sbin/nginx -p "$state" -c "$state/nginx.conf" 2>>"$state/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -fs -o /dev/null "$@" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not answer at $1; see $state/logs/error.log" >&2
  return 1
}

nginx_stop() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=""
}
