#!/usr/bin/env bash
# Builds the libFuzzer targets (installer, ZIP streaming, delta packages,
# manifest and state readers) (separate build folder, clang-19)
# and runs each of them, one after the other at low priority, for the given
# number of seconds (default 60). Seeds come from fuzz/make_seeds.py and, for
# the delta target, from the delta maker (make_delta_seeds); the
# corpora grow in build-fuzz/corpus and findings land in build-fuzz/findings.
# Exits non-zero when any target finds a crash, leak, timeout or OOM.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_FUZZ=ON -DZEL_BUILD_WINDOW=OFF -DZEL_BUILD_TESTS=OFF "${launcher[@]}"
fi
cmake --build "$build" -j "$(nproc)" --target fuzz_zip_install fuzz_zip_stream fuzz_tar_gz_install \
  fuzz_deflate64 fuzz_delta_apply make_delta_seeds fuzz_manifest_state fuzz_block_stream

python3 fuzz/make_seeds.py "$build/seeds/zip" "$build/seeds/tar" "$build/seeds/deflate64" \
  "$build/seeds/readers"
"$build/fuzz/make_delta_seeds" "$build/seeds/delta"
mkdir -p "$build/seeds/blocks"
printf '\x07\x40abcdefghijklmnopqrstuvwxyz0123456789\x02\x00\x05\x11\x01\x09' \
  >"$build/seeds/blocks/edited"

export TMPDIR="$PWD/$build/tmp"
status=0
for target in fuzz_zip_install:zip fuzz_zip_stream:zip fuzz_tar_gz_install:tar fuzz_deflate64:deflate64 \
    fuzz_delta_apply:delta fuzz_manifest_state:readers fuzz_block_stream:blocks; do
  name=${target%%:*}
  seeds=${target##*:}
  mkdir -p "$build/corpus/$name" "$build/findings/$name" "$TMPDIR"
  echo "== $name for ${seconds}s"
  if ! nice -n 10 "$build/fuzz/$name" "$build/corpus/$name" "$build/seeds/$seeds" \
      -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=1024 \
      -artifact_prefix="$build/findings/$name/" -print_final_stats=1 \
      >"$build/findings/$name.log" 2>&1; then
    echo "!! $name found something; see $build/findings/$name.log"
    status=1
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$build/findings/$name.log" || true
  rm -rf "$TMPDIR"/zel-fuzz-*
done
exit $status
