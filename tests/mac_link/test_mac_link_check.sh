#!/usr/bin/env bash
# scripts/mac-link-check.sh on a small fixture, once per fault it must catch
# and once without one: each fault fails the check with the text that names
# it, and the clean program passes as a 10.15 executable.
set -euo pipefail
cd "$(dirname "$0")/../.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# fault | exit status | text the output must hold
cases=(
  "none|0|probe: MH_MAGIC_64 X86_64 EXECUTE, platform macos, minos 10.15"
  "linux_symbol|1|probe: unresolved symbols for x86_64-macos: _epoll_create1"
  "newer_call|1|'pthread_jit_write_protect_np' is only available on macOS 11.0 or newer"
  "gnu_option|1|-Wl,--as-needed: not an option of Apple's linker (ld64)"
  "linux_library|1|-lrt: neither built here nor a library of macOS"
  "other_dylib|1|probe: loads more than /usr/lib/libSystem.B.dylib: $work/other_dylib/cmake/libhelper.dylib"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r fault want text <<<"$c"
  set +e
  ZEL_MAC_LINK_DIR="$work/$fault" bash scripts/mac-link-check.sh --source tests/mac_link/fixture \
    --targets probe --no-deps -- -DFAULT="$fault" >"$work/$fault.out" 2>&1
  got=$?
  set -e
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" "$work/$fault.out"; then
    echo "FAIL mac link check, fault $fault: exit $got (want $want), output lacks: $text" >&2
    sed 's/^/    /' "$work/$fault.out" >&2
    failed=1
  else
    echo "ok   mac link check, fault $fault"
  fi
done

# The CA bundle is embedded at build time; a missing one (the Apple default,
# /etc/ssl/cert.pem, on any other machine) is a clear configure error, not a
# failure half-way through the build.
if cmake -S . -B "$work/ca" -G Ninja -DZEL_BUILD_WINDOW=OFF -DZEL_BUILD_TESTS=OFF \
  -DZEL_CA_BUNDLE="$work/missing.pem" >"$work/ca.out" 2>&1 ||
  ! tr -s ' \n' ' ' <"$work/ca.out" | grep -qF "ZEL_CA_BUNDLE: $work/missing.pem is not a file"; then
  echo "FAIL configure with a missing ZEL_CA_BUNDLE: no clear error" >&2
  sed 's/^/    /' "$work/ca.out" >&2
  failed=1
else
  echo "ok   configure refuses a missing ZEL_CA_BUNDLE"
fi
exit "$failed"
