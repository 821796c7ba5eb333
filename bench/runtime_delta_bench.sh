#!/usr/bin/env bash
# A real runtime update through a delta: two versions of Debian's
# openjdk-17-jre-headless, each JVM folder packed as a tar.gz. Prints the
# second publish's time on two processors, the longest silence on its
# standard error while the delta is made, the delta's size against per-file
# `zstd -3 --long=28 --patch-from` on the same trees, and the time and peak
# memory of the launcher applying it.
#
#   bench/runtime_delta_bench.sh [BUILD_DIR]      default: build
#
# The two .deb files are kept in ZEL_BENCH_CACHE (default ~/.cache/zel-bench)
# and downloaded with `apt-get download` only when missing there. Debian
# drops older security updates from its archive: when a version can no longer
# be downloaded, the script stops and names the versions `apt-cache policy`
# offers; run it again with OLD_VERSION and NEW_VERSION set to the two
# nearest. Work files live under /tmp (about 1.5 GB) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
cache=${ZEL_BENCH_CACHE:-$HOME/.cache/zel-bench}
package=openjdk-17-jre-headless
old_version=${OLD_VERSION:-17.0.19+10-1~deb12u2}
new_version=${NEW_VERSION:-17.0.21.1+2-1~deb12u1}
cmake --build "$build" --target zel_launcher zel-publish >/dev/null
build=$(cd "$build" && pwd)

mkdir -p "$cache"
for version in "$old_version" "$new_version"; do
  deb=$cache/${package}_${version}_amd64.deb
  [ -f "$deb" ] && continue
  echo "downloading $package $version into $cache..."
  if ! (cd "$cache" && apt-get download "$package=$version" >/dev/null 2>&1); then
    echo "$package $version is neither in $cache nor downloadable. The archive offers:" >&2
    apt-cache policy "$package" >&2 || true
    echo "Run again with OLD_VERSION and NEW_VERSION set to the two nearest of these." >&2
    exit 1
  fi
done

new_work_dir runtime-delta-bench
mkdir -p "$work"/{release,apps,public}
unset DISPLAY WAYLAND_DISPLAY
jvm=usr/lib/jvm/java-17-openjdk-amd64
for side in old new; do
  version_var=${side}_version
  dpkg -x "$cache/${package}_${!version_var}_amd64.deb" "$work/$side"
  tar -C "$work/$side/$jvm" -czf "$work/release/jre-$side.tar.gz" .
done

app=$work/release/app
mkdir -p "$app/KESTRALVINE ZEL Client.app/Contents/MacOS"
printf '#!/bin/sh\nexit 0\n' >"$app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"
chmod 755 "$app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"
(cd "$app" && zip -qry "$work/release/app.zip" .)
publish() {  # VERSION SIDE [MORE...]
  "$build/zel-publish" --app-version "$1.0.0" \
    --component "id=jre,version=$1,type=archive,destination=jre,file=$work/release/jre-$2.tar.gz" \
    --component "id=app,version=1,type=archive,destination=app,file=$work/release/app.zip" \
    --launcher "$build/zel_launcher" --launcher-version 2026.0.8 "${@:3}" "$work/public"
}
publish 1 old >/dev/null 2>&1
start_nginx "$work" "$work/public"
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
home=$work/home
data=$home/.kestralvine-zel-client
mkdir -p "$data/bin"
cp "$build/zel_launcher" "$data/bin/KESTRALVINE ZEL Client"
HOME=$home ZEL_UPDATE_URL=$url private "$data/bin/KESTRALVINE ZEL Client" >/dev/null ||
  { echo "could not install version 1" >&2; cat "$data/launcher.log" >&2; exit 1; }

# The reference: each file of the new tree on its own, against the old file
# of the same path where there is one.
echo "zstd per file..."
reference=0
while IFS= read -r -d '' file; do
  if [ -f "$work/old/$jvm/$file" ] && [ ! -L "$work/old/$jvm/$file" ]; then
    size=$(zstd -q -3 --long=28 --patch-from="$work/old/$jvm/$file" -c "$work/new/$jvm/$file" | wc -c)
  else
    size=$(zstd -q -3 -c "$work/new/$jvm/$file" | wc -c)
  fi
  reference=$((reference + size))
done < <(cd "$work/new/$jvm" && find . -type f -print0)

pin=()
if command -v taskset >/dev/null && [ "$(nproc --all)" -ge 2 ]; then
  pin=(taskset -c 0,1)
fi
echo "publishing version 2 with deltas${pin:+ on processors 0 and 1}..."
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Each line of standard error with the time it came, for the longest silence.
/usr/bin/time -f '%e %M' -o "$work/publish.time" "${pin[@]}" \
  bash -c "$(declare -f publish); build='$build' work='$work' publish 2 new --previous '$work/public/files'" \
  2>&1 >"$work/publish.out" | while IFS= read -r line; do
    printf '%s %s\n' "$(date +%s.%N)" "$line"
  done >"$work/publish.err"
read -r publish_s publish_kb <"$work/publish.time"
silence=$(awk '/making the delta/ {on = 1} on && last != "" {gap = $1 - last; if (gap > max) max = gap}
  on {last = $1} END {printf "%.1f", max}' "$work/publish.err")
progress_lines=$(grep -c "MB compared" "$work/publish.err" || true)
read -r full_bytes delta_bytes < <(python3 -c '
import json, sys
jre = [c for c in json.load(open(sys.argv[1]))["platforms"]["mac-x64"]["components"] if c["id"] == "jre"][0]
print(jre["size"], jre["deltas"][0]["size"] if jre.get("deltas") else "")' "$work/public/version.json")
[ -n "$delta_bytes" ] || { echo "no delta was published" >&2; cat "$work/publish.out" "$work/publish.err" >&2; exit 1; }

lines=$(wc -l <"$work/access.log")
/usr/bin/time -f '%e %M' -o "$work/launcher.time" \
  env HOME="$home" ZEL_UPDATE_URL="$url" scripts/with-private-applications.sh "$work/apps" \
  "$data/bin/KESTRALVINE ZEL Client" >/dev/null
read -r launcher_s launcher_kb <"$work/launcher.time"
grep -q "Updated jre from a delta" "$data/launcher.log" ||
  { echo "the delta was not used" >&2; cat "$data/launcher.log" >&2; exit 1; }
diff -r --no-dereference "$data/jre" "$work/new/$jvm" >/dev/null ||
  { echo "the updated runtime differs from $new_version" >&2; exit 1; }
downloaded=$(tail -n +"$((lines + 1))" "$work/access.log" | awk '{s += $10} END {print s}')

echo
echo "$package $old_version -> $new_version, one run:"
printf '  zel-publish with --previous%s: %.1f s (target <= 30 s), peak RSS %d MiB\n' \
  "${pin:+ on 2 processors}" "$publish_s" $((publish_kb / 1024))
printf '  longest silence on stderr while the delta was made: %s s (target <= 5 s), %d progress lines\n' \
  "$silence" "$progress_lines"
printf '  delta %d bytes, %.2f of per-file zstd -3 --long=28 --patch-from (%d bytes; target <= 0.90), %.1f %% of the full %d\n' \
  "$delta_bytes" "$(echo "$delta_bytes / $reference" | bc -l)" "$reference" \
  "$(echo "100 * $delta_bytes / $full_bytes" | bc -l)" "$full_bytes"
printf '  launcher applying it: %.1f s, peak RSS %d MiB (bound: 256 MiB); downloaded %d bytes\n' \
  "$launcher_s" $((launcher_kb / 1024)) "$downloaded"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
