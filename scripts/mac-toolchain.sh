#!/usr/bin/env bash
# Writes <dir>/bin/{cc,c++,ar,ranlib}, Zig's tools for x86_64-macos 10.15, and
# <dir>/toolchain.cmake, a CMake toolchain for Darwin whose libraries, headers
# and packages are found below <prefix> only:
#
#   scripts/mac-toolchain.sh <zig> <dir> <prefix>
#
# CMake's Apple branches add -arch and -isysroot, which name Xcode's SDK;
# Zig carries its own and takes the target from -target, so the wrappers drop
# both. ZIG_GLOBAL_CACHE_DIR, when set, is built into the wrappers, so that
# every compiler call of a build shares one cache of Zig's libc++.
set -euo pipefail
zig="$1"
dir="$2"
prefix="$3"
mkdir -p "$dir/bin"
cache="${ZIG_GLOBAL_CACHE_DIR:-}"
for tool in cc c++; do
  cat >"$dir/bin/$tool" <<WRAPPER
#!/bin/sh
${cache:+export ZIG_GLOBAL_CACHE_DIR="$cache" ZIG_LOCAL_CACHE_DIR="$cache"}
n=\$#
while [ "\$n" -gt 0 ]; do
  a="\$1"; shift; n=\$((n - 1))
  case "\$a" in
    -arch|-isysroot) shift; n=\$((n - 1)) ;;
    *) set -- "\$@" "\$a" ;;
  esac
done
exec "$zig" $tool -target x86_64-macos.10.15 "\$@"
WRAPPER
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$dir/bin/$tool"
done
chmod +x "$dir/bin/"*
cat >"$dir/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 19.0)
set(CMAKE_OSX_ARCHITECTURES x86_64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 10.15 CACHE STRING "")
# Not Xcode's SDK (there is none); the wrappers drop -isysroot.
set(CMAKE_OSX_SYSROOT "/" CACHE PATH "")
set(CMAKE_C_COMPILER "$dir/bin/cc")
set(CMAKE_CXX_COMPILER "$dir/bin/c++")
set(CMAKE_OBJCXX_COMPILER "$dir/bin/c++")
set(CMAKE_AR "$dir/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$dir/bin/ranlib" CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL /bin/true CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH "$prefix")
set(CMAKE_PREFIX_PATH "$prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "$prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
EOF
