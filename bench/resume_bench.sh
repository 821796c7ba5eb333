#!/usr/bin/env bash
# A download that is cut every CUT_MIB against the same download uncut, in the
# same run: SIZE_MIB from nginx on 127.0.0.1 through cutting_proxy.py (a
# pass-through for the uncut one, so both pay the same relay), with the
# launcher's own client and downloader (download_bench.cpp), alternating.
# Prints wall times, their ratio (target at most 1.1), the downloader's CPU
# time (steadier than the wall time on a loaded machine) and the response
# bytes that reached the downloader, against the file size (at most 1.01).
#
#   bench/resume_bench.sh [BUILD_DIR] [SIZE_MIB] [CUT_MIB] [ROUNDS]
# Defaults: build, 1024 MiB, 128 MiB, 3 rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
size_mib=${2:-1024}
cut_mib=${3:-128}
rounds=${4:-3}
bench="$build/bench/download_bench"
[ -x "$bench" ] || { echo "build $bench first (ninja -C $build download_bench)" >&2; exit 1; }

new_work_dir resume-bench
mkdir -p "$work/www"
echo "preparing a ${size_mib} MiB body..."
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
size=$(stat -c %s "$work/www/big.bin")
sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
start_nginx "$work" "$work/www"
upstream_port=${url##*:}
cat "$work/www/big.bin" > /dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

# run_one CUT_BYTES: one timed download through a fresh proxy; sets wall and bytes.
run_one() {
  local cut=$1 port proxy_pid t0 t1
  rm -f "$work/out.bin" "$work/out.bin.resume"
  sleep 3
  port=$(free_port)
  python3 bench/cutting_proxy.py "$port" "$upstream_port" "$cut" "$work/count" &
  proxy_pid=$!
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
    sleep 0.1
  done
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$work/cpu" "$bench" "http://127.0.0.1:$port/big.bin" "$work/out.bin" "$sha" > "$work/ours.log" 2> "$work/ours.err" ||
    { cat "$work/ours.err" >&2; kill -TERM "$proxy_pid"; exit 1; }
  t1=$(now)
  kill -TERM "$proxy_pid"; wait "$proxy_pid" || true
  wall=$(echo "$t1 - $t0" | bc -l)
  bytes=$(cat "$work/count")
  cpu=$(awk '{print $1 + $2}' "$work/cpu")
}

cut_bytes=$((cut_mib * 1024 * 1024))
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
uncut=(); cut=(); cut_bytes_sent=(); uncut_cpu=(); cut_cpu=()
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    run_one 0; uncut+=("$wall"); uncut_cpu+=("$cpu")
    run_one "$cut_bytes"; cut+=("$wall"); cut_cpu+=("$cpu"); cut_bytes_sent+=("$bytes")
  else
    run_one "$cut_bytes"; cut+=("$wall"); cut_cpu+=("$cpu"); cut_bytes_sent+=("$bytes")
    run_one 0; uncut+=("$wall"); uncut_cpu+=("$cpu")
  fi
  printf 'round %d: uncut %.3f s (cpu %.2f s); cut every %d MiB %.3f s (cpu %.2f s), %d response bytes (%.4f x size)\n' \
    "$r" "${uncut[-1]}" "${uncut_cpu[-1]}" "$cut_mib" "${cut[-1]}" "${cut_cpu[-1]}" "${cut_bytes_sent[-1]}" \
    "$(echo "${cut_bytes_sent[-1]} / $size" | bc -l)"
done
rm -f "$work/out.bin"

u=$(median "${uncut[@]}"); c=$(median "${cut[@]}"); b=$(median "${cut_bytes_sent[@]}")
printf '\nmedian of %d rounds, %d MiB body, cut every %d MiB:\n' "$rounds" "$size_mib" "$cut_mib"
printf '  uncut %.3f s, cut %.3f s: ratio %.3f (target <= 1.1)\n' "$u" "$c" "$(echo "$c / $u" | bc -l)"
printf '  downloader cpu: uncut %.2f s, cut %.2f s\n' "$(median "${uncut_cpu[@]}")" "$(median "${cut_cpu[@]}")"
printf '  response bytes of the cut download: %d, %.4f x the size (target <= 1.01)\n' \
  "$b" "$(echo "$b / $size" | bc -l)"
printf '  load average before: %s, after: %s\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
