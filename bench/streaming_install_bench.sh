#!/usr/bin/env bash
# A first installation against the link's speed: the launcher, the wire time
# and a shell script that unpacks while it downloads
# (bench/streaming_install_peer.sh), in the same run, alternating, at two
# speeds: nginx with limit_rate (default 40m, 40 MiB/s per request, as a fast
# network would serve) and nginx unlimited (loopback speed).
#
#   bench/streaming_install_bench.sh [BUILD_DIR] [ROUNDS]      defaults: build, 3
#
# With BASELINE_BUILD=OTHER_BUILD_DIR in the environment, the launcher of that
# build (an earlier commit, say) runs in every round too, at both speeds, and
# the two launchers' medians are compared. ZEL_BENCH_RATE sets the limited
# server's rate (nginx's limit_rate syntax: 40m, 12500k).
#
# The release is bench/fresh_install_bench.sh's (a 159 MB runtime tar.gz, a
# 137 MB application ZIP, a 51 MB jar), published by BUILD_DIR's zel-publish,
# block lists included. Per speed and round:
#   - the installed launcher's fresh install, from process start to the
#     application's start, less the 300 ms wait it must make before the
#     launch (as fresh_install_bench.sh measures it), with its peak resident
#     set from /usr/bin/time -v in console mode and the bytes nginx sent it;
#   - the streaming script, to the application's start;
#   - curl alone fetching the three files on one connection into /dev/null:
#     what the link itself takes.
# The wire time is the release's bytes (manifests and the three files) over
# the limited rate. Work files live under /tmp (about 2.5 GB at the peak) and
# are removed at the end; the script stops only the servers it started.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-3}
rate=${ZEL_BENCH_RATE:-40m}
command -v bsdtar >/dev/null || { echo "bsdtar is missing (Debian: libarchive-tools)" >&2; exit 1; }
case "$rate" in
  *[kK]) rate_bps=$((${rate%[kK]} * 1024)) ;;
  *[mM]) rate_bps=$((${rate%[mM]} * 1024 * 1024)) ;;
  *) rate_bps=$rate ;;
esac
cmake --build "$build" --target zel_launcher zel-publish zel_stamp_app zel_start_timer >/dev/null
build=$(cd "$build" && pwd)
baseline=${BASELINE_BUILD:-}
if [ -n "$baseline" ]; then
  cmake --build "$baseline" --target zel_launcher >/dev/null
  baseline=$(cd "$baseline" && pwd)
fi
timer=$build/bench/zel_start_timer
peer_script=$PWD/bench/streaming_install_peer.sh

new_work_dir streaming-install-bench
mkdir -p "$work"/{public,template,apps}
unset DISPLAY WAYLAND_DISPLAY

echo "building the release..."
build_jdk_release "$build" "$work"
if ! grep -q '"blocks"' "$work/public/version.json"; then
  echo "  note: this zel-publish writes no block lists" >&2
fi

# --- the two servers ----------------------------------------------------------------
ZEL_BENCH_RATE=$rate start_nginx "$work/nginx-limited" "$work/public"
bench_pids+=("$nginx_pid")
nginx_pid=""
limited_url=$url
ZEL_BENCH_RATE="" start_nginx "$work/nginx-full" "$work/public"
full_url=$url
speeds=(limited full)
declare -A speed_url=([limited]=$limited_url [full]=$full_url)
declare -A speed_log=([limited]=$work/nginx-limited/access.log [full]=$work/nginx-full/access.log)
declare -A speed_name=([limited]="limit_rate $rate per request ($((rate_bps / 1048576)) MiB/s)" [full]="loopback speed (no limit)")
find "$work/public" -type f -exec cat {} + >/dev/null  # served from the page cache every round
export ZEL_BENCH_STAMP=$work/stamp
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
app_rel="app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"

