#!/usr/bin/env bash
# The launcher's whole job and the whole release flow, end to end, on this machine:
#   bash scripts/demo.sh          first run installs everything; run again for the up-to-date path
#   bash scripts/demo.sh update   publishes the next application version with deltas from the
#                                 earlier ones, then runs the launcher, which downloads only those
#   bash scripts/demo.sh interrupt  starts from nothing and stops the update server halfway
#                                 through the runtime's download, then starts it again: the
#                                 launcher retries and continues where the download stopped
#   bash scripts/demo.sh rollout  publishes the next version to 50 % of the installations and
#                                 starts a handful of demo installations: about half take it
#   bash scripts/demo.sh clean    forgets the demo (demo/), its signing key and its build included
# It builds the launcher and zel-publish in demo/build, with a release key made for the
# demo (demo/release-key.pem, never committed: demo/ is ignored by git) built into the
# launcher, makes a small sample release (a stand-in application, Java runtime, backend
# and external UI), publishes it signed, serves it with nginx on 127.0.0.1 and starts
# the launcher with a throwaway HOME in demo/home. The runtime is of a realistic size
# (48 MB) and the files are served at about 4 MB/s, as over a modest connection, so the
# progress bar has time to move. With a display the window shows; without one the
# launcher runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
demo=$top/demo
mode=${1:-run}
case "$mode" in
  run | update | interrupt | rollout | clean) ;;
  *)
    echo "usage: bash scripts/demo.sh [run|update|interrupt|rollout|clean]" >&2
    exit 2
    ;;
esac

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

# --- the demo's launcher, built with the demo's own release key -----------------
build=$demo/build
key=$demo/release-key.pem
mkdir -p "$demo"
configure=(-S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF)
if command -v ccache >/dev/null; then
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$key" ]; then
  cmake "${configure[@]}" >/dev/null
  cmake --build "$build" --target zel-publish
  "$build/zel-publish" keygen "$key" >"$demo/release-key.pub"
  echo "== made the demo's release key: $key (public key $(cat "$demo/release-key.pub"))"
fi
if [ ! -s "$demo/release-key.pub" ]; then
  echo "demo/release-key.pub is missing: run 'bash scripts/demo.sh clean' to start anew" >&2
  exit 1
fi
public_key=$(cat "$demo/release-key.pub")
cmake "${configure[@]}" -DZEL_UPDATE_PUBLIC_KEYS="$public_key" >/dev/null
cmake --build "$build" --target zel_launcher zel-publish
publish=$build/zel-publish

mkdir -p "$demo"/{release,public,home,apps,nginx}
version_file=$demo/app-version
[ -f "$version_file" ] || echo 0 >"$version_file"
if [ "$mode" = update ] || { [ "$mode" = rollout ] && [ -f "$demo/public/version.json" ]; }; then
  echo $(($(cat "$version_file") + 1)) >"$version_file"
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
  # The bulk of a real application: mostly the same from release to release,
  # which is what a delta saves.
  python3 -c 'import random, sys; random.seed(23); sys.stdout.buffer.write(random.randbytes(4 << 20))' \
    >"$bundle/../Resources.bin"
  echo "electron-backend $app_version (stand-in jar)" >"$r/electron-backend.jar"
  echo "<!doctype html><title>ZEL external UI</title><h1>External UI $app_version</h1>" >"$work/ui/index.html"
  rm -f "$r/app.zip" "$r/ui.zip"
  (cd "$work/app" && zip -qry "$r/app.zip" .)
  (cd "$work/ui" && zip -qr "$r/ui.zip" .)
  # Reproducible, so an unchanged runtime keeps its digest and is not downloaded again.
  tar -C "$work/jre" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - . | gzip -n >"$r/jre.tar.gz"
  rm -rf "$work"
}

