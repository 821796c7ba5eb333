#!/usr/bin/env bash
# The up-to-date start: how long the installed launcher takes from its process
# start to the start of the application when everything is current, against a
# peer doing the least that such a start needs (curl fetching both manifests,
# then exec of the application) and against a floor (an empty program linked
# with the launcher's shared libraries), in the same run, rotating the order.
#
#   bench/startup_bench.sh [BUILD_DIR] [ROUNDS]      defaults: build, 15
#
# A small release (stand-in application in a ZIP, runtime tar.gz, backend jar,
# external UI) is published with zel-publish and served by nginx on 127.0.0.1;
# a first start of the freshly built launcher installs it and itself into a
# throwaway HOME. Every timed start is then the installed copy, as the bundle
# starts it (no self-installation, no re-exec), in console mode (no display),
# with "/Applications" private (scripts/with-private-applications.sh). The
# application is bench/stamp_app.c, which stamps CLOCK_MONOTONIC the moment it
# runs; bench/start_timer.c starts the command and reads the stamp.
# The launcher's figure has the 600 ms of waits it must make ("All components
# up to date." 300 ms, then 300 ms before the launch) taken off; the log's
# time stamps give the breakdown of what is left.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-15}
cmake --build "$build" --target zel_launcher zel-publish zel_stamp_app zel_start_timer >/dev/null
build=$(cd "$build" && pwd)
timer=$build/bench/zel_start_timer

new_work_dir startup-bench
mkdir -p "$work"/{release,public,home,apps}
unset DISPLAY WAYLAND_DISPLAY

# --- the release --------------------------------------------------------------
tree=$work/tree
bundle="$tree/app/KESTRALVINE ZEL Client.app/Contents/MacOS"
mkdir -p "$bundle" "$tree/jre/bin" "$tree/ui"
cp "$build/bench/zel_stamp_app" "$bundle/KESTRALVINE ZEL Client"
printf '#!/bin/sh\necho stand-in java\n' >"$tree/jre/bin/java"
chmod 755 "$tree/jre/bin/java"
echo '<!doctype html><title>UI</title>' >"$tree/ui/index.html"
head -c 65536 /dev/urandom >"$work/release/electron-backend.jar"
(cd "$tree/app" && zip -qry "$work/release/app.zip" .)
(cd "$tree/ui" && zip -qr "$work/release/ui.zip" .)
tar -C "$tree/jre" -czf "$work/release/jre.tar.gz" .
"$build/zel-publish" --app-version 1.0.0 \
  --component "id=jre,version=17.0.9,type=archive,destination=jre,file=$work/release/jre.tar.gz" \
  --component "id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=$work/release/electron-backend.jar" \
  --component "id=app,version=1.0.0,type=archive,destination=app,file=$work/release/app.zip" \
  --component "id=ui,version=1.0.0,type=archive,destination=ui,file=$work/release/ui.zip" \
  --launcher "$build/zel_launcher" --launcher-version 2026.0.8 --launcher-of-this-build \
  "$work/public" >/dev/null

# --- the update server -----------------------------------------------------------
start_nginx "$work" "$work/public"

export HOME=$work/home ZEL_UPDATE_URL=$url ZEL_BENCH_STAMP=$work/stamp
data=$HOME/.kestralvine-zel-client
installed="$data/bin/KESTRALVINE ZEL Client"
app="$data/app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }

# --- first start: installs the launcher and the release ------------------------------
private "$timer" "$ZEL_BENCH_STAMP" "$build/zel_launcher" >/dev/null ||
  { echo "first start failed:" >&2; cat "$data/launcher.log" >&2; exit 1; }
[ -x "$installed" ] && [ -x "$app" ] || { echo "first start did not install everything" >&2; exit 1; }
state_before=$(sha256sum "$data/state.json")

peer=(sh -c 'curl -sf -o /dev/null "$1/launcher-version.json" -o /dev/null "$1/version.json" && exec "$2"' sh "$url" "$app")

# The floor: the stand-in application linked against exactly the shared
# libraries the launcher needs, so its time to main() is what starting a
# process with the launcher's libraries costs before any of its own code runs.
floor=$work/load_floor
libs=$(readelf -d "$installed" | sed -n 's/.*Shared library: \[\(.*\)\]/-l:\1/p')
# shellcheck disable=SC2086
cc bench/stamp_app.c -o "$floor" -Wl,--no-as-needed $libs
[ "$(ldd "$floor" | awk '{print $1}' | sort)" = "$(ldd "$installed" | awk '{print $1}' | sort)" ] ||
  echo "WARNING: the floor program loads other libraries than the launcher" >&2

