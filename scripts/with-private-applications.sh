#!/usr/bin/env bash
# Runs a command with "/Applications" replaced by the folder APPS_DIR, inside a
# private mount namespace, so that the launcher's application bundle never
# lands in this machine's real "/Applications". The rest of the file system
# is the machine's own (bind mounts), and so are the network and processes.
#
#   scripts/with-private-applications.sh APPS_DIR COMMAND [ARGS...]
#
# Without root there is nothing to isolate: the launcher cannot create
# "/Applications" then and uses the home directory's "Applications" instead.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  shift
  apps=$1 cwd=$2 root=$3
  shift 3
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 zel-root "$root"
  for entry in /*; do
    name=${entry#/}
    if [ -L "$entry" ]; then
      cp -P "$entry" "$root/$name"
    elif [ -d "$entry" ] && [ "$name" != Applications ]; then
      mkdir "$root/$name"
      mount --rbind "$entry" "$root/$name"
    fi
  done
  mkdir "$root/Applications"
  mount --bind "$apps" "$root/Applications"
  exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@"
fi

apps=${1:?usage: with-private-applications.sh APPS_DIR COMMAND [ARGS...]}
shift
[ $# -gt 0 ] || { echo "usage: with-private-applications.sh APPS_DIR COMMAND [ARGS...]" >&2; exit 2; }
mkdir -p "$apps"
apps=$(cd "$apps" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
# Without a private mount namespace (a container without CAP_SYS_ADMIN, for
# example) the launcher, running as root, would write to the real /Applications.
if ! unshare --mount -- true 2>/dev/null; then
  echo "with-private-applications.sh: cannot isolate /Applications: this root session may not" \
    "create mount namespaces (unshare --mount is not permitted). Run as a regular user, or" \
    "let the container create mount namespaces (docker run --privileged)." >&2
  exit 1
fi
root=$(mktemp -d /tmp/zel-root.XXXXXX)
status=0
unshare --mount -- "$0" --inside "$apps" "$PWD" "$root" "$@" || status=$?
rmdir "$root" 2>/dev/null || true
exit "$status"
