#!/usr/bin/env bash
# A first installation of a realistic release by the launcher, against a shell
# script doing the same with curl, sha256sum, tar and unzip
# (bench/fresh_install_peer.sh), in the same run, alternating; with the
# launcher's peak resident set in console mode from /usr/bin/time -v.
#
#   bench/fresh_install_bench.sh [BUILD_DIR] [ROUNDS]      defaults: build, 3
#
# With BASELINE_BUILD=OTHER_BUILD_DIR in the environment, the launcher of that
# build (an earlier commit, say) runs in every round too, against the same
# release and server, and the two launchers' medians are compared.
#
# The release, built from the JDKs on this machine and served by nginx on
# 127.0.0.1: "jre", a JDK-sized tar.gz (temurin 25 plus parts of OpenJDK 17,
# some 360 MB and 400 files unpacked); "app", a ZIP of similar size (the
# stand-in application bench/stamp_app.c in its bundle, with OpenJDK 17 as
# resources); "backend", a jar of about 50 MB (type "file"). Each launcher
# round starts from a HOME in which the launcher is already installed (it is
# started from its install location: no copy, no re-exec, so /usr/bin/time
# sees the process that does the work) and nothing else; each peer round from
# an empty data directory. Both end by starting the application, whose time
# stamp ends the measurement; the launcher's figure has the 300 ms wait it
# must make before the launch taken off. Work files live under /tmp (about
# 2.5 GB at the peak) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-3}
cmake --build "$build" --target zel_launcher zel-publish zel_stamp_app zel_start_timer >/dev/null
build=$(cd "$build" && pwd)
baseline=${BASELINE_BUILD:-}
if [ -n "$baseline" ]; then
  cmake --build "$baseline" --target zel_launcher >/dev/null
  baseline=$(cd "$baseline" && pwd)
fi
timer=$build/bench/zel_start_timer
peer_script=$PWD/bench/fresh_install_peer.sh

new_work_dir fresh-install-bench
mkdir -p "$work"/{public,template,apps}
unset DISPLAY WAYLAND_DISPLAY

# --- the release ------------------------------------------------------------------
echo "building the release..."
build_jdk_release "$build" "$work"

# --- the update server --------------------------------------------------------------
start_nginx "$work" "$work/public"
find "$work/public" -type f -exec cat {} + >/dev/null  # served from the page cache every round
export ZEL_BENCH_STAMP=$work/stamp
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
app_rel="app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"

# The peer's arguments, from version.json: ID URL SHA256 TYPE DESTINATION each.
mapfile -t components < <(release_components "$work/public/version.json")

# --- a HOME with only the launcher installed ----------------------------------------
prepare_installed_home "$build/zel_launcher" "$work/template" "$work/apps"
base_url=$url
if [ -n "$baseline" ]; then
  prepare_installed_home "$baseline/zel_launcher" "$work/template-baseline" "$work/apps"
  publish_for_baseline "$work/public" "$baseline/zel_launcher"
  base_url=$url/baseline
fi

# Every round starts from the same state: the previous output removed, the
# disk written back, and a pause (on virtual machines with free page
# reporting, memory freed a moment ago is slower to write into again).
settle() { rm -rf "$work/home" "$work/peer"; sync; sleep 3; }

