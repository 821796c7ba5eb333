#!/usr/bin/env bash
# What signed releases cost the up-to-date start: the launcher built with
# public keys (two more small requests, "version.json.sig" and
# "launcher-version.json.sig", two Ed25519 verifications, the record of the
# newest accepted manifests) against the same launcher without keys, each
# installed from its own release on the same nginx on 127.0.0.1, alternating
# which goes first. Both are timed as bench/startup_bench.sh times the
# launcher: from process start to the start of the stand-in application, as
# the bundle starts the installed copy, headless, with a private
# "/Applications".
#
#   bench/signed_startup_bench.sh [BUILD_DIR] [ROUNDS]      defaults: build, 21
#
# The launcher with keys is the test build zel_launcher_test_keys (the public
# keys of tests/fixtures/signing), so the build needs ZEL_BUILD_TESTS (the
# default); its release is signed with the matching test private key.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-21}
cmake --build "$build" --target zel_launcher zel_launcher_test_keys zel-publish zel_stamp_app \
  zel_start_timer zel_manifest_fetch_bench >/dev/null
build=$(cd "$build" && pwd)
timer=$build/bench/zel_start_timer
keyed_launcher=$build/tests/e2e/zel_launcher_test_keys

new_work_dir signed-startup-bench
mkdir -p "$work"/{release,srv,apps}
unset DISPLAY WAYLAND_DISPLAY

# --- one release, published unsigned for the one and signed for the other -------------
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
publish() { # OUT LAUNCHER [ARGS...]
  local out=$1 launcher=$2
  shift 2
  "$build/zel-publish" --app-version 1.0.0 \
    --component "id=jre,version=17.0.9,type=archive,destination=jre,file=$work/release/jre.tar.gz" \
    --component "id=backend,version=1.0.0,type=file,destination=java/electron-backend.jar,file=$work/release/electron-backend.jar" \
    --component "id=app,version=1.0.0,type=archive,destination=app,file=$work/release/app.zip" \
    --component "id=ui,version=1.0.0,type=archive,destination=ui,file=$work/release/ui.zip" \
    --launcher "$launcher" --launcher-version 2026.0.8 --launcher-of-this-build "$@" "$out" >/dev/null
}
publish "$work/srv/plain" "$build/zel_launcher"
publish "$work/srv/signed" "$keyed_launcher" --signing-key tests/fixtures/signing/test_key_1.pem

start_nginx "$work" "$work/srv"
export ZEL_BENCH_STAMP=$work/stamp
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
installed() { echo "$work/home-$1/.kestralvine-zel-client/bin/KESTRALVINE ZEL Client"; }

# --- first starts: each launcher installs itself and its release ---------------------
for kind in plain signed; do
  mkdir -p "$work/home-$kind"
  program=$build/zel_launcher
  [ "$kind" = signed ] && program=$keyed_launcher
  HOME=$work/home-$kind ZEL_UPDATE_URL=$url/$kind private "$timer" "$ZEL_BENCH_STAMP" "$program" >/dev/null ||
    { echo "first start ($kind) failed:" >&2; cat "$work/home-$kind/.kestralvine-zel-client/launcher.log" >&2; exit 1; }
  [ -x "$(installed "$kind")" ] || { echo "first start ($kind) did not install the launcher" >&2; exit 1; }
done
[ -f "$work/home-signed/.kestralvine-zel-client/accepted-manifests.json" ] ||
  { echo "the launcher with keys accepted no signed manifest" >&2; exit 1; }

plain_ms=(); signed_ms=(); plain_cpu=(); signed_cpu=()
run() { # KIND
  local out log=$work/home-$1/.kestralvine-zel-client/launcher.log
  out=$(HOME=$work/home-$1 ZEL_UPDATE_URL=$url/$1 private "$timer" "$ZEL_BENCH_STAMP" "$(installed "$1")") ||
    { echo "launcher ($1) failed: $out" >&2; cat "$log" >&2; exit 1; }
  if grep -q ' WARN .*Cannot ' "$log"; then
    echo "launcher ($1) warned:" >&2; cat "$log" >&2; exit 1
  fi
  if [ "$1" = plain ]; then
    plain_ms+=("$(field app_ms "$out")"); plain_cpu+=("$(field cpu_ms "$out")")
  else
    signed_ms+=("$(field app_ms "$out")"); signed_cpu+=("$(field cpu_ms "$out")")
  fi
}
run plain; run signed  # warm-up
plain_ms=(); signed_ms=(); plain_cpu=(); signed_cpu=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then run plain; run signed; else run signed; run plain; fi
  printf 'round %2d: without keys %8.3f ms (cpu %s ms), with keys %8.3f ms (cpu %s ms)\n' \
    "$r" "${plain_ms[-1]}" "${plain_cpu[-1]}" "${signed_ms[-1]}" "${signed_cpu[-1]}"
done

diffs=(); cpu_diffs=()
for i in "${!plain_ms[@]}"; do
  diffs+=("$(echo "${signed_ms[$i]} - ${plain_ms[$i]}" | bc -l)")
  cpu_diffs+=("$(echo "${signed_cpu[$i]} - ${plain_cpu[$i]}" | bc -l)")
done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "up-to-date start, process start to application start (includes the launcher's 600 ms of waits):"
echo "  without keys: $(stats "${plain_ms[@]}") ms"
echo "  with keys:    $(stats "${signed_ms[@]}") ms"
echo "  with keys - without, per round: $(stats "${diffs[@]}") ms"
echo "CPU time of the launcher process (least disturbed by load):"
echo "  without keys: $(stats "${plain_cpu[@]}") ms"
echo "  with keys:    $(stats "${signed_cpu[@]}") ms"
echo "  with keys - without, per round: $(stats "${cpu_diffs[@]}") ms"
echo "  load average: $load_before"
# The manifest step alone, each run a fresh process (so OpenSSL's first use of
# Ed25519 is in every figure), alternating; the keyed one against its own
# record of accepted manifests, as the launcher with keys keeps it.
fetch_bench=$build/bench/zel_manifest_fetch_bench
keys=(); for n in 1 2; do keys+=("$(cat tests/fixtures/signing/test_key_$n.pub)"); done
accepted=$work/home-signed/.kestralvine-zel-client/accepted-manifests.json
plain_fetch=(); signed_fetch=(); fetch_diffs=()
for r in $(seq $((rounds * 5))); do
  if ((r % 2)); then
    p=$(ZEL_UPDATE_URL=$url/plain "$fetch_bench" "$accepted"); s=$(ZEL_UPDATE_URL=$url/signed "$fetch_bench" "$accepted" "${keys[@]}")
  else
    s=$(ZEL_UPDATE_URL=$url/signed "$fetch_bench" "$accepted" "${keys[@]}"); p=$(ZEL_UPDATE_URL=$url/plain "$fetch_bench" "$accepted")
  fi
  plain_fetch+=("$p"); signed_fetch+=("$s"); fetch_diffs+=("$(echo "$s - $p" | bc -l)")
done
echo "the manifest step alone (client, both manifests), a fresh process each, $((rounds * 5)) rounds:"
echo "  without keys: $(stats "${plain_fetch[@]}") ms"
echo "  with keys:    $(stats "${signed_fetch[@]}") ms"
echo "  with keys - without, per round: $(stats "${fetch_diffs[@]}") ms"
echo "  signature requests answered 200: $(grep -c '\.sig HTTP/1\.1" 200 ' "$work/access.log")"
