#!/usr/bin/env bash
# Cross-builds the macOS launcher's dependencies, as static libraries for
# x86_64-macos 10.15, from Debian's source packages with Zig's clang:
#
#   scripts/mac-deps.sh <zig> <cache-root>
#
# Prints the folder that holds them (bin/ with the compiler wrappers,
# toolchain.cmake, prefix/ with include, lib and lib/pkgconfig) on standard
# output, its steps on standard error. That folder is <cache-root>/<key>, the key a digest of the Zig
# version, of the source packages' .dsc files and of this script, so a
# second run on the same machine finds it and builds nothing. The marker
# .complete is written last: a build that stopped half-way is started again.
#
# The sources come through a private APT_CONFIG with deb-src lines of its
# own; /etc/apt is left alone. Only bookworm and bookworm-updates: the
# security suite's index names versions its pool may not hold.
set -euo pipefail
zig="$1"
root="$2"
jobs="${ZEL_MAC_JOBS:-$(nproc)}"
here="$(cd "$(dirname "$0")" && pwd)"
say() { echo "mac-link-check: $*" >&2; }

# The Debian source packages of the dependencies.
sources=(zlib bzip2 xz-utils libzstd openssl curl libarchive fmtlib spdlog nlohmann-json3)

# Two runs on one machine (two CI jobs) take turns: the second finds the
# first one's libraries.
mkdir -p "$root"
exec 9>"$root/.lock"
flock 9

# 1. The source index, in a folder of its own below the cache.
apt="$root/apt"
mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/parts" "$apt/preferences.d"
cat >"$apt/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
EOF
cat >"$apt/apt.conf" <<EOF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "$apt/parts";
Dir::Etc::Preferences "$apt/preferences";
Dir::Etc::PreferencesParts "$apt/preferences.d";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt";
Dir::Cache::archives "$apt/archives";
APT::Sandbox::User "$(id -un)";
EOF
export APT_CONFIG="$apt/apt.conf"
# A machine without the network keeps the index it fetched last.
if ! apt-get update -qq -o APT::Get::List-Cleanup=0 >"$apt/update.log" 2>&1; then
  ls "$apt/lists/"*Sources* >/dev/null 2>&1 || { cat "$apt/update.log" >&2; exit 1; }
  say "deb-src index not refreshed (offline?), using the one from before"
fi
dscs=()
for s in "${sources[@]}"; do
  line="$(apt-get source --print-uris -qq "$s" | grep -m1 "\\.dsc'")" ||
    { echo "mac-link-check: no source package $s in bookworm" >&2; exit 1; }
  dscs+=("$line")
done

started=$SECONDS
zig_version="$("$zig" version)"
key="$( { echo "$zig_version"; printf '%s\n' "${dscs[@]}" | awk '{print $2, $4}'
          cat "$0" "$here/mac-toolchain.sh"; } | sha256sum | cut -c1-16)"
out="$root/$key"
# The marker's time is the last use: what no run took for 30 days goes.
find "$root" -mindepth 2 -maxdepth 2 -name .complete -mtime +30 -printf '%h\0' |
  xargs -0 -r rm -rf
if [ -f "$out/.complete" ]; then
  # The wrappers name the Zig of the checkout that built the folder, which
  # may be gone; the key holds the version, so this checkout's Zig is the same.
  bash "$here/mac-toolchain.sh" "$zig" "$out" "$out/prefix"
  touch "$out/.complete"
  say "dependencies: cached in $out"
  echo "$out"
  exit 0
fi

# 2. A fresh folder (pkg-config and CMake files name their prefix, so the
# libraries are built where they stay).
work="$out"
rm -rf "$work"
mkdir -p "$work/bin" "$work/prefix/lib/pkgconfig" "$work/build" "$work/logs" "$root/sources"
prefix="$work/prefix"
bash "$here/mac-toolchain.sh" "$zig" "$work" "$prefix"
bin="$work/bin"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
           -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -Wno-dev)
autotools=(CC="$bin/cc" CXX="$bin/c++" AR="$bin/ar" RANLIB="$bin/ranlib" CFLAGS="-O2"
           PKG_CONFIG_LIBDIR="$PKG_CONFIG_LIBDIR")

(
  cd "$root/sources"
  for line in "${dscs[@]}"; do
    dsc="$(echo "$line" | awk '{print $2}')"
    [ -f "$dsc" ] || apt-get source --download-only -qq "$(echo "$dsc" | sed 's/_.*//')" >/dev/null
  done
)
for line in "${dscs[@]}"; do
  dsc="$(echo "$line" | awk '{print $2}')"
  name="${dsc%%_*}"
  # apt checked the .dsc against the signed index, dpkg-source checks the
  # tarballs against the .dsc (and says it has no key for the signature).
  dpkg-source -x "$root/sources/$dsc" "$work/build/$name" >"$work/logs/unpack-$name.log" 2>&1 ||
    { cat "$work/logs/unpack-$name.log" >&2; exit 1; }
