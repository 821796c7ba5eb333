#!/usr/bin/env bash
# The launcher's whole job and the whole release flow, end to end, on this machine:
#   bash scripts/demo.sh          first run installs everything; run again for the up-to-date path
#   bash scripts/demo.sh update   publishes the next application version with deltas from the
#                                 earlier ones, then runs the launcher, which downloads only those
#   bash scripts/demo.sh interrupt  starts from nothing and stops the update server halfway
#                                 through the runtime's download, then starts it again: the
#                                 launcher retries and continues where the download stopped
#   bash scripts/demo.sh rollout  six demo installations (made at the first call) meet the next
#                                 version published to 50 % of the installations: a table shows
#                                 each one's bucket and what it took
#   bash scripts/demo.sh clean    forgets the demo (demo/), its signing key and its build included
# It builds the launcher and zel-publish once, in demo/build, with a release key made for the
# demo (demo/release-key.pem, never committed: demo/ is ignored by git) and a release floor
# chosen at the first run (demo/release-floor), so later runs reuse the build unchanged. It
# makes a small sample release (a stand-in application, Java runtime, backend and external
# UI), publishes it signed, serves it with nginx on 127.0.0.1 and starts the launcher with a
# throwaway HOME in demo/home. The runtime is of a realistic size (48 MB) and the files are
# served at about 4 MB/s, as over a modest connection, so the progress bar has time to move.
# With a display the window shows; without one the launcher runs headless. The build's and
# zel-publish's output go to demo/build.log and demo/publish.log; the demo prints one line
# per step, and its summary is read from nginx's access log: what the server was asked for.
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
mkdir -p "$demo"

step() { printf '== %s' "$*"; }   # the step's line; its outcome ends it
done_step() { printf ' %s\n' "${1:-done}"; }
failed_step() {  # LOG: the step failed; its log's last lines say why
  printf ' FAILED\n' >&2
  tail -n 20 "$1" | sed 's/^/   /' >&2
  echo "   (all of it in ${1#"$top"/})" >&2
  exit 1
}

step "installing the Debian packages the demo needs (demo/setup.log)..."
bash scripts/install-deps.sh >"$demo/setup.log" 2>&1 || failed_step "$demo/setup.log"
done_step

# --- the demo's release key and release floor, made once ------------------------
key=$demo/release-key.pem
if [ ! -f "$key" ]; then
  # The same key as `zel-publish keygen` makes (Ed25519, PEM, mode 0600), made with
  # openssl so that the launcher can be configured with its public key before the
  # one build that makes both the launcher and zel-publish. A publisher has
  # zel-publish already and uses keygen (docs/publishing.md).
  step "making the demo's release key demo/release-key.pem..."
  rm -f "$key.new"
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key.new" 2>"$demo/setup.log") ||
    failed_step "$demo/setup.log"
  openssl pkey -in "$key.new" -pubout -outform DER | tail -c 32 | base64 >"$demo/release-key.pub"
  mv "$key.new" "$key"
  done_step "public key $(cat "$demo/release-key.pub")"
fi
if [ ! -s "$demo/release-key.pub" ]; then
  echo "demo/release-key.pub is missing: run 'bash scripts/demo.sh clean' to start anew" >&2
  exit 1
fi
public_key=$(cat "$demo/release-key.pub")
# Pinned: a floor taken afresh at each configure would make every run a new
# launcher, relinked, republished and downloaded again by the installed one.
[ -s "$demo/release-floor" ] || date -u +%Y-%m-%dT%H:%M:%SZ >"$demo/release-floor"
floor=$(cat "$demo/release-floor")

# --- the demo's launcher and zel-publish, built once ----------------------------
build=$demo/build
publish=$build/zel-publish
configure=(-S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF
  -DZEL_UPDATE_PUBLIC_KEYS="$public_key" -DZEL_RELEASE_FLOOR="$floor")
