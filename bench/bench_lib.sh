# Pieces shared by the whole-launcher benchmarks (sourced, not run): an nginx
# update server on 127.0.0.1, the time-stamp field reader and the statistics.

# new_work_dir NAME: a fresh scratch folder /tmp/zel-NAME.XXXXXX as $work,
# removed, with the nginx started for it, when the script exits.
new_work_dir() {
  work=$(mktemp -d "/tmp/zel-$1.XXXXXX")
  nginx_pid=""
  trap bench_cleanup EXIT
  chmod 755 "$work"
}
bench_cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}

# start_nginx WORK_DIR ROOT: serves ROOT on a free loopback port, with its
# files and logs in WORK_DIR; sets nginx_pid and url. The caller stops it
# (kill "$nginx_pid"). With ZEL_BENCH_RATE set (nginx's limit_rate, "40m" is
# 40 MB/s per request), downloads take as long as on a network of that speed.
start_nginx() {
  local work=$1 root=$2 port rate=
  [ -z "${ZEL_BENCH_RATE:-}" ] || rate="limit_rate ${ZEL_BENCH_RATE};"
  mkdir -p "$work/nginx-tmp"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/error.log warn;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $root;
    $rate
  }
}
CONF
  /usr/sbin/nginx -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  url=http://127.0.0.1:$port
  for _ in $(seq 50); do
    curl -s -o /dev/null "$url/" && return 0
    sleep 0.1
  done
  echo "nginx did not start" >&2
  return 1
}

# field NAME LINE: the value of NAME=value in a zel_start_timer line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# stats VALUES...: median, minimum and maximum.
stats() {
  printf '%s\n' "$@" | sort -g |
    awk '{a[NR]=$1} END {printf "median %.3f  min %.3f  max %.3f", a[int((NR+1)/2)], a[1], a[NR]}'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
