#!/usr/bin/env bash
# How a freshly unpacked tree is best flushed on Linux before it is swapped
# in: fsync on every file and directory, or one syncfs of the file system.
# Each round copies a JDK-sized tree (dirty in the page cache, as after an
# unpacking) and times the flush alone, the two ways alternating. Then the
# copy and its syncfs together, with and without asking for each file's
# write-back as it closes (what the installer does), alternating.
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
SYNC_FILE_RANGE_WRITE = 2
libc.sync_file_range.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_uint]

def copy_tree(src, dst, writeback):
    os.makedirs(dst)
    for folder, dirs, files in os.walk(src):
        out = os.path.join(dst, os.path.relpath(folder, src))
        for name in dirs:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                os.symlink(os.readlink(path), os.path.join(out, name))
            else:
                os.mkdir(os.path.join(out, name))
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                os.symlink(os.readlink(path), os.path.join(out, name))
                continue
            with open(path, "rb") as i, open(os.path.join(out, name), "wb") as o:
                shutil.copyfileobj(i, o, 1 << 20)
                o.flush()
                if writeback:
                    libc.sync_file_range(o.fileno(), 0, 0, SYNC_FILE_RANGE_WRITE)

together = {"copy, syncfs": [], "copy with write-back, syncfs": []}
for _ in range(rounds):
    for label in together:
        dst = os.path.join(work, "tree")
        shutil.rmtree(dst, ignore_errors=True)
        os.sync()
        time.sleep(1)
        start = time.monotonic()
        copy_tree(tree, dst, label.startswith("copy with"))
        one_syncfs(dst)
        together[label].append(time.monotonic() - start)

files = sum(len(f) for _, _, f in os.walk(tree))
print(f"tree: {tree} ({files} files), {rounds} rounds, flush only")
for label, values in list(times.items()) + list(together.items()):
    print(f"  {label:15s} median {statistics.median(values) * 1000:8.1f} ms  "
          f"min {min(values) * 1000:8.1f}  max {max(values) * 1000:8.1f}")
PY
