#!/usr/bin/env bash
# Times component installation against the usual tools on a JDK-sized
# archive built from the JDKs on this machine (about 360 MB, some 400 files,
# one 146 MB file among them): our ZIP extraction against `unzip -q`, our
# tar.gz extraction against GNU `tar xzf`, in the same run, taking wall time
# and peak RSS from /usr/bin/time. Then the peak RSS for a ZIP with one tiny
# entry against one with a single 438 MB entry, which must not differ much:
# memory does not grow with entry size.
# Usage: bench/install_bench.sh [BUILD_DIR] [RUNS]. Works in
# /tmp/zel-install-bench.* and removes what it made.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh

build=${1:-build}
runs=${2:-3}
cmake --build "$build" --target zel_install_bench >/dev/null
tool="$PWD/$build/bench/zel_install_bench"
new_work_dir install-bench

jdk_main=/usr/lib/jvm/temurin-25-jdk-amd64
jdk_extra=/usr/lib/jvm/java-17-openjdk-amd64
src="$work/src/jdk"
mkdir -p "$src/extra"
cp -a "$jdk_main/." "$src/"
for d in bin conf include legal man lib; do
  [ -e "$jdk_extra/$d" ] && cp -rL "$jdk_extra/$d" "$src/extra/" 2>/dev/null || true
done
rm -f "$src/extra/lib/modules" "$src/extra/lib/src.zip"
files=$(find "$src" -type f | wc -l)
size=$(du -sm --apparent-size "$src" | cut -f1)
(cd "$work/src" && zip -q -r -X "$work/jdk.zip" jdk && tar czf "$work/jdk.tar.gz" jdk)
echo "tree: $files files, $size MB; zip $(du -m "$work/jdk.zip" | cut -f1) MB," \
     "tar.gz $(du -m "$work/jdk.tar.gz" | cut -f1) MB; $runs runs each, median shown"

# Prints "<seconds> <peak KiB>" for one command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null
  cat "$work/time.txt"
}

run_case() {
  local label=$1; shift
  local t=() m=()
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    read -r secs kib < <(measure "$@")
    t+=("$secs"); m+=("$kib")
  done
  rm -rf "$work/out"
  printf '%-28s wall %6.2f s   peak RSS %7d KiB\n' "$label" \
    "$(median "${t[@]}")" "$(median "${m[@]}")"
}

sync
run_case "unzip -q" unzip -q -o "$work/jdk.zip" -d "$work/out"
run_case "install_archive (zip)" "$tool" "$work/jdk.zip" "$work/out/jdk-install"
run_case "tar xzf" tar xzf "$work/jdk.tar.gz" -C "$work/out"
run_case "install_archive (tar.gz)" "$tool" "$work/jdk.tar.gz" "$work/out/jdk-install"

# Memory against entry size: one tiny entry, then one 438 MB entry.
mkdir -p "$work/big"
head -c 4096 "$jdk_main/lib/modules" >"$work/big/small.bin"
cat "$jdk_main/lib/modules" "$jdk_main/lib/modules" "$jdk_main/lib/modules" >"$work/big/large.bin"
(cd "$work/big" && zip -q -X "$work/small.zip" small.bin && zip -q -X "$work/large.zip" large.bin)
rm -rf "$work/big" "$work/src"
run_case "install_archive 4 KiB entry" "$tool" "$work/small.zip" "$work/out/x"
run_case "install_archive 438 MB entry" "$tool" "$work/large.zip" "$work/out/x"
run_case "unzip -q 438 MB entry" unzip -q -o "$work/large.zip" -d "$work/out"
