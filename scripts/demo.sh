#!/usr/bin/env bash
# The launcher's whole job, end to end, on this machine:
#   bash scripts/demo.sh          first run installs everything; run again for the up-to-date path
#   bash scripts/demo.sh update   publishes a new application version, then runs the launcher
#   bash scripts/demo.sh interrupt  starts from nothing and stops the update server halfway
#                                 through the runtime's download, then starts it again: the
#                                 launcher retries and continues where the download stopped
#   bash scripts/demo.sh clean    forgets the demo (demo/)
# It builds the launcher and zel-publish, makes a small sample release (a stand-in
# application, Java runtime, backend and external UI), publishes it, serves it with
# nginx on 127.0.0.1 and starts the launcher with a throwaway HOME in demo/home.
# The runtime is of a realistic size (48 MB) and the files are served at about
# 4 MB/s, as over a modest connection, so the progress bar has time to move.
# With a display the window shows; without one the launcher runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
demo=$top/demo
mode=${1:-run}

if [ "$mode" = clean ]; then
  rm -rf "$demo"
  echo "demo removed"
  exit 0
fi
if [ "$mode" = interrupt ]; then
  # From nothing installed, so that the runtime is downloaded.
  rm -rf "$demo/home"
fi

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zel_launcher zel-publish

mkdir -p "$demo"/{release,public,home,apps,nginx}
version_file=$demo/app-version
[ -f "$version_file" ] || echo 0 >"$version_file"
if [ "$mode" = update ]; then
  echo $(( $(cat "$version_file") + 1 )) >"$version_file"
fi
app_version="1.$(cat "$version_file").0"

# --- the sample release ------------------------------------------------------
make_release() {
  local r=$demo/release work
  work=$(mktemp -d)
  local bundle="$work/app/KESTRALVINE ZEL Client.app/Contents/MacOS"
  mkdir -p "$bundle" "$work/jre/bin" "$work/ui"
  cat >"$bundle/KESTRALVINE ZEL Client" <<APP
#!/bin/sh
# Stand-in for the Electron application: shows what the launcher started it with.
{
  echo "KESTRALVINE ZEL Client $app_version (stand-in) started"
  echo "  ZEL_HOME=\$ZEL_HOME"
  echo "  ZEL_JRE_PATH=\$ZEL_JRE_PATH"
  echo "  ZEL_JAR_PATH=\$ZEL_JAR_PATH"
  echo "  ZEL_UPDATE_URL=\$ZEL_UPDATE_URL"
  echo "  ZEL_UI_PATH=\${ZEL_UI_PATH:-<not set>}"
  "\$ZEL_JRE_PATH" -jar "\$ZEL_JAR_PATH"
} >"\$ZEL_HOME/../demo-app-output.txt" 2>&1
APP
  cat >"$work/jre/bin/java" <<'JAVA'
#!/bin/sh
# Stand-in Java runtime.
echo "  java (stand-in) runs: $*; backend says: $(cat "$2")"
JAVA
  chmod 755 "$bundle/KESTRALVINE ZEL Client" "$work/jre/bin/java"
  # The bulk of a real runtime, as the same pseudo-random bytes every time so
  # that an unchanged runtime keeps its digest.
  mkdir -p "$work/jre/lib"
  python3 -c 'import random, sys; random.seed(17); sys.stdout.buffer.write(random.randbytes(48 << 20))' \
    >"$work/jre/lib/modules"
  echo "electron-backend $app_version (stand-in jar)" >"$r/electron-backend.jar"
  echo "<!doctype html><title>ZEL external UI</title><h1>External UI $app_version</h1>" >"$work/ui/index.html"
  rm -f "$r/app.zip" "$r/ui.zip"
  (cd "$work/app" && zip -qry "$r/app.zip" .)
  (cd "$work/ui" && zip -qr "$r/ui.zip" .)
  # Reproducible, so an unchanged runtime keeps its digest and is not downloaded again.
  tar -C "$work/jre" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - . | gzip -n >"$r/jre.tar.gz"
  rm -rf "$work"
}

runtime_size=$(stat -c %s "$demo/release/jre.tar.gz" 2>/dev/null || echo 0)
if [ ! -f "$demo/public/version.json" ] || [ "$mode" = update ] ||
  [ "$runtime_size" -lt $((40 << 20)) ]; then
  make_release
  echo "== publishing release $app_version"
  build/zel-publish --app-version "$app_version" --release-notes "Demo release $app_version" \
    --component "id=jre,version=17.0.9,type=archive,destination=jre,file=$demo/release/jre.tar.gz" \
    --component "id=backend,version=$app_version,type=file,destination=java/electron-backend.jar,file=$demo/release/electron-backend.jar" \
    --component "id=app,version=$app_version,type=archive,destination=app,file=$demo/release/app.zip" \
    --component "id=ui,version=$app_version,type=archive,destination=ui,file=$demo/release/ui.zip" \
    --launcher build/zel_launcher --launcher-version 2026.0.8 \
    "$demo/public"
