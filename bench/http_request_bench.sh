#!/usr/bin/env bash
# One small request on a reused plain-http loopback connection: the
# launcher's client (zel_http_request_bench, built as the launcher builds it)
# against the curl command line making the same requests on one connection.
# The body is a signature file's size, as the two extra requests of a signed
# start are.
#
#   bench/http_request_bench.sh [BUILD_DIR] [ROUNDS=5] [COUNT=200]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
rounds=${2:-5}
count=${3:-200}
cmake --build "$build" --target zel_http_request_bench >/dev/null
build=$(cd "$build" && pwd)

new_work_dir http-request-bench
mkdir -p "$work/srv"
head -c 66 /dev/urandom | base64 -w0 >"$work/srv/small.sig"
echo >>"$work/srv/small.sig"
start_nginx "$work" "$work/srv"
target=$url/small.sig

median() { sort -n | awk '{v[NR]=$1} END {printf "%.3f", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
urls=()
for _ in $(seq "$count"); do urls+=(-o /dev/null "$target"); done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  client=$("$build/bench/zel_http_request_bench" "$target" "$count")
  # Per-transfer time of curl, the first (connection set-up) left out.
  curl_median=$(curl -s -w '%{stderr}%{time_total}\n' "${urls[@]}" -o /dev/null "$target" 2>&1 |
    tail -n +2 | awk '{print $1 * 1000}' | median)
  echo "round $round: client $client | curl median=$curl_median"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