# One warm-up of each, then the timed rounds, rotating which goes first.
private "$timer" "$ZEL_BENCH_STAMP" "$installed" >/dev/null
private "$timer" "$ZEL_BENCH_STAMP" "${peer[@]}" >/dev/null
private "$timer" "$ZEL_BENCH_STAMP" "$floor" >/dev/null

# Milliseconds between the process start and the first log entry whose text
# contains $2, from the log's UTC time stamps (microseconds).
log_ms() {
  python3 - "$1" "$2" "$data/launcher.log" <<'PY'
import datetime, re, sys
t0 = int(sys.argv[1]) / 1e9
for line in open(sys.argv[3], encoding="utf-8", errors="replace"):
    if sys.argv[2] in line:
        stamp = re.search(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+", line).group(0)
        t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f")
        t = t.replace(tzinfo=datetime.timezone.utc).timestamp()
        print(f"{(t - t0) * 1000:.3f}")
        break
else:
    print("nan")
PY
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ours=(); ours_net=(); peer_ms=(); first_log=(); launch_log=(); ours_cpu=(); peer_cpu=()
floor_ms=(); floor_cpu=()
run_ours() {
  local out
  out=$(private "$timer" "$ZEL_BENCH_STAMP" "$installed") || { echo "launcher failed: $out" >&2; cat "$data/launcher.log" >&2; exit 1; }
  local ms t0
  ms=$(field app_ms "$out"); t0=$(field t0_real_ns "$out")
  ours+=("$ms"); ours_net+=("$(echo "$ms - 600" | bc -l)"); ours_cpu+=("$(field cpu_ms "$out")")
  first_log+=("$(log_ms "$t0" "Starting UI...")")
  launch_log+=("$(log_ms "$t0" "[Launcher] ")")
}
run_peer() {
  local out
  out=$(private "$timer" "$ZEL_BENCH_STAMP" "${peer[@]}") || { echo "peer failed: $out" >&2; exit 1; }
  peer_ms+=("$(field app_ms "$out")"); peer_cpu+=("$(field cpu_ms "$out")")
}
run_floor() {
  local out
  out=$(private "$timer" "$ZEL_BENCH_STAMP" "$floor") || { echo "floor program failed: $out" >&2; exit 1; }
  floor_ms+=("$(field app_ms "$out")"); floor_cpu+=("$(field cpu_ms "$out")")
}
for r in $(seq "$rounds"); do
  case $((r % 3)) in
    1) run_ours; run_peer; run_floor ;;
    2) run_peer; run_floor; run_ours ;;
    0) run_floor; run_ours; run_peer ;;
  esac
  printf 'round %2d: launcher %8.3f ms (%.3f without the 600 ms of waits; first log entry at %s ms, launch entry at %s ms; cpu %s ms); curl + exec %.3f ms (cpu %s ms); floor %.3f ms\n' \
    "$r" "${ours[-1]}" "${ours_net[-1]}" "${first_log[-1]}" "${launch_log[-1]}" "${ours_cpu[-1]}" "${peer_ms[-1]}" "${peer_cpu[-1]}" "${floor_ms[-1]}"
done
[ "$(sha256sum "$data/state.json")" = "$state_before" ] || echo "WARNING: state.json was rewritten" >&2
if grep -q '/files/' "$work/access.log" && [ "$(grep -c '/files/' "$work/access.log")" -gt 4 ]; then
  echo "WARNING: an up-to-date start downloaded a component" >&2
fi

echo
echo "up-to-date start, $rounds rounds, milliseconds from process start to application start:"
echo "  launcher, less 600 ms of waits: $(stats "${ours_net[@]}")   (target <= 25)"
echo "  launcher as measured:           $(stats "${ours[@]}")"
echo "  peer, curl both manifests + exec: $(stats "${peer_ms[@]}")"
echo "  floor, empty program with the launcher's libraries: $(stats "${floor_ms[@]}")"
echo "CPU time (user + system) of the whole process, milliseconds:"
echo "  launcher (whole run):  $(stats "${ours_cpu[@]}")"
echo "  peer (sh, curl, app):  $(stats "${peer_cpu[@]}")"
echo "  floor:                 $(stats "${floor_cpu[@]}")"
fl=$(median "${first_log[@]}"); ll=$(median "${launch_log[@]}"); on=$(median "${ours_net[@]}")
echo "launcher breakdown (medians, less the 600 ms of waits):"
printf '  process start -> first log entry ("Starting UI..."):  %7.3f ms\n' "$fl"
printf '  first log entry -> launch log entry, less 600 ms:      %7.3f ms\n' "$(echo "$ll - $fl - 600" | bc -l)"
printf '  launch log entry -> application running:              %7.3f ms\n' "$(echo "$on + 600 - $ll" | bc -l)"
printf '  launcher executable: %s bytes (hashed only when it changed: launcher-digest.json)\n' "$(stat -c %s "$installed")"
echo "  load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
