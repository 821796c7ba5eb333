#!/usr/bin/env bash
# How a freshly unpacked tree is best flushed on Linux before it is swapped
# in: fsync on every file and directory, or one syncfs of the file system.
# Each round copies a JDK-sized tree (dirty in the page cache, as after an
# unpacking) and times the flush alone, the two ways alternating.
#
#   bench/flush_strategy_bench.sh [TREE] [ROUNDS]   defaults: the temurin 25 JDK, 5
#
# syncfs also writes whatever else is dirty on that file system: on a busy
# machine its figure carries other processes' writes.
set -euo pipefail
tree=${1:-/usr/lib/jvm/temurin-25-jdk-amd64}
rounds=${2:-5}
work=$(mktemp -d /tmp/zel-flush-strategy.XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 - "$tree" "$work" "$rounds" <<'PY'
import ctypes, os, shutil, statistics, sys, time

tree, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)

def per_file(root):
    for folder, dirs, files in os.walk(root, topdown=False):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            os.fsync(fd)
            os.close(fd)
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        os.fsync(fd)
        os.close(fd)

def one_syncfs(root):
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    if libc.syncfs(fd) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")
    os.close(fd)

times = {"fsync per file": [], "one syncfs": []}
for _ in range(rounds):
    for label, flush in (("fsync per file", per_file), ("one syncfs", one_syncfs)):
        dst = os.path.join(work, "tree")
        shutil.rmtree(dst, ignore_errors=True)
        os.sync()
        shutil.copytree(tree, dst, symlinks=True)
        start = time.monotonic()
        flush(dst)
        times[label].append(time.monotonic() - start)
files = sum(len(f) for _, _, f in os.walk(tree))
print(f"tree: {tree} ({files} files), {rounds} rounds, flush only")
for label, values in times.items():
    print(f"  {label:15s} median {statistics.median(values) * 1000:8.1f} ms  "
          f"min {min(values) * 1000:8.1f}  max {max(values) * 1000:8.1f}")
PY