ours=(); ours_exit=(); ours_rss=(); ours_cpu=(); peer_ms=(); peer_cpu=(); base_ms=()
run_launcher() {  # TEMPLATE_DIR URL; sets ms, exit_ms, rss, cpu
  settle
  cp -a "$1" "$work/home"
  local data=$work/home/.kestralvine-zel-client out
  out=$(HOME=$work/home ZEL_UPDATE_URL=$2 private "$timer" "$ZEL_BENCH_STAMP" \
        /usr/bin/time -v -o "$work/time-v.txt" "$data/bin/KESTRALVINE ZEL Client") ||
    { echo "launcher failed: $out" >&2; cat "$data/launcher.log" >&2; exit 1; }
  if grep -q "Installed launcher to" "$data/launcher.log"; then
    echo "the launcher re-executed itself: the measured process is not the one that worked" >&2; exit 1
  fi
  for id in jre backend app; do
    grep -q "\"$id\"" "$data/state.json" || { echo "$id not recorded" >&2; cat "$data/launcher.log" >&2; exit 1; }
  done
  ms=$(echo "$(field app_ms "$out") - 300" | bc -l); exit_ms=$(field exit_ms "$out")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-v.txt")
  cpu=$(field cpu_ms "$out")
}
run_ours() {
  run_launcher "$work/template" "$url"
  ours+=("$ms"); ours_exit+=("$exit_ms"); ours_rss+=("$rss"); ours_cpu+=("$cpu")
}
run_baseline() {
  [ -n "$baseline" ] || return 0
  run_launcher "$work/template-baseline" "$base_url"
  base_ms+=("$ms")
}
run_peer() {
  settle
  local data=$work/peer/.kestralvine-zel-client out
  out=$(ZEL_PEER_STEPS=$work/peer-steps.txt "$timer" "$ZEL_BENCH_STAMP" \
        "$peer_script" "$url" "$data" "$data/$app_rel" "${components[@]}") ||
    { echo "peer failed: $out" >&2; exit 1; }
  peer_ms+=("$(field app_ms "$out")"); peer_cpu+=("$(field cpu_ms "$out")")
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$work/peer-steps.txt"
for r in $(seq "$rounds"); do
  if ((r % 2)); then run_ours; run_baseline; run_peer; else run_peer; run_baseline; run_ours; fi
  printf 'round %d: launcher %.3f s to the application (less 300 ms of waits; process %.3f s, cpu %.3f s, peak RSS %s KiB); script %.3f s (cpu %.3f s)\n' \
    "$r" "$(echo "${ours[-1]} / 1000" | bc -l)" "$(echo "${ours_exit[-1]} / 1000" | bc -l)" \
    "$(echo "${ours_cpu[-1]} / 1000" | bc -l)" "${ours_rss[-1]}" \
    "$(echo "${peer_ms[-1]} / 1000" | bc -l)" "$(echo "${peer_cpu[-1]} / 1000" | bc -l)"
  [ -z "$baseline" ] || printf '  baseline launcher %.3f s\n' "$(echo "${base_ms[-1]} / 1000" | bc -l)"
done
settle

o=$(median "${ours[@]}"); p=$(median "${peer_ms[@]}")
echo
echo "fresh install, $rounds rounds, milliseconds from process start to application start:"
echo "  launcher, less 300 ms of waits: $(stats "${ours[@]}")"
echo "  script (curl, sha256sum, tar, unzip): $(stats "${peer_ms[@]}")"
printf '  ratio launcher / script: %.2f (target <= 1.0)\n' "$(echo "$o / $p" | bc -l)"
if [ -n "$baseline" ]; then
  b=$(median "${base_ms[@]}")
  echo "  baseline launcher ($baseline), less 300 ms of waits: $(stats "${base_ms[@]}")"
  printf '  ratio launcher / baseline launcher: %.3f\n' "$(echo "$o / $b" | bc -l)"
fi
echo "  launcher process, start to exit: $(stats "${ours_exit[@]}")"
echo "  CPU time, launcher: $(stats "${ours_cpu[@]}"); script: $(stats "${peer_cpu[@]}")"
echo "  launcher peak RSS (KiB, /usr/bin/time -v, console mode): $(stats "${ours_rss[@]}")   (target <= 32768)"
echo "script steps, median seconds:"
for id in jre backend app; do
  for step in download verify install; do
    printf '  %s %s %s' "$id" "$step" "$(median $(awk -v id="$id" -v s="$step" '$1 == id { for (i = 2; i < NF; i += 2) if ($i == s) print $(i + 1) }' "$work/peer-steps.txt"))"
  done
  echo
done
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
