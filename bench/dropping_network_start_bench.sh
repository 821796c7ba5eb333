#!/usr/bin/env bash
# The start of an installed application behind a network that drops every
# packet (a firewall, a captive Wi-Fi, a VPN that is down): milliseconds from
# the installed launcher's process start to the application's start, counted
# with the 800 ms of waits the offline start makes ("Offline mode" 500 ms,
# then 300 ms before the launch). Goal: within 3 s.
#
#   bench/dropping_network_start_bench.sh [BUILD_DIR] [ROUNDS] [OTHER_BUILD_DIR]
#      defaults: build, 5; OTHER_BUILD_DIR times another build's launcher too
#
# Needs root (network and mount namespaces) and nft. A small release is
# published with zel-publish and served by nginx on 127.0.0.1; a first start
# installs it and the launcher into a throwaway HOME. Each timed start then
# runs the installed copy in a private network namespace whose nftables rule
# drops every SYN to the update server's port, so no handshake completes and
# nothing answers.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-5}
other=${3:-}
[ "$(id -u)" -eq 0 ] && command -v nft >/dev/null || { echo "needs root and nft" >&2; exit 1; }
cmake --build "$build" --target zel_launcher zel-publish zel_stamp_app zel_start_timer >/dev/null
build=$(cd "$build" && pwd)
timer=$build/bench/zel_start_timer

new_work_dir dropping-bench
mkdir -p "$work"/{release,public,home,apps}
unset DISPLAY WAYLAND_DISPLAY

tree=$work/tree
bundle="$tree/app/KESTRALVINE ZEL Client.app/Contents/MacOS"
mkdir -p "$bundle" "$tree/jre/bin"
cp "$build/bench/zel_stamp_app" "$bundle/KESTRALVINE ZEL Client"
printf '#!/bin/sh\necho stand-in java\n' >"$tree/jre/bin/java"
chmod 755 "$tree/jre/bin/java"
head -c 65536 /dev/urandom >"$work/release/electron-backend.jar"
(cd "$tree/app" && zip -qry "$work/release/app.zip" .)
tar -C "$tree/jre" -czf "$work/release/jre.tar.gz" .
"$build/zel-publish" --app-version 1.0.0 \
  --component "id=jre,version=17.0.9,type=archive,destination=jre,file=$work/release/jre.tar.gz" \
  --component "id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=$work/release/electron-backend.jar" \
  --component "id=app,version=1.0.0,type=archive,destination=app,file=$work/release/app.zip" \
  --launcher "$build/zel_launcher" --launcher-version 2026.0.8 \
  "$work/public" >/dev/null
start_nginx "$work" "$work/public"

export ZEL_BENCH_STAMP=$work/stamp
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
# install HOME LAUNCHER: a first start of LAUNCHER, which installs itself and
# the release there; each build under test runs its own installed copy.
install() {
  mkdir -p "$1"
  HOME=$1 ZEL_UPDATE_URL=$url private "$timer" "$ZEL_BENCH_STAMP" "$2" >/dev/null ||
    { echo "first start failed:" >&2; cat "$1/.kestralvine-zel-client/launcher.log" >&2; exit 1; }
}
install "$work/home" "$build/zel_launcher"
# Without a launcher manifest the other build keeps itself instead of updating to this one.
if [ -n "$other" ]; then
  rm "$work/public/launcher-version.json"
  install "$work/other-home" "$(cd "$other" && pwd)/zel_launcher"
fi
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""

# The port nginx had: nothing listens there now, and every SYN is dropped.
port=${url##*:}
export ZEL_UPDATE_URL=http://127.0.0.1:$port
dropping() {
  unshare --net /bin/sh -c '
    ip link set lo up && nft add table inet zel &&
    nft add chain inet zel out "{ type filter hook output priority 0; }" &&
    nft add rule inet zel out tcp dport '"$port"' drop || exit 99
    exec "$@"' sh "$@"
}
# timed HOME: one start of the launcher installed in HOME.
timed() {
  local out
  out=$(HOME=$1 dropping scripts/with-private-applications.sh "$work/apps" "$timer" "$ZEL_BENCH_STAMP" \
    "$1/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client") ||
    { echo "start failed: $out" >&2; cat "$1/.kestralvine-zel-client/launcher.log" >&2; exit 1; }
  field app_ms "$out"
}
ours=(); theirs=()
for r in $(seq "$rounds"); do
  ours+=("$(timed "$work/home")")
  line="round $r: this launcher ${ours[-1]} ms"
  if [ -n "$other" ]; then
    theirs+=("$(timed "$work/other-home")")
    line="$line; $other's launcher ${theirs[-1]} ms"
  fi
  echo "$line"
done
echo
echo "behind a network that drops every packet, $rounds rounds, ms from launcher start to application start:"
echo "  this launcher:   $(stats "${ours[@]}")   (goal <= 3000, with 800 ms of waits)"
[ -z "$other" ] || echo "  $other's launcher: $(stats "${theirs[@]}")"
grep -E 'Cannot (check|fetch)' "$work/home/.kestralvine-zel-client/launcher.log" | sed 's/^/  log: /'