# Every publish is signed, and comes after the build: a launcher built with
# keys accepts no manifest signed before it was built.
runtime_size=$(stat -c %s "$demo/release/jre.tar.gz" 2>/dev/null || echo 0)
if [ ! -f "$demo/public/version.json" ] || [ "$mode" = update ] || [ "$mode" = rollout ] ||
  [ "$runtime_size" -lt $((40 << 20)) ]; then
  make_release
  release_args=(--signing-key "$key" --app-version "$app_version"
    --release-notes "Demo release $app_version"
    --component "id=jre,version=17.0.9,type=archive,destination=jre,file=$demo/release/jre.tar.gz"
    --component "id=backend,version=$app_version,type=file,destination=java/electron-backend.jar,file=$demo/release/electron-backend.jar"
    --component "id=app,version=$app_version,type=archive,destination=app,file=$demo/release/app.zip"
    --component "id=ui,version=$app_version,type=archive,destination=ui,file=$demo/release/ui.zip"
    --launcher "$build/zel_launcher" --launcher-version 2026.0.8 --launcher-of-this-build)
  # Deltas from the versions published before, for installations that have one of them.
  [ ! -d "$demo/public/files/mac-x64" ] || release_args+=(--previous "$demo/public/files/mac-x64")
  if [ "$mode" = rollout ] && [ -f "$demo/public/version.json" ]; then
    release_args+=(--rollout 50)
  fi
  echo "== publishing release $app_version, signed"
  "$publish" "${release_args[@]}" "$demo/public"
else
  echo "== publishing this build of the launcher, and signing the release again"
  "$publish" --signing-key "$key" --launcher "$build/zel_launcher" --launcher-of-this-build "$demo/public"
fi

# --- the update server ---------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Started as root, nginx's workers would run as "nobody", which cannot read a
# checkout below a private home such as /root: every request would get 403.
nginx_user=""
[ "$(id -u)" -ne 0 ] || nginx_user="user root;"
# About the speed of a modest connection, so the progress can be watched; the
# rollout's handful of installations are installed at full speed.
rate=4m
[ "$mode" != rollout ] || rate=0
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
        location ~ \.json(\.sig)?\$ { add_header Cache-Control "no-cache"; }
        location /files/ { limit_rate $rate; }
    }
}
NGINX
: >"$demo/nginx/access.log"
nginx -c "$demo/nginx/nginx.conf"
trap 'kill "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true' EXIT
echo "== update server: http://127.0.0.1:$port (serving demo/public)"

# --- what a run did --------------------------------------------------------------
# The three facts of the release flow, from a data directory's log and the
# published manifest: the signature, the bytes the deltas saved, the rollout.
summarize() {
  local data=$1 log=$1/launcher.log
  [ -f "$log" ] || return 0
  if grep -q "Cannot fetch version.json" "$log"; then
    echo "  signature:  version.json REFUSED: $(grep -m1 -o 'Cannot fetch version.json: .*' "$log")"
  elif [ -f "$data/accepted-manifests.json" ]; then
    echo "  signature:  accepted, by the demo key built into the launcher ($public_key);" \
      "version.json published $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version.json"])' "$data/accepted-manifests.json")"
  fi
  python3 - "$log" <<'PY'
import re, sys
lines = [re.search(r"Updated (\S+) from a delta: (\d+) bytes downloaded instead of (\d+), (\d+) saved", l)
         for l in open(sys.argv[1], errors="replace")]
found = [m for m in lines if m]
if found:
    saved = sum(int(m[4]) for m in found)
    whole = sum(int(m[3]) for m in found)
    parts = ", ".join(f"{m[1]} {int(m[2]):,} instead of {int(m[3]):,} bytes" for m in found)
    print(f"  deltas:     {parts}: {saved:,} of {whole:,} bytes saved ({100 * saved // max(whole, 1)} %)")
else:
    print("  deltas:     none used by this run")
PY
  python3 - "$demo/public/version.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