done
names="$(printf '%s\n' "${dscs[@]}" | awk '{sub(/\.dsc$/, "", $2); printf "%s ", $2}')"
say "dependencies: building into $out from ${names% }"

# Each library: its build system's own configure, only the static library,
# installed into the prefix. Logs stay in logs/<name>.log.
build() {
  local name="$1" started=$SECONDS
  shift
  if ! (cd "$work/build/$name" && "$@") >"$work/logs/$name.log" 2>&1; then
    grep -v warning "$work/logs/$name.log" | tail -n 40 >&2
    echo "mac-link-check: building $name for macOS failed (log: $work/logs/$name.log)" >&2
    return 1
  fi
  say "dependency $name: built in $((SECONDS - started)) s"
}

cmake_lib() {
  cmake -S "${1:-.}" -B _b "${toolchain[@]}" "${@:2}" && cmake --build _b -j "$jobs" &&
    cmake --install _b
}

zlib() {
  # CHOST names the target (the Darwin flags of its configure); Zig's ar and
  # ranlib, since the host's ranlib damages a Mach-O archive's index. Its
  # zutil.h defines fdopen away on every Mac whose SDK defines TARGET_OS_MAC
  # (fixed upstream after 1.2.13); defining it as itself keeps the real one.
  # Its configure takes Apple's libtool as the archiver on Darwin.
  env "${autotools[@]}" CFLAGS="-O2 -Dfdopen=fdopen" CHOST=x86_64-apple-darwin \
    ./configure --static --prefix="$prefix" &&
    make -j "$jobs" AR="$bin/ar" ARFLAGS=rc libz.a && make AR="$bin/ar" ARFLAGS=rc install
}

bzip2() {
  # Its Makefile builds the tools too; the library is seven files.
  local o=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$bin/cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$f.o" || return 1
    o+=("$f.o")
  done
  "$bin/ar" rcs libbz2.a "${o[@]}" && cp libbz2.a "$prefix/lib/" && cp bzlib.h "$prefix/include/"
}

xz_utils() {
  env "${autotools[@]}" ./configure --host=x86_64-apple-darwin --prefix="$prefix" \
    --disable-shared --enable-static --disable-xz --disable-xzdec --disable-lzmadec \
    --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls &&
    make -j "$jobs" -C src/liblzma && make -C src/liblzma install
}

libzstd() {
  cmake_lib build/cmake -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=ON
}

openssl() {
  # No assembly (a link check needs the symbols, not their speed), no
  # CommonCrypto random source (Zig's CommonCrypto has CommonDigest.h only),
  # no engines or modules: the launcher takes its TLS and Ed25519 from
  # libcrypto itself.
  env "${autotools[@]}" ./Configure darwin64-x86_64-cc no-asm no-shared no-tests no-module \
    no-engine no-dso --prefix="$prefix" --libdir=lib -DOPENSSL_NO_APPLE_CRYPTO_RANDOM &&
    make -j "$jobs" build_libs && make install_dev
}

curl() {
  # IPv6 on Darwin without c-ares needs SystemConfiguration, a framework Zig
  # does not carry; see the README's macOS section.
  cmake_lib . -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DENABLE_IPV6=OFF \
    -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$prefix" -DZLIB_ROOT="$prefix"
}

libarchive() {
  # Zig's SDK has no CommonCrypto cryptor or HMAC (so no encrypted ZIP here)
  # and no <paths.h>; the tools and the tests are not needed. Its headers
  # take CommonCrypto on every __APPLE__, whatever the configure found.
  sed -i '/define ARCHIVE_\(HMAC\|CRYPTOR\)_USE_Apple_CommonCrypto/d' \
    libarchive/archive_hmac_private.h libarchive/archive_cryptor_private.h &&
    cmake_lib . -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_CNG=OFF -DENABLE_ZLIB=ON -DENABLE_BZip2=ON -DENABLE_LZMA=ON -DENABLE_ZSTD=ON \
    -DCMAKE_C_FLAGS="-D_PATH_TMP='\"/tmp/\"'" &&
    # The static library only: an executable must not load a libarchive.dylib.
    rm -f "$prefix"/lib/libarchive*.dylib
}

fmtlib() { cmake_lib . -DFMT_TEST=OFF -DFMT_DOC=OFF; }
spdlog() { cmake_lib . -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF; }
nlohmann_json3() { cmake_lib . -DJSON_BuildTests=OFF; }

# zlib first (curl and libarchive take it); OpenSSL and curl, the longest,
# beside the others.
build zlib zlib
(build openssl openssl && build curl curl) &
lane=$!
build bzip2 bzip2 && build xz-utils xz_utils && build libzstd libzstd &&
  build libarchive libarchive && build fmtlib fmtlib && build spdlog spdlog &&
  build nlohmann-json3 nlohmann_json3 || { wait "$lane" || true; exit 1; }
wait "$lane"

rm -rf "$work/build"
touch "$work/.complete"
say "dependencies: built in $((SECONDS - started)) s"
echo "$out"
