#!/usr/bin/env bash
# A runtime update whose one large file changed in a few places: the delta's
# size against the full download, zel-publish's time and peak memory making
# it, and the launcher's peak memory applying it.
#
#   bench/large_file_delta_bench.sh [BUILD_DIR]      default: build
#
# The release, served by nginx on 127.0.0.1: "jre", a tar.gz of a synthetic
# runtime of about 140 MB (bin/java, 12 MB of libraries and a 128 MiB
# lib/modules, half random and half repeated bytes, so it compresses about as
# well as a real one), and a small "app". Version 2 rewrites 200 bytes in five
# places of lib/modules and inserts 37 bytes in its middle, shifting the rest.
# The launcher with version 1 installed updates to version 2 through the
# delta. Work files live under /tmp (about 1 GB) and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
cmake --build "$build" --target zel_launcher zel-publish >/dev/null
build=$(cd "$build" && pwd)

new_work_dir large-file-delta-bench
mkdir -p "$work"/{release,apps,public}
unset DISPLAY WAYLAND_DISPLAY

echo "building the runtime..."
python3 - "$work/release" <<'PY'
import os, random, sys, tarfile
out = sys.argv[1]
rnd = random.Random(1)
block = b"".join(rnd.randbytes(2048) + bytes([i % 251]) * 2048 for i in range(32768))
def tree(version, modules):
    root = os.path.join(out, f"jre-{version}")
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "lib"))
    with open(os.path.join(root, "bin", "java"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(root, "bin", "java"), 0o755)
    lib = random.Random(2)
    for i in range(12):
        with open(os.path.join(root, "lib", f"lib{i}.so"), "wb") as f:
            f.write(lib.randbytes(1 << 19) + bytes(1 << 19))
    with open(os.path.join(root, "lib", "modules"), "wb") as f:
        f.write(modules)
    with tarfile.open(os.path.join(out, f"jre-{version}.tar.gz"), "w:gz", compresslevel=6) as t:
        t.add(root, arcname=".")
tree(1, block)
changed = bytearray(block)
for at in (1_000_000, 30_000_000, 60_000_000, 90_000_000, 120_000_000):
    changed[at:at + 200] = rnd.randbytes(200)
changed[64_000_000:64_000_000] = b"inserted: every byte after moves"[:37].ljust(37, b".")
tree(2, bytes(changed))
PY
app=$work/release/app
mkdir -p "$app/KESTRALVINE ZEL Client.app/Contents/MacOS"
printf '#!/bin/sh\nexit 0\n' >"$app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"
chmod 755 "$app/KESTRALVINE ZEL Client.app/Contents/MacOS/KESTRALVINE ZEL Client"
(cd "$app" && zip -qry "$work/release/app.zip" .)

publish() {  # VERSION [MORE...]
  "$build/zel-publish" --app-version "$1.0.0" \
    --component "id=jre,version=$1,type=archive,destination=jre,file=$work/release/jre-$1.tar.gz" \
    --component "id=app,version=1,type=archive,destination=app,file=$work/release/app.zip" \
    --component "id=backend,version=1,type=file,destination=java/electron-backend.jar,file=$work/release/app.zip" \
    --launcher "$build/zel_launcher" --launcher-version 2026.0.8 --launcher-of-this-build "${@:2}" "$work/public"
}
publish 1 >/dev/null

start_nginx "$work" "$work/public"
private() { scripts/with-private-applications.sh "$work/apps" "$@"; }
home=$work/home
data=$home/.kestralvine-zel-client
mkdir -p "$data/bin"
cp "$build/zel_launcher" "$data/bin/KESTRALVINE ZEL Client"
HOME=$home ZEL_UPDATE_URL=$url private "$data/bin/KESTRALVINE ZEL Client" >/dev/null ||
  { echo "could not install version 1" >&2; cat "$data/launcher.log" >&2; exit 1; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
/usr/bin/time -f '%e %M' -o "$work/publish.time" \
  bash -c "$(declare -f publish); build='$build' work='$work' publish 2 --previous '$work/public/files'" \
  >"$work/publish.out"
read -r publish_s publish_kb <"$work/publish.time"
read -r full_bytes delta_bytes < <(python3 -c '
import json, sys
jre = [c for c in json.load(open(sys.argv[1]))["platforms"]["mac-x64"]["components"] if c["id"] == "jre"][0]
print(jre["size"], jre["deltas"][0]["size"] if jre.get("deltas") else "")' "$work/public/version.json")
[ -n "$delta_bytes" ] || { echo "no delta was published" >&2; cat "$work/publish.out" >&2; exit 1; }

lines=$(wc -l <"$work/access.log")
/usr/bin/time -f '%e %M' -o "$work/launcher.time" \
  env HOME="$home" ZEL_UPDATE_URL="$url" scripts/with-private-applications.sh "$work/apps" \
  "$data/bin/KESTRALVINE ZEL Client" >/dev/null
read -r launcher_s launcher_kb <"$work/launcher.time"
grep -q "Updated jre from a delta" "$data/launcher.log" ||
  { echo "the delta was not used" >&2; cat "$data/launcher.log" >&2; exit 1; }
cmp -s "$data/jre/lib/modules" "$work/release/jre-2/lib/modules" ||
  { echo "lib/modules differs from version 2" >&2; exit 1; }
downloaded=$(tail -n +"$((lines + 1))" "$work/access.log" | awk '{s += $10} END {print s}')

echo
echo "jre 1 -> 2, lib/modules 128 MiB changed in 6 places (one insertion), one run:"
printf '  full download %d bytes; delta %d bytes (%.2f %%, target <= 5 %%)\n' \
  "$full_bytes" "$delta_bytes" "$(echo "100 * $delta_bytes / $full_bytes" | bc -l)"
printf '  downloaded by the launcher (manifests included): %d bytes\n' "$downloaded"
printf '  zel-publish with --previous: %.1f s, peak RSS %d MiB\n' "$publish_s" $((publish_kb / 1024))
printf '  launcher applying it: %.1f s, peak RSS %d MiB (bound: 256 MiB)\n' "$launcher_s" \
  $((launcher_kb / 1024))
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