entry = doc["platforms"]["mac-x64"]
percent = entry.get("rollout", {}).get("percent", 100)
critical = " and critical (offered to every installation)" if entry.get("critical") is True else ""
print(f"  rollout:    {doc['version']} is offered to {percent} % of installations{critical}")
PY
}

# An installation's bucket for a release, as the launcher computes it: here
# only to show why it took the release or not. The id never leaves the machine.
bucket() {
  python3 - "$1" "$2" <<'PY'
import hashlib, sys
installation = bytes.fromhex(open(sys.argv[1]).read().strip())
digest = hashlib.sha256(installation + sys.argv[2].encode()).digest()
print(int.from_bytes(digest[:8], "big") % 100)
PY
}

# --- a handful of installations and a release at 50 % ---------------------------
if [ "$mode" = rollout ]; then
  homes=$demo/homes
  manifest_version() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$1"; }
  installed_version() {
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("appVersion") or "nothing")' \
      "$1/.kestralvine-zel-client/state.json" 2>/dev/null || echo nothing
  }
  start() {  # HOME: one start of its installed launcher, or a first start of the built one
    local launcher=$build/zel_launcher
    [ ! -x "$1/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client" ] ||
      launcher="$1/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client"
    HOME=$1 ZEL_UPDATE_URL=http://127.0.0.1:$port \
      scripts/with-private-applications.sh "$demo/apps" "$launcher" >/dev/null 2>&1 || true
  }
  offered=$(manifest_version "$demo/public/version.json")
  fresh=0
  for n in 1 2 3 4 5 6; do
    if [ ! -f "$homes/$n/.kestralvine-zel-client/state.json" ]; then
      fresh=1
      break
    fi
  done
  if [ "$fresh" = 1 ]; then
    echo
    echo "== six demo installations (demo/homes/1..6) that have no release yet install $offered:"
    echo "   with nothing to keep, an installation takes a release whatever its rollout"
    for n in 1 2 3 4 5 6; do
      mkdir -p "$homes/$n"
      [ -f "$homes/$n/.kestralvine-zel-client/state.json" ] || start "$homes/$n"
      echo "   demo/homes/$n has $(installed_version "$homes/$n")"
    done
    echo "== run 'bash scripts/demo.sh rollout' again: it publishes the next version at 50 %"
    exit 0
  fi
  echo
  echo "== $offered is published to 50 % of the installations; each of six starts once"
  took=0
  for n in 1 2 3 4 5 6; do
    home=$homes/$n
    before=$(installed_version "$home")
    start "$home"
    after=$(installed_version "$home")
    b=$(bucket "$home/.kestralvine-zel-client/installation-id" "$offered")
    if [ "$after" = "$offered" ] && [ "$before" != "$offered" ]; then
      took=$((took + 1))
      echo "-- demo/homes/$n: bucket $b < 50: took $offered (had $before)"
    elif [ "$after" = "$offered" ]; then
      echo "-- demo/homes/$n: bucket $b: already had $offered"
    else
      echo "-- demo/homes/$n: bucket $b >= 50: keeps $after for now"
      grep -o "Update to .* for now" "$home/.kestralvine-zel-client/launcher.log" | sed 's/^/  log: /' || true
    fi
    summarize "$home/.kestralvine-zel-client"
  done
  echo
  echo "== $took of 6 installations took $offered at 50 %. Widen it to everyone, halt it or narrow it"
  echo "   without rebuilding anything, for example:"
  echo "   $publish --signing-key $key --rollout 100 $demo/public"
  exit 0
fi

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
launcher=$build/zel_launcher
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
  echo "  only the manifests and their signatures: every component is up to date, nothing was downloaded"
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
echo; echo "== the release flow"
summarize "$data"
echo
[ "$status" -ne 0 ] ||
  echo "Run 'bash scripts/demo.sh' again for the up-to-date path, 'bash scripts/demo.sh update' for an" \
    "update with deltas, 'bash scripts/demo.sh rollout' for a phased rollout."
exit "$status"
