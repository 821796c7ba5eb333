#!/usr/bin/env bash
# Links the headless macOS launcher and zel-publish as Mach-O x86-64
# executables for macOS 10.15, on Linux, and checks what came out:
#
# - The dependencies are cross-built from Debian's source packages with Zig
#   (scripts/mac-deps.sh) into a cache outside the checkout,
#   ${ZEL_MAC_DEPS_CACHE:-~/.cache/zel-macos-deps}, keyed by the Zig version
#   and the source versions: a second run on the same machine reuses them.
# - The project is configured for Darwin with the toolchain of
#   scripts/mac-toolchain.sh: -DZEL_BUILD_WINDOW=OFF -DZEL_BUILD_TESTS=OFF,
#   warnings as errors, and libc++'s availability annotations on, so that a
#   C++ library call newer than 10.15 is an error.
# - It fails, naming them, on unresolved symbols (a call that exists on Linux
#   only); on a link option that Apple's clang or ld64 would not take (Zig's
#   linker takes GNU ones without a word, so the link commands are read from
#   the build: scripts/mac_link_check.py); and when an executable loads
#   anything but /usr/lib/libSystem.B.dylib (Zig links libc++ statically).
# - It prints one line per step and each executable's format, minos, size
#   and libraries (llvm-objdump, Debian's llvm package).
#
# What a link on Linux cannot prove is in the README's macOS section.
#
#   scripts/mac-link-check.sh
#   scripts/mac-link-check.sh --source DIR --targets "A B" [--no-deps] [-- CMAKE-ARGS...]
#
# The second form links another CMake project the same way (the tests'
# fixtures); --no-deps leaves the dependencies out, for a project that needs
# none. ZEL_MAC_LINK_DIR sets the build folder (default build-mac-link).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
started=$SECONDS
say() { echo "mac-link-check: $*"; }

source_dir="$top"
targets=(zel_launcher zel-publish)
deps_wanted=1
cmake_args=()
while (($#)); do
  case "$1" in
    --source) source_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --targets) read -r -a targets <<<"$2"; shift 2 ;;
    --no-deps) deps_wanted=0; shift ;;
    --) shift; cmake_args=("$@"); break ;;
    *) echo "mac-link-check: unknown argument $1" >&2; exit 2 ;;
  esac
done
work="${ZEL_MAC_LINK_DIR:-$top/build-mac-link}"
root="${ZEL_MAC_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zel-macos-deps}"
objdump="$(command -v llvm-objdump || true)"
[ -n "$objdump" ] || { echo "mac-link-check: llvm-objdump is needed (apt-get install llvm)" >&2; exit 1; }

# 1. The compiler: the same pinned Zig as the compile check.
zig="$(bash "$top/scripts/mac-zig.sh")"
zig_version="$("$zig" version)"
# Zig's own cache holds the libc++ and compiler-rt it builds for the target;
# it belongs with the dependencies, outside the checkout.
export ZIG_GLOBAL_CACHE_DIR="$root/zig-$zig_version" ZIG_LOCAL_CACHE_DIR="$root/zig-$zig_version"
mkdir -p "$root"
say "zig $zig_version, target x86_64-macos.10.15"

# 2. The dependencies, from the cache or built into it.
if ((deps_wanted)); then
  deps="$(bash "$top/scripts/mac-deps.sh" "$zig" "$root")"
  toolchain="$deps/toolchain.cmake"
else
  mkdir -p "$work/no-deps/prefix"
  bash "$top/scripts/mac-toolchain.sh" "$zig" "$work/no-deps" "$work/no-deps/prefix"
  toolchain="$work/no-deps/toolchain.cmake"
  say "dependencies: none (--no-deps)"
fi

# 3. Configure. The CA bundle is the build machine's: the Apple default
# (/etc/ssl/cert.pem) is a Mac's file.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1 CCACHE_COMPILERTYPE=clang
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# A call newer than 10.15 is an error wherever its declaration says since when
# it exists: libSystem's in Zig's headers, and libc++'s once its vendor
# annotations are on.
availability="-Werror=unguarded-availability -Werror=unguarded-availability-new"
step=$SECONDS
mkdir -p "$work"
# CMake keeps the compiler of a folder's first configure: other dependencies
# (a new key) need a fresh folder.
if [ "$(cat "$work/toolchain" 2>/dev/null)" != "$toolchain" ]; then
  rm -rf "$work/cmake"
  echo "$toolchain" >"$work/toolchain"
fi
if ! cmake -S "$source_dir" -B "$work/cmake" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$availability" -DCMAKE_CXX_FLAGS="$availability -U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS" \
  -DZEL_BUILD_WINDOW=OFF -DZEL_BUILD_TESTS=OFF -DZEL_WERROR=ON \
  -DZEL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt "${cmake_args[@]}" \
  >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  echo "mac-link-check: configuring $(basename "$source_dir") for Darwin failed" >&2
  exit 1
fi
say "configured for Darwin x86_64, macOS 10.15, headless, -Werror, libc++ availability checked ($((SECONDS - step)) s)"

# 4. The link commands, before anything is built.
python3 "$top/scripts/mac_link_check.py" commands "$work/cmake" "${targets[@]}"
say "link commands of ${targets[*]}: every option taken by Apple's clang and ld64"

# 5. Build and link.
step=$SECONDS
# -k 0: an unresolved symbol of one executable does not hide the other's.
if ! cmake --build "$work/cmake" --target "${targets[@]}" -j "${ZEL_MAC_JOBS:-$(nproc)}" -- -k 0 \
  >"$work/build.log" 2>&1; then
  if ! python3 "$top/scripts/mac_link_check.py" undefined "$work/build.log" "${targets[@]}"; then
    exit 1
  fi
  grep -v '^\[' "$work/build.log" | tail -n 60 >&2
  echo "mac-link-check: building ${targets[*]} for macOS failed (log: $work/build.log)" >&2
  exit 1
fi
say "compiled and linked ${targets[*]} ($((SECONDS - step)) s)"

# 6. What came out.
files=()
for t in "${targets[@]}"; do
  f="$(find "$work/cmake" -name "$t" -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)"
  [ -n "$f" ] || { echo "mac-link-check: no executable $t in $work/cmake" >&2; exit 1; }
  files+=("$f")
done
python3 "$top/scripts/mac_link_check.py" inspect "$objdump" "${files[@]}"
say "passed in $((SECONDS - started)) s"