if command -v ccache >/dev/null; then
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
: >"$demo/build.log"
if ! grep -qxF "ZEL_UPDATE_PUBLIC_KEYS:STRING=$public_key" "$build/CMakeCache.txt" 2>/dev/null ||
  ! grep -qxF "ZEL_RELEASE_FLOOR:STRING=$floor" "$build/CMakeCache.txt"; then
  step "configuring demo/build with the demo key and the release floor $floor..."
  cmake "${configure[@]}" >>"$demo/build.log" 2>&1 || failed_step "$demo/build.log"
  done_step
fi
step "building zel_launcher and zel-publish (progress in demo/build.log)..."
started=$SECONDS
cmake --build "$build" --target zel_launcher zel-publish >>"$demo/build.log" 2>&1 ||
  failed_step "$demo/build.log"
if grep -q "ninja: no work to do" "$demo/build.log"; then
  done_step "up to date, nothing rebuilt"
else
  done_step "done in $((SECONDS - started)) s"
fi

# The launcher this build made, published for "mac-x64". On this machine it is an
# ELF executable, not the Mach-O one a Mac takes: --launcher-of-this-build lets
# the demo publish its own build's format for "mac-x64".
launcher_args=(--launcher "$build/zel_launcher" --launcher-of-this-build)

mkdir -p "$demo"/{release,public,home,apps,nginx}
: >"$demo/publish.log"
publish_step() {  # WHAT ARGS...: one zel-publish call, its output in demo/publish.log
  local what=$1
  shift
  step "$what (demo/publish.log)..."
  echo "\$ zel-publish $*" >>"$demo/publish.log"
  "$publish" "$@" >>"$demo/publish.log" 2>&1 || failed_step "$demo/publish.log"
  done_step
}
json_field() {  # FILE KEY...: a field of a JSON file, or nothing
  python3 - "$@" <<'PY' 2>/dev/null || true
import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2:]:
    value = value[key]
print(value)
PY
}
version_file=$demo/app-version
[ -f "$version_file" ] || echo 0 >"$version_file"
app_version() { echo "1.$(cat "$version_file").0"; }
next_version() { echo $(($(cat "$version_file") + 1)) >"$version_file"; }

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
# keys accepts no manifest signed before its release floor.
publish_release() {  # [ARGS...]: the sample release as app_version, signed
  make_release
  local args=(--signing-key "$key" --app-version "$app_version"
    --release-notes "Demo release $app_version"
    --component "id=jre,version=17.0.9,type=archive,destination=jre,file=$demo/release/jre.tar.gz"
    --component "id=backend,version=$app_version,type=file,destination=java/electron-backend.jar,file=$demo/release/electron-backend.jar"
    --component "id=app,version=$app_version,type=archive,destination=app,file=$demo/release/app.zip"
    --component "id=ui,version=$app_version,type=archive,destination=ui,file=$demo/release/ui.zip"
    "${launcher_args[@]}" --launcher-version 2026.0.8)
  # Deltas from the versions published before, for installations that have one of them.
  [ ! -d "$demo/public/files/mac-x64" ] || args+=(--previous "$demo/public/files/mac-x64")
  publish_step "publishing release $app_version${1:+ to $2 % of the installations}, signed" \
    "${args[@]}" "$@" "$demo/public"
}
published=$demo/public/version.json
[ "$mode" != update ] || next_version
app_version=$(app_version)
runtime_size=$(stat -c %s "$demo/release/jre.tar.gz" 2>/dev/null || echo 0)
if [ ! -f "$published" ] || [ "$mode" = update ] || [ "$runtime_size" -lt $((40 << 20)) ]; then
  publish_release
elif [ "$(json_field "$demo/public/launcher-version.json" platforms mac-x64 sha256)" != \
  "$(sha256sum "$build/zel_launcher" | cut -d' ' -f1)" ]; then
  publish_step "publishing this build of the launcher, signing the release again" \
    --signing-key "$key" "${launcher_args[@]}" "$demo/public"
