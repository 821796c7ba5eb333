#!/usr/bin/env bash
# Power loss after an installation must never leave "state.json" describing
# files the disk has not got. Traces the real launcher's system calls while
# it installs an archive and a file from a loopback server, and checks their
# order for each, on the thread that commits it: the write-back of what was
# unpacked starts while it is written, the staged tree or file is flushed
# before its swap, the directories the swap changed after it, and only then
# is the state saved.
#
#   tests/e2e/flush_order_test.sh BUILD_DIR
#
# Exit 77 (skipped) without strace, or as root without a private mount
# namespace for "/Applications".
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:?usage: flush_order_test.sh BUILD_DIR}" && pwd)
command -v strace >/dev/null || { echo "strace not installed: skipped"; exit 77; }
source bench/bench_lib.sh
new_work_dir flush-order
unset DISPLAY WAYLAND_DISPLAY

# A release: an archive with a folder of files, and a plain file.
mkdir -p "$work/tree/lib" "$work/public"
for i in 1 2 3; do head -c 70000 /dev/urandom >"$work/tree/lib/part$i"; done
echo "#!/bin/sh" >"$work/tree/run"
tar -C "$work/tree" -czf "$work/jre.tar.gz" .
head -c 200000 /dev/urandom >"$work/backend.jar"
"$build/zel-publish" --app-version 1.0.0 \
  --component "id=jre,version=1,type=archive,destination=jre,file=$work/jre.tar.gz" \
  --component "id=backend,version=1,type=file,destination=java/electron-backend.jar,file=$work/backend.jar" \
  "$work/public" >/dev/null
start_nginx "$work" "$work/public"

private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
if ! private true 2>/dev/null; then
  echo "no private mount namespace for /Applications: skipped"
  exit 77
fi

# Started from its install location: no copy, no relaunch.
home=$work/home
data=$home/.kestralvine-zel-client
mkdir -p "$data/bin"
cp "$build/zel_launcher" "$data/bin/KESTRALVINE ZEL Client"
HOME=$home ZEL_UPDATE_URL=$url private strace -f -qq -y -s 256 -o "$work/trace" \
  -e trace=mkdirat,openat,syncfs,fsync,fdatasync,fcntl,rename,renameat,renameat2,sync_file_range \
  "$data/bin/KESTRALVINE ZEL Client" >/dev/null 2>&1 || true
grep -q '"backend"' "$data/state.json" && grep -q '"jre"' "$data/state.json" || {
  echo "the launcher did not install both components" >&2
  cat "$data/launcher.log" >&2
  exit 1
}

python3 - "$work/trace" "$data" <<'PY'
import re, sys

data = sys.argv[2]
# (thread id, call) per line: a component commits on a thread of its own
# while the next one is downloaded and unpacked on others.
# A call that another thread's call interrupts is traced in two lines; it
# counts, whole, where it completed.
calls = []
pending = {}
for line in open(sys.argv[1]).read().splitlines():
    tid, _, call = line.partition(" ")
    call = call.lstrip()
    if call.endswith("<unfinished ...>"):
        pending[tid] = call[: -len("<unfinished ...>")].rstrip()
        call = ""
    elif call.startswith("<... ") and tid in pending:
        call = pending.pop(tid) + call.split(" resumed>", 1)[1]
    calls.append((tid, call))

def first(pred, start=0, what=""):
    for i in range(start, len(calls)):
        if pred(*calls[i]):
            return i
    sys.exit(f"FAIL: no {what} after line {start} of the trace")

def last(pred, end, start, what):
    for i in range(end - 1, start - 1, -1):
        if pred(*calls[i]):
            return i
    sys.exit(f"FAIL: no {what} between lines {start} and {end} of the trace")

def flushes(call):
    return (call.startswith(("fsync(", "fdatasync(", "syncfs("))
            or re.match(r"fcntl\(.*F_(FULL|BARRIER)FSYNC", call)) and call.rstrip().endswith("= 0")

staging = data + "/.install-staging"
ok = True
for name, swapped in (("jre", "jre"), ("backend", "java>, \"electron-backend.jar\"")):
    # The swap: "new" in the component's stage renamed to its destination.
    swap = first(lambda t, c: c.startswith("renameat") and staging in c and '"new"' in c
                 and swapped in c, 0, f"swap of {name}")
    committer, call = calls[swap]
    stage = re.match(r"renameat2?\(\d+<([^>]+)>", call).group(1)
    stage_name = stage.rsplit("/", 1)[1]
    stage_made = first(lambda t, c: c.startswith("mkdirat") and staging in c
                       and f'"{stage_name}"' in c, 0, f"stage of {name}")
    before = last(lambda t, c: t == committer and flushes(c), swap, stage_made,
                  f"flush of {name}'s stage before its swap")
    # Each unpacked file asked for its write-back as it closed, before that
    # flush (a syncfs flushes the whole file system, an fsync walk each entry).
    writeback = first(lambda t, c: c.startswith("sync_file_range(") and stage + "/" in c,
                      stage_made, f"write-back started in {name}'s stage")
    if writeback > before:
        sys.exit(f"FAIL: {name}'s write-back started only after its flush")
    after = first(lambda t, c: t == committer and flushes(c), swap + 1,
                  f"flush of the directories {name}'s swap changed")
    if data not in calls[after][1]:
        sys.exit(f"FAIL: the flush after {name}'s swap is not of the data directory: {calls[after][1]}")
    saved = first(lambda t, c: c.startswith("rename(") and c.rstrip().endswith("= 0")
                  and "/state.json" in c and ".tmp-" in c, after + 1, f"state save after {name}")
    saver = calls[saved][0]
    state_flush = last(lambda t, c: t == saver and flushes(c), saved, after,
                       f"flush of the state file before it is renamed")
    if not (stage_made < before < swap < after < state_flush < saved):
        ok = False
    print(f"{name}: stage {stage_made} < flushed {before} < swapped {swap} "
          f"< directory flushed {after} < state flushed {state_flush} < state renamed {saved}")
if not ok:
    sys.exit("FAIL: flushes out of order")
PY
echo "flush order: ok"
