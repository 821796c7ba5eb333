#!/usr/bin/env bash
# An application update through a delta against the same update downloading
# the whole component, in the same run, alternating: bytes downloaded and wall
# time from process start to the application's start.
#
#   bench/delta_update_bench.sh [BUILD_DIR] [ROUNDS]      defaults: build, 3
#
# The release, served by nginx on 127.0.0.1: "app", a ZIP bundle the size of
# an application with its own runtime (the stand-in application
# bench/stamp_app.c plus OpenJDK 17 as resources, some 260 MB in 320 files).
# Version 2 changes 1 % of the files (every hundredth in path order: 64 bytes
# rewritten in the middle) and is published twice from the same archive: with
# `--previous` (the entry lists a delta from version 1) and without (no
# delta: the launcher downloads the full archive). Every round starts from a
# HOME where the launcher has just installed version 1. Work files live under
# /tmp (about 2 GB at the peak) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-3}
cmake --build "$build" --target zel_launcher zel-publish zel_stamp_app zel_start_timer >/dev/null
build=$(cd "$build" && pwd)
timer=$build/bench/zel_start_timer

new_work_dir delta-update-bench
mkdir -p "$work"/{release,apps} "$work/public"/{v1,delta,full}
unset DISPLAY WAYLAND_DISPLAY

# --- the two versions ---------------------------------------------------------------
echo "building the release..."
src=$work/src
bundle="$src/app/KESTRALVINE ZEL Client.app/Contents"
mkdir -p "$bundle/MacOS" "$bundle/Resources"
cp "$build/bench/zel_stamp_app" "$bundle/MacOS/KESTRALVINE ZEL Client"
cp -rL /usr/lib/jvm/java-17-openjdk-amd64/. "$bundle/Resources/" 2>/dev/null || true
(cd "$src/app" && zip -qry "$work/release/app-1.zip" .)
mapfile -t changed < <(cd "$src/app" && find . -type f | LC_ALL=C sort | awk 'NR % 100 == 50')
for f in "${changed[@]}"; do
  size=$(stat -c %s "$src/app/$f")
  head -c 64 /dev/urandom | dd of="$src/app/$f" bs=1 seek=$((size / 2)) conv=notrunc status=none
done
(cd "$src/app" && zip -qry "$work/release/app-2.zip" .)
echo "  $(find "$src/app" -type f | wc -l) files, $(du -sm --apparent-size "$src/app" | cut -f1) MB unpacked;" \
  "changed ${#changed[@]}: ${changed[*]}"
rm -rf "$src"

publish() {  # VERSION ZIP OUTPUT [MORE...]
  "$build/zel-publish" --app-version "$1.0.0" \
    --component "id=app,version=$1.0.0,type=archive,destination=app,file=$2" \
    --launcher "$build/zel_launcher" --launcher-version 2026.0.8 --launcher-of-this-build "${@:4}" "$3" \
    >/dev/null 2>"$work/publish.err" || { cat "$work/publish.err" >&2; exit 1; }
}
publish 1 "$work/release/app-1.zip" "$work/public/v1"
start=$(date +%s.%N)
publish 2 "$work/release/app-2.zip" "$work/public/delta" --previous "$work/public/v1"
publish_s=$(echo "$(date +%s.%N) - $start" | bc -l)
publish 2 "$work/release/app-2.zip" "$work/public/full"
rm -rf "$work/release"
full_bytes=$(find "$work/public/full" -name 'app.zip' -exec stat -c %s {} +)
delta_bytes=$(find "$work/public/delta" -name 'app*.delta' -exec stat -c %s {} + | head -1)
[ -n "$delta_bytes" ] || { echo "no delta was published" >&2; exit 1; }

# --- the update server and a HOME with version 1 installed --------------------------
start_nginx "$work" "$work/public"
find "$work/public" -type f -exec cat {} + >/dev/null  # served from the page cache every round
export ZEL_BENCH_STAMP=$work/stamp
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
# Every round installs version 1 with the launcher itself rather than copying
# an installed HOME: a copy gives every file a new inode and change time, and
# the launcher's record of what it installed would no longer describe them.
install_v1() {
  rm -rf "$work/home"
  local data=$work/home/.kestralvine-zel-client
  local installed="$data/bin/KESTRALVINE ZEL Client"
  mkdir -p "$data/bin"
  cp "$build/zel_launcher" "$installed"
  HOME=$work/home ZEL_UPDATE_URL=$url/v1 private "$timer" "$ZEL_BENCH_STAMP" "$installed" >/dev/null ||
    { echo "could not install version 1" >&2; cat "$data/launcher.log" >&2; exit 1; }
  rm -f "$data/launcher.log"
}
settle() { sync; sleep 3; }
declare -A ms bytes
run() {  # delta | full
  install_v1
  settle
  local data=$work/home/.kestralvine-zel-client out lines
  lines=$(wc -l <"$work/access.log")
  out=$(HOME=$work/home ZEL_UPDATE_URL=$url/$1 private "$timer" "$ZEL_BENCH_STAMP" \
        "$data/bin/KESTRALVINE ZEL Client") ||
    { echo "launcher failed: $out" >&2; cat "$data/launcher.log" >&2; exit 1; }
  grep -q '"version": "2.0.0"' "$data/state.json" ||
    { echo "version 2 not recorded" >&2; cat "$data/launcher.log" >&2; exit 1; }
  if [ "$1" = delta ]; then
    grep -q "Updated app from a delta" "$data/launcher.log" ||
      { echo "the delta was not used" >&2; cat "$data/launcher.log" >&2; exit 1; }
  fi
  ms[$1]+="$(echo "$(field app_ms "$out") - 300" | bc -l) "
  # The combined log's tenth field: body bytes sent, the manifests included.
  bytes[$1]=$(tail -n +"$((lines + 1))" "$work/access.log" | awk '{s += $10} END {print s}')
  [ -e "$work/app-$1" ] || cp -a "$data/app" "$work/app-$1"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq "$rounds"); do
  if ((r % 2)); then run delta; run full; else run full; run delta; fi
  read -ra d <<<"${ms[delta]}"; read -ra f <<<"${ms[full]}"
  printf 'round %d: delta %.0f ms, %d bytes; full %.0f ms, %d bytes\n' \
    "$r" "${d[-1]}" "${bytes[delta]}" "${f[-1]}" "${bytes[full]}"
done
if ! diff -r --no-dereference "$work/app-delta" "$work/app-full" >/dev/null; then
  echo "the trees updated through the delta and in full differ" >&2; exit 1
fi

read -ra d <<<"${ms[delta]}"; read -ra f <<<"${ms[full]}"
echo
echo "update of app 1.0.0 -> 2.0.0 (${#changed[@]} of the files changed), $rounds rounds:"
printf '  published: app.zip %d bytes, delta %d bytes (%.2f %%); zel-publish with --previous %.1f s\n' \
  "$full_bytes" "$delta_bytes" "$(echo "100 * $delta_bytes / $full_bytes" | bc -l)" "$publish_s"
printf '  downloaded in a round (manifests included): delta %d bytes, full %d bytes (%.2f %%, target <= 5 %%)\n' \
  "${bytes[delta]}" "${bytes[full]}" "$(echo "100 * ${bytes[delta]} / ${bytes[full]}" | bc -l)"
echo "  ms from process start to application start, less 300 ms of waits:"
echo "    through the delta: $(stats "${d[@]}")"
echo "    full download:     $(stats "${f[@]}")"
printf '  ratio delta / full: %.2f\n' "$(echo "$(median "${d[@]}") / $(median "${f[@]}")" | bc -l)"
echo "  trees after the update: identical"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