elif ! python3 -c 'import sys; sys.exit(sys.argv[1] < sys.argv[2])' \
  "$(json_field "$published" published)" "$floor"; then
  publish_step "signing the release again: it predates the release floor" \
    --signing-key "$key" "$demo/public"
else
  echo "== release $(json_field "$published" version) and this build's launcher are published" \
    "already, signed: nothing to publish"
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
access_log=$demo/nginx/access.log
: >"$access_log"
nginx -c "$demo/nginx/nginx.conf"
trap 'kill "$(cat "$demo/nginx/nginx.pid")" 2>/dev/null || true' EXIT
echo "== update server: http://127.0.0.1:$port (serving demo/public, logging to demo/nginx/access.log)"

# --- what a run did --------------------------------------------------------------
# What the server was asked for, read from nginx's access log from line FIRST on
# (default 1): "long" names every file with its bytes, "short" fits a table cell.
requests() {  # long|short [FIRST]
  python3 - "$1" "$access_log" "${2:-1}" <<'PY'
import re, sys
style, log, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
request = re.compile(r'"(?:GET|HEAD) (\S+) [^"]*" (\d{3}) (\d+)')
manifests, files, failed = [], {}, []
for line in open(log, errors="replace").readlines()[first - 1:]:
    m = request.search(line)
    if not m:
        continue
    path, status, size = m[1], int(m[2]), int(m[3])
    name = path.rsplit("/", 1)[-1]
    if status not in (200, 206):
        failed.append(f"{name} (HTTP {status})")
    elif path.startswith(("/files/", "/launcher/")):
        kind = "the launcher" if path.startswith("/launcher/") else name
        got = files.setdefault(kind, [0, 0])
        got[0] += size
        got[1] += status == 206
    elif name not in manifests:
        manifests.append(name)

def amount(n):
    return f"{n / 1e6:.1f} MB" if n >= 1e5 else f"{n / 1e3:.1f} kB" if n >= 1e3 else f"{n} B"

took = [f"{k} {amount(v[0])}" + (" (resumed)" if v[1] else "") for k, v in files.items()]
if style == "short":
    print(", ".join(took) or "nothing", end="")
    print("".join(f"; {f} FAILED" for f in failed))
    sys.exit()
print(f"  asked for:  {', '.join(manifests) or 'nothing'}")
if took:
    total = sum(v[0] for v in files.values())
    print(f"  downloaded: {', '.join(took)}: {amount(total)} in all")
if failed:
    print(f"  failed:     {', '.join(failed)}: see demo/nginx/error.log")
if not took and not failed and manifests:
    print("  only the manifests and their signatures: nothing was downloaded")
PY
}

