#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds the launcher and its
# tests twice (optimised, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# with warnings as errors, runs every test, builds the tests of the code that
# runs on several threads once more with ThreadSanitizer and runs them, then
# builds the fuzz targets and runs each briefly on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# Both builds compile the same sources; ccache lets the second and every later
# run reuse what was compiled before (paths are hashed relative to the checkout,
# so a fresh clone elsewhere hits the same cache).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The formatting of every C, C++ and Objective-C++ file, as Debian 12's
# clang-format (14) writes it; other versions format some constructs
# differently. Only files git tracks: build folders hold generated sources.
format=$(command -v clang-format-14 || command -v clang-format)
if ! "$format" --version | grep -q ' version 14\.'; then
  echo "The formatting check needs clang-format 14 (Debian 12's); found: $("$format" --version)" >&2
  exit 1
fi
git ls-files -z -- src tests tools bench fuzz | grep -zE '\.(c|cc|cpp|h|hpp|mm)$' |
  xargs -0 "$format" --dry-run --Werror

# Every source of the macOS launcher and of zel-publish compiled for macOS
# (no link); see the README's macOS section.
bash scripts/mac-compile-check.sh
# The headless launcher and zel-publish linked for macOS 10.15 against
# dependencies cross-built from Debian's sources (cached outside the
# checkout), after the check's own test on a small fixture.
bash tests/mac_link/test_mac_link_check.sh
bash scripts/mac-link-check.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON "${launcher[@]}"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON -DZEL_WERROR=ON "${launcher[@]}"
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE no_sanitizer

# ThreadSanitizer over the committer's threads, the installer and the
# downloader: only their test binaries (label "threads") are built and run.
# The workflow tests start the stand-in application, which forks a process
# with threads running; the child only starts the program and ends, so that is allowed
# (die_after_fork=0) rather than ended as ThreadSanitizer does by default.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TSAN=ON -DZEL_WERROR=ON \
  "${launcher[@]}"
cmake --build build-tsan -j "$jobs" --target workflow_tests installer_tests downloader_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L threads -LE no_sanitizer

# The fuzz targets build with clang (16 or later, see fuzz/CMakeLists.txt), so
# only a CI step notices when a change breaks them. A few seconds per target on
# its seeds also catches a crash that any seed already reaches.
if command -v clang++-19 >/dev/null; then
  bash scripts/fuzz.sh 5
else
  echo "clang++-19 not found: fuzz targets not built" >&2
fi