# The peer's arguments, from version.json: ID URL SHA256 TYPE DESTINATION each;
# the release's bytes: what a first installation must download.
mapfile -t components < <(release_components "$work/public/version.json")
release_bytes=$(stat -c %s "$work/public/version.json" "$work/public/launcher-version.json" | paste -sd+ | bc)
file_urls=()
for ((i = 1; i < ${#components[@]}; i += 5)); do
  size=$(stat -c %s "$work/public/${components[i]}")
  printf '  %s: %d bytes, %.3f s at %s\n' "${components[i - 1]}" "$size" "$(echo "$size / $rate_bps" | bc -l)" "$rate"
  release_bytes=$((release_bytes + size))
  file_urls+=("${components[i]}")
done
wire_ms=$(echo "$release_bytes * 1000 / $rate_bps" | bc -l)
printf '  release: %d bytes; wire time at %s: %.3f s\n' "$release_bytes" "$rate" "$(echo "$wire_ms / 1000" | bc -l)"

# --- a HOME with only the launcher installed ----------------------------------------
prepare_installed_home "$build/zel_launcher" "$work/template" "$work/apps"
base_path=""
if [ -n "$baseline" ]; then
  prepare_installed_home "$baseline/zel_launcher" "$work/template-baseline" "$work/apps"
  publish_for_baseline "$work/public" "$baseline/zel_launcher"
  base_path=/baseline
fi

# Every run starts from the same state: the previous output removed, the disk
# written back, and a pause (on virtual machines with free page reporting,
# memory freed a moment ago is slower to write into again).
settle() { rm -rf "$work/home" "$work/peer"; sync; sleep 3; }

# served_bytes SPEED LINES_BEFORE: the response bytes nginx logged since.
served_bytes() {
  tail -n +"$(($2 + 1))" "${speed_log[$1]}" | awk '{ n += $10 } END { print n + 0 }'
}
log_lines() { wc -l <"${speed_log[$1]}"; }

# The first installed trees of each, listed (path, type, size; and for the
# ZIP, modes), to check after the rounds that the script installs what the
# launcher does. The tar.gz's modes differ: after a tar extraction the
# launcher marks every file with an executable's signature (ELF libraries
# too) 0755, which the script does not do.
list_tree() {  # DATA_DIR NAME
  [ -e "$work/tree-$2.txt" ] || (
    cd "$1"
    { find jre \( -type d -printf '%p d\n' \) -o -printf '%p %y %s\n'
      find app \( -type d -printf '%p d %m\n' \) -o -printf '%p %y %m %s\n'; } | sort >"$work/tree-$2.txt"
  )
}

declare -A results  # "SPEED KIND" -> space-separated values, one per round
record() { results["$1 $2"]+="$3 "; }

run_launcher() {  # SPEED KIND TEMPLATE_DIR URL
  settle
  cp -a "$3" "$work/home"
  local data=$work/home/.kestralvine-zel-client out before ms rss
  before=$(log_lines "$1")
  out=$(HOME=$work/home ZEL_UPDATE_URL=$4 private "$timer" "$ZEL_BENCH_STAMP" \
        /usr/bin/time -v -o "$work/time-v.txt" "$data/bin/KESTRALVINE ZEL Client") ||
    { echo "launcher failed: $out" >&2; cat "$data/launcher.log" >&2; exit 1; }
  if grep -q "Installed launcher to" "$data/launcher.log"; then
    echo "the launcher re-executed itself: the measured process is not the one that worked" >&2; exit 1
  fi
  for id in jre backend app; do
    grep -q "\"$id\"" "$data/state.json" || { echo "$id not recorded" >&2; cat "$data/launcher.log" >&2; exit 1; }
  done
  list_tree "$data" "$2"
  ms=$(echo "$(field app_ms "$out") - 300" | bc -l)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-v.txt")
  record "$1" "$2" "$ms"
  record "$1" "$2-rss" "$rss"
  record "$1" "$2-cpu" "$(field cpu_ms "$out")"
  record "$1" "$2-bytes" "$(served_bytes "$1" "$before")"
}
run_ours() { run_launcher "$1" launcher "$work/template" "${speed_url[$1]}"; }
run_baseline() {
  [ -n "$baseline" ] || return 0
  run_launcher "$1" baseline "$work/template-baseline" "${speed_url[$1]}$base_path"
}
run_peer() {  # SPEED
  settle
  local data=$work/peer/.kestralvine-zel-client out
  out=$(ZEL_PEER_STEPS=$work/peer-steps-$1.txt "$timer" "$ZEL_BENCH_STAMP" \
        "$peer_script" "${speed_url[$1]}" "$data" "$data/$app_rel" "${components[@]}") ||
    { echo "streaming script failed: $out" >&2; exit 1; }
  list_tree "$data" peer
  record "$1" peer "$(field app_ms "$out")"
  record "$1" peer-cpu "$(field cpu_ms "$out")"
}
run_curl() {  # SPEED
  settle
  local args=() u t0 t1
  for u in "${file_urls[@]}"; do args+=(-o /dev/null "${speed_url[$1]}/$u"); done
  t0=$(date +%s%N)
  curl -sf "${args[@]}"
  t1=$(date +%s%N)
  record "$1" curl "$(echo "($t1 - $t0) / 1000000" | bc -l)"
}
runs_of() { run_ours "$1"; run_baseline "$1"; run_peer "$1"; run_curl "$1"; }
runs_of_reversed() { run_curl "$1"; run_peer "$1"; run_baseline "$1"; run_ours "$1"; }

last() { local v=(${results["$1"]}); echo "${v[-1]}"; }
seconds() { printf '%.3f' "$(echo "$1 / 1000" | bc -l)"; }
values() { echo ${results["$1"]}; }
secs() { printf '%s\n' ${results["$1"]} | awk '{ printf "%.6f\n", $1 / 1000 }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/peer-steps-limited.txt"
: >"$work/peer-steps-full.txt"
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    runs_of limited; runs_of full
  else
    runs_of_reversed full; runs_of_reversed limited
  fi
  for s in "${speeds[@]}"; do
    printf 'round %d, %s: launcher %s s (less 300 ms; cpu %s s, peak RSS %s KiB, %s bytes served); streaming script %s s; curl alone %s s' \
      "$r" "$s" "$(seconds "$(last "$s launcher")")" "$(seconds "$(last "$s launcher-cpu")")" \
      "$(last "$s launcher-rss")" "$(last "$s launcher-bytes")" \
      "$(seconds "$(last "$s peer")")" "$(seconds "$(last "$s curl")")"
    [ -z "$baseline" ] || printf '; baseline launcher %s s' "$(seconds "$(last "$s baseline")")"
    echo
  done
done
settle
if ! cmp -s "$work/tree-launcher.txt" "$work/tree-peer.txt"; then
  echo "warning: the streaming script's trees differ from the launcher's:" >&2
  diff "$work/tree-launcher.txt" "$work/tree-peer.txt" | head -20 >&2 || true
fi

ratio() { printf '%.3f' "$(echo "$1 / $2" | bc -l)"; }
echo
echo "fresh install, $rounds rounds, seconds from process start to application start"
echo "(launchers less their 300 ms wait before the launch):"
for s in "${speeds[@]}"; do
  o=$(median $(values "$s launcher")); p=$(median $(values "$s peer")); c=$(median $(values "$s curl"))
  echo "at ${speed_name[$s]}:"
  echo "  launcher: $(stats $(secs "$s launcher"))"
  echo "  streaming script (curl | tee >(sha256sum) | bsdtar): $(stats $(secs "$s peer"))"
  echo "  curl alone, the three files into /dev/null: $(stats $(secs "$s curl"))"
  if [ "$s" = limited ]; then
    printf '  wire time, %d bytes at %d bytes/s: %.3f\n' "$release_bytes" "$rate_bps" "$(echo "$wire_ms / 1000" | bc -l)"
    echo "  launcher / wire: $(ratio "$o" "$wire_ms")   (goal <= 1.10)"
  fi
  echo "  launcher / curl alone: $(ratio "$o" "$c")"
  echo "  launcher / streaming script: $(ratio "$o" "$p")"
  if [ -n "$baseline" ]; then
    b=$(median $(values "$s baseline"))
    echo "  baseline launcher ($baseline): $(stats $(secs "$s baseline"))"
    echo "  launcher / baseline launcher: $(ratio "$o" "$b")"
    echo "  baseline peak RSS, KiB: $(stats $(values "$s baseline-rss") | sed 's/\.000//g')"
  fi
  echo "  launcher peak RSS, KiB (/usr/bin/time -v, console mode): $(stats $(values "$s launcher-rss") | sed 's/\.000//g')   (goal <= 32768)"
  echo "  CPU time, launcher: $(stats $(secs "$s launcher-cpu")); streaming script: $(stats $(secs "$s peer-cpu"))"
  echo "  bytes served per launcher run: $(median $(values "$s launcher-bytes")) (the release: $release_bytes)"
  printf '  streaming script steps, median seconds:'
  for id in jre backend app; do
    for step in stream verify finish; do
      printf ' %s %s %.3f' "$id" "$step" "$(median $(awk -v id="$id" -v st="$step" '$1 == id { for (i = 2; i < NF; i += 2) if ($i == st) print $(i + 1) }' "$work/peer-steps-$s.txt"))"
    done
    printf ';'
  done
  echo
done
echo "machine: $(nproc) processors; load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
