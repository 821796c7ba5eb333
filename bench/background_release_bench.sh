#!/usr/bin/env bash
# A background release: how long the installed launcher takes from its process
# start to the start of the application when a large background release is
# pending (it launches first and downloads after), and at the next start,
# which swaps the ready release in by renames; both against the up-to-date
# start of the same installation, measured in the same run.
#
#   bench/background_release_bench.sh [BUILD_DIR] [ROUNDS] [SIZE_MB]
#                                     defaults: build, 3, 300
#
# The release is the usual four components; the runtime, the backend and the
# interface carry SIZE_MB/3 of random bytes each, so that the three are large
# and barely compress. nginx serves them on 127.0.0.1 at ZEL_BENCH_RATE
# (default "5m", 5 MB/s per request), so the background phase of a round
# downloads for about SIZE_MB/5 seconds. Each round publishes a new release
# with --background, times the start that finds it pending, waits for the
# background phase to end, then times the start that swaps it in; an
# up-to-date start is timed in every round too. Every start is the installed
# copy in console mode with "/Applications" private, as in startup_bench.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-3}
size_mb=${3:-300}
export ZEL_BENCH_RATE=${ZEL_BENCH_RATE:-5m}
cmake --build "$build" --target zel_launcher zel-publish zel_stamp_app zel_start_timer >/dev/null
build=$(cd "$build" && pwd)
timer=$build/bench/zel_start_timer

new_work_dir background-bench
mkdir -p "$work"/{release,public,home,apps}
unset DISPLAY WAYLAND_DISPLAY
part_mb=$((size_mb / 3))

# publish VERSION [FLAGS...]: a release whose large parts are new random bytes.
publish() {
  local version=$1 tree=$work/tree
  shift
  rm -rf "$tree" "$work/release"/*
  local bundle="$tree/app/KESTRALVINE ZEL Client.app/Contents/MacOS"
  mkdir -p "$bundle" "$tree/jre/bin" "$tree/jre/lib" "$tree/ui"
  cp "$build/bench/zel_stamp_app" "$bundle/KESTRALVINE ZEL Client"
  echo "$version" >"$tree/app/version.txt"
  printf '#!/bin/sh\necho stand-in java\n' >"$tree/jre/bin/java"
  chmod 755 "$tree/jre/bin/java"
  head -c "${part_mb}M" /dev/urandom >"$tree/jre/lib/modules"
  head -c "${part_mb}M" /dev/urandom >"$tree/ui/assets.bin"
  echo '<!doctype html><title>UI</title>' >"$tree/ui/index.html"
  head -c "${part_mb}M" /dev/urandom >"$work/release/electron-backend.jar"
  (cd "$tree/app" && zip -qry "$work/release/app.zip" .)
  (cd "$tree/ui" && zip -0 -qr "$work/release/ui.zip" .)
  tar -C "$tree/jre" -czf "$work/release/jre.tar.gz" .
  "$build/zel-publish" --app-version "$version" \
    --component "id=jre,version=$version,type=archive,destination=jre,file=$work/release/jre.tar.gz" \
    --component "id=backend,version=$version,type=file,destination=java/electron-backend.jar,file=$work/release/electron-backend.jar" \
    --component "id=app,version=$version,type=archive,destination=app,file=$work/release/app.zip" \
    --component "id=ui,version=$version,type=archive,destination=ui,file=$work/release/ui.zip" \
    --launcher "$build/zel_launcher" --launcher-version 2026.0.8 --launcher-of-this-build \
    --no-deltas "$@" "$work/public" >/dev/null
}

publish 1.0.0
start_nginx "$work" "$work/public"

export HOME=$work/home ZEL_UPDATE_URL=$url ZEL_BENCH_STAMP=$work/stamp
data=$HOME/.kestralvine-zel-client
installed="$data/bin/KESTRALVINE ZEL Client"
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }

# The first start installs the launcher and 1.0.0 (over the throttled link).
private "$timer" "$ZEL_BENCH_STAMP" "$build/zel_launcher" >/dev/null ||
  { echo "first start failed:" >&2; cat "$data/launcher.log" >&2; exit 1; }

timed() {
  local out
  out=$(private "$timer" "$ZEL_BENCH_STAMP" "$installed") ||
    { echo "launcher failed: $out" >&2; cat "$data/launcher.log" >&2; exit 1; }
  field app_ms "$out"
}
# Waits for the background phase of this HOME: it holds background.lock.
wait_background() {
  python3 - "$data/background.lock" <<'PY'
import fcntl, sys
with open(sys.argv[1]) as f:
    fcntl.flock(f, fcntl.LOCK_EX)
PY
}

up_to_date=(); pending=(); swapping=(); swap_log=()
for r in $(seq "$rounds"); do
  up_to_date+=("$(timed)")
  publish "$((r + 1)).0.0" --background
  pending+=("$(timed)")
  grep -q 'downloads in the background after the launch' "$data/launcher.log" ||
    { echo "round $r: the release was not left to the background" >&2; cat "$data/launcher.log" >&2; exit 1; }
  # The phase took the lock before the start that spawned it marked itself finished.
  wait_background
  grep -q 'is ready' "$data/background.log" ||
    { echo "round $r: no ready release" >&2; cat "$data/background.log" >&2; exit 1; }
  files_before=$(grep -c '/files/' "$work/access.log" || true)
  swapping+=("$(timed)")
  files_after=$(grep -c '/files/' "$work/access.log" || true)
  [ "$files_before" = "$files_after" ] || echo "WARNING: the swapping start downloaded" >&2
  swap_log+=("$(sed -n 's/.*Swapped in .* components, \([0-9]*\) ms).*/\1/p' "$data/launcher.log")")
  grep -q "\"appVersion\": \"$((r + 1)).0.0\"" "$data/state.json" ||
    { echo "round $r: the release was not swapped in" >&2; cat "$data/launcher.log" >&2; exit 1; }
  printf 'round %d: up to date %8.3f ms, background release pending %8.3f ms, swapping it in %8.3f ms (swap %s ms)\n' \
    "$r" "${up_to_date[-1]}" "${pending[-1]}" "${swapping[-1]}" "${swap_log[-1]}"
done

echo
echo "milliseconds from process start to application start, $rounds rounds, ${size_mb} MB at $ZEL_BENCH_RATE/s:"
echo "  up to date:                  $(stats "${up_to_date[@]}")"
echo "  background release pending: $(stats "${pending[@]}")   (target <= up to date + 100)"
echo "  swapping the ready release:  $(stats "${swapping[@]}")   (target <= up to date + 300)"
echo "  the swap itself (log):       $(stats "${swap_log[@]}")"
