# Pieces shared by the whole-launcher benchmarks (sourced, not run): an nginx
# update server on 127.0.0.1, the first-installation release and the HOME that
# holds only the installed launcher, the time-stamp field reader and the
# statistics.

# new_work_dir NAME: a fresh scratch folder /tmp/zel-NAME.XXXXXX as $work,
# removed, with the nginx started for it, when the script exits. A script that
# starts a second server adds the first one's pid to bench_pids, which are
# stopped too.
new_work_dir() {
  work=$(mktemp -d "/tmp/zel-$1.XXXXXX")
  nginx_pid=""
  bench_pids=()
  trap bench_cleanup EXIT
  chmod 755 "$work"
}
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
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

# build_jdk_release BUILD_DIR WORK_DIR: the release of the first-installation
# benchmarks, built from the JDKs on this machine and published with
# BUILD_DIR's zel-publish into WORK_DIR/public: "jre", a JDK-sized tar.gz
# (temurin 25 plus parts of OpenJDK 17, some 360 MB and 400 files unpacked);
# "app", a ZIP of similar size (the stand-in application bench/stamp_app.c in
# its bundle, with OpenJDK 17 as resources); "backend", a jar of about 50 MB
# (type "file"). The launcher published is BUILD_DIR's own, so an installed
# copy of it never updates itself.
build_jdk_release() {
  local build=$1 work=$2
  local jdk_main=/usr/lib/jvm/temurin-25-jdk-amd64 jdk_extra=/usr/lib/jvm/java-17-openjdk-amd64
  local jre=$work/src/jre d
  local app_bundle="$work/src/app/KESTRALVINE ZEL Client.app/Contents"
  mkdir -p "$jre/extra" "$work/release" "$work/public"
  cp -a "$jdk_main/." "$jre/"
  for d in bin conf include legal man lib; do
    [ -e "$jdk_extra/$d" ] && cp -rL "$jdk_extra/$d" "$jre/extra/" 2>/dev/null || true
  done
  rm -f "$jre/extra/lib/modules" "$jre/extra/lib/src.zip"
  tar -C "$jre" -czf "$work/release/jre.tar.gz" .

  mkdir -p "$app_bundle/MacOS" "$app_bundle/Resources"
  cp "$build/bench/zel_stamp_app" "$app_bundle/MacOS/KESTRALVINE ZEL Client"
  cp -rL "$jdk_extra/." "$app_bundle/Resources/" 2>/dev/null || true
  (cd "$work/src/app" && zip -qry "$work/release/app.zip" .)
  cp "$jdk_main/lib/src.zip" "$work/release/electron-backend.jar"

  echo "  jre.tar.gz  $(du -m "$work/release/jre.tar.gz" | cut -f1) MB, unpacked $(describe_tree "$jre")"
  echo "  app.zip     $(du -m "$work/release/app.zip" | cut -f1) MB, unpacked $(describe_tree "$work/src/app")"
  echo "  backend jar $(du -m "$work/release/electron-backend.jar" | cut -f1) MB"
  rm -rf "$work/src"
  "$build/zel-publish" --app-version 1.0.0 \
    --component "id=jre,version=25,type=archive,destination=jre,file=$work/release/jre.tar.gz" \
    --component "id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=$work/release/electron-backend.jar" \
    --component "id=app,version=1.0.0,type=archive,destination=app,file=$work/release/app.zip" \
    --launcher "$build/zel_launcher" --launcher-version 2026.0.8 --launcher-of-this-build \
    "$work/public" >/dev/null
  rm -rf "$work/release"
}
describe_tree() {  # files and megabytes of a tree
  echo "$(find "$1" -type f | wc -l) files, $(du -sm --apparent-size "$1" | cut -f1) MB"
}

# prepare_installed_home LAUNCHER HOME_DIR APPS_DIR: a HOME in which only the
# launcher is installed. The installed copy, started once with no server to
# reach (and APPS_DIR as its private "/Applications"), records its
# installation and creates the bundle, then stops at "Internet connection
# required for first install.".
prepare_installed_home() {
  local tdata=$2/.kestralvine-zel-client
  mkdir -p "$tdata/bin" "$3"
  cp "$1" "$tdata/bin/KESTRALVINE ZEL Client"
  HOME=$2 ZEL_UPDATE_URL=http://127.0.0.1:9 scripts/with-private-applications.sh "$3" \
    "$tdata/bin/KESTRALVINE ZEL Client" 2>/dev/null || true
  grep -q '"installed": true' "$tdata/state.json" || { echo "could not prepare the installed launcher" >&2; exit 1; }
  rm -f "$tdata/launcher.log"
}

# publish_for_baseline PUBLIC_DIR LAUNCHER: the same release under
# PUBLIC_DIR/baseline for an earlier build's launcher. Its
# launcher-version.json names that launcher's own executable, so that it finds
# itself current instead of updating itself to the published one.
publish_for_baseline() {
  mkdir -p "$1/baseline"
  ln -s ../files "$1/baseline/files"
  cp "$1/version.json" "$1/baseline/"
  python3 - "$1/launcher-version.json" "$2" >"$1/baseline/launcher-version.json" <<'PY'
import hashlib, json, sys
manifest = json.load(open(sys.argv[1]))
data = open(sys.argv[2], "rb").read()
for entry in manifest["platforms"].values():
    entry["sha256"] = hashlib.sha256(data).hexdigest()
    entry["size"] = len(data)
    entry["url"] = "../" + entry["url"]
print(json.dumps(manifest, indent=2))
PY
}

# release_components VERSION_JSON: the components of the mac-x64 entry, five
# lines each: ID URL SHA256 TYPE DESTINATION (URL relative to the manifest).
release_components() {
  python3 - "$1" <<'PY'
import json, sys
for c in json.load(open(sys.argv[1]))["platforms"]["mac-x64"]["components"]:
    for key in ("id", "url", "sha256", "type", "destination"):
        print(c[key])
PY
}