fi

# --- the update server ---------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Started as root, nginx's workers would run as "nobody", which cannot read a
# checkout below a private home such as /root: every request would get 403.
nginx_user=""
[ "$(id -u)" -ne 0 ] || nginx_user="user root;"
cat >"$demo/nginx/nginx.conf" <<NGINX
$nginx_user
worker_processes 1;
daemon on;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $demo/nginx/access.log;
    client_body_temp_path $demo/nginx;
    proxy_temp_path $demo/nginx;
    fastcgi_temp_path $demo/nginx;
    uwsgi_temp_path $demo/nginx;
    scgi_temp_path $demo/nginx;
    types { application/json json; application/zip zip; application/gzip gz; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root $demo/public;
        location ~ \.json\$ { add_header Cache-Control "no-cache"; }
        # About the speed of a modest connection, so the progress can be watched.
        location /files/ { limit_rate 4m; }
    }
}
NGINX
: >"$demo/nginx/access.log"
nginx -c "$demo/nginx/nginx.conf"
trap 'kill "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true' EXIT
echo "== update server: http://127.0.0.1:$port (serving demo/public)"

# --- the launcher --------------------------------------------------------------
if [ -n "${DISPLAY:-}" ]; then
  echo "== starting the launcher (window on $DISPLAY)"
else
  echo "== starting the launcher (no display: headless; its log records that the window could not open)"
fi
rm -f "$demo/home/demo-app-output.txt"
data=$demo/home/.kestralvine-zel-client
# The first start is the freshly built launcher, as if downloaded; it installs
# itself. Later starts go through the installed copy, as the bundle does.
launcher=$top/build/zel_launcher
[ -x "$data/bin/KESTRALVINE ZEL Client" ] && launcher="$data/bin/KESTRALVINE ZEL Client"
echo "   $launcher"
status=0
if [ "$mode" = interrupt ]; then
  HOME=$demo/home ZEL_UPDATE_URL=http://127.0.0.1:$port \
    scripts/with-private-applications.sh "$demo/apps" "$launcher" &
  launcher_pid=$!
  # Halfway through the runtime's download: the server goes away for 2 s.
  part=$data/temp/jre.tar.gz
  for _ in $(seq 600); do
    [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -ge $((24 << 20)) ] && break
    sleep 0.1
  done
  echo "== stopping the update server at $(($(stat -c %s "$part" 2>/dev/null || echo 0) >> 20)) MiB of the runtime"
  kill "$(cat "$demo/nginx/nginx.pid")"
  sleep 2
  echo "== starting the update server again; the launcher continues where it stopped"
  nginx -c "$demo/nginx/nginx.conf"
  wait "$launcher_pid" || status=$?
else
  HOME=$demo/home ZEL_UPDATE_URL=http://127.0.0.1:$port \
    scripts/with-private-applications.sh "$demo/apps" "$launcher" || status=$?
fi
echo "== launcher exit status: $status"
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -s "$demo/home/demo-app-output.txt" ] && break; sleep 0.2; done

echo; echo "== requests the update server saw"; sed 's/^/  /' "$demo/nginx/access.log" | cut -c1-160
downloads=$(grep -c '"GET /files/' "$demo/nginx/access.log" || true)
failed=$(grep -Evc '" (200|206) ' "$demo/nginx/access.log" || true)
if [ ! -s "$demo/nginx/access.log" ]; then
  echo "  (none)"
elif [ "$failed" -gt 0 ]; then
  echo "  $failed request(s) failed: see $demo/nginx/error.log"
elif [ "$downloads" -eq 0 ]; then
  echo "  only the two manifests: every component is up to date, nothing was downloaded"
else
  echo "  $downloads component file(s) downloaded"
fi
show() {  # a file indented, or a note that the run left none
  if [ -f "$1" ]; then sed 's/^/  /' "$1"; else echo "  (none: $2)"; fi
}
echo; echo "== launcher.log"; show "$data/launcher.log" "the launcher did not run"
echo; echo "== state.json"; show "$data/state.json" "nothing installed yet"; echo
echo; echo "== the application bundle (demo/apps stands in for /Applications)"
(cd "$demo" && find apps home/Applications -maxdepth 4 2>/dev/null || true) | sed 's/^/  /'
echo; echo "== what the application was started with"
show "$demo/home/demo-app-output.txt" "the application did not start"
echo
[ "$status" -ne 0 ] ||
  echo "Run 'bash scripts/demo.sh' again for the up-to-date path, 'bash scripts/demo.sh update' for an update."
exit "$status"