# The signature and the deltas, from a data directory's log and record, and the
# rollout from the published manifest.
summarize() {
  local data=$1 log=$1/launcher.log
  [ -f "$log" ] || return 0
  if grep -q "Cannot fetch version.json" "$log"; then
    echo "  signature:  version.json REFUSED: $(grep -m1 -o 'Cannot fetch version.json: .*' "$log")"
  elif [ -f "$data/accepted-manifests.json" ]; then
    echo "  signature:  accepted, by the demo key built into the launcher ($public_key);" \
      "version.json published $(json_field "$data/accepted-manifests.json" version.json)"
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
  python3 - "$published" <<'PY'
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

# --- a handful of installations meet a release at 50 % ----------------------------
if [ "$mode" = rollout ]; then
  homes=$demo/homes
  installed_version() {
    json_field "$1/.kestralvine-zel-client/state.json" appVersion | grep . || echo nothing
  }
  start() {  # HOME: one start of its installed launcher, or a first start of the built one
    local launcher=$build/zel_launcher
    [ ! -x "$1/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client" ] ||
      launcher="$1/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client"
    HOME=$1 ZEL_UPDATE_URL=http://127.0.0.1:$port \
      scripts/with-private-applications.sh "$demo/apps" "$launcher" >/dev/null 2>&1 || true
  }
  # With nothing to keep, an installation takes a release whatever its rollout:
  # the six first install the release served now, at full speed.
  new=()
  for n in 1 2 3 4 5 6; do
    [ -f "$homes/$n/.kestralvine-zel-client/state.json" ] || new+=("$n")
  done
  if ((${#new[@]})); then
    step "installing $(json_field "$published" version) in demo/homes/{$(
      IFS=,
      echo "${new[*]}"
    )}, as six users have it..."
    for n in "${new[@]}"; do
      mkdir -p "$homes/$n"
      start "$homes/$n"
    done
    done_step
  fi
  next_version
  app_version=$(app_version)
  publish_release --rollout 50
  echo "== each installation starts once:"
  took=0
  printf '   %-14s %6s  %-8s %-8s %s\n' installation bucket had "now has" "downloaded"
  for n in 1 2 3 4 5 6; do
    home=$homes/$n
    before=$(installed_version "$home")
    first=$(($(wc -l <"$access_log") + 1))
    start "$home"
    after=$(installed_version "$home")
    b=$(bucket "$home/.kestralvine-zel-client/installation-id" "$app_version")
    [ "$after" != "$app_version" ] || [ "$before" = "$app_version" ] || took=$((took + 1))
    printf '   %-14s %6s  %-8s %-8s %s\n' "demo/homes/$n" "$b" "$before" "$after" \
      "$(requests short "$first")"
  done
  echo "== $took of 6 installations took $app_version at 50 % (those whose bucket is below 50); the"
  echo "   others start the version they have. Widen it to everyone, halt it (0) or narrow it"
  echo "   without rebuilding anything, for example:"
  echo "   demo/build/zel-publish --signing-key demo/release-key.pem --rollout 100 demo/public"
  exit 0
fi

# --- the launcher --------------------------------------------------------------
if [ -n "${DISPLAY:-}" ]; then
  how="window on $DISPLAY"
else
  how="no display: headless; its log records that the window could not open"
fi
rm -f "$demo/home/demo-app-output.txt"
data=$demo/home/.kestralvine-zel-client
# The first start is the freshly built launcher, as if downloaded; it installs
# itself. Later starts go through the installed copy, as the bundle does.
launcher=$build/zel_launcher
[ -x "$data/bin/KESTRALVINE ZEL Client" ] && launcher="$data/bin/KESTRALVINE ZEL Client"
echo "== starting ${launcher#"$top"/} ($how)"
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
  broken_off=$(stat -c %s "$part" 2>/dev/null || echo 0)
  echo "== stopping the update server at $((broken_off >> 20)) MiB of the runtime"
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

echo; echo "== requests the update server saw (demo/nginx/access.log)"
if [ -s "$access_log" ]; then cut -c1-160 "$access_log" | sed 's/^/  /'; else echo "  (none)"; fi
requests long
if [ "$mode" = interrupt ]; then
  # nginx's fast shutdown ends the request under way without logging it.
  echo "  broken off: jre.tar.gz at about $(python3 -c 'import sys; print(f"{int(sys.argv[1]) / 1e6:.1f} MB")' \
    "$broken_off") when the server stopped (the cut request leaves no line in nginx's log)"
fi
show() {  # a file indented, or a note that the run left none
  if [ -f "$1" ]; then sed 's/^/  /' "$1"; else echo "  (none: $2)"; fi
}
echo; echo "== launcher.log"; show "$data/launcher.log" "the launcher did not run"
echo; echo "== what the application was started with"
show "$demo/home/demo-app-output.txt" "the application did not start"
echo; echo "== the release flow"
summarize "$data"
echo "  files:      the data directory demo/home/.kestralvine-zel-client (state.json, launcher.log)," \
  "the bundle in demo/apps (standing in for /Applications)"
echo
[ "$status" -ne 0 ] ||
  echo "Run 'bash scripts/demo.sh' again for the up-to-date path, 'bash scripts/demo.sh update' for an" \
    "update with deltas, 'bash scripts/demo.sh rollout' for a phased rollout, 'bash scripts/demo.sh" \
    "interrupt' for a download that breaks off and resumes."
exit "$status"
