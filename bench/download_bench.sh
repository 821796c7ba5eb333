#!/usr/bin/env bash
# Downloads a large body from nginx on 127.0.0.1 with the launcher's
# downloader (stream to file + SHA-256) and with `curl -o FILE` followed by
# `sha256sum FILE`, alternating, and reports wall times, ratios and our peak
# RSS (also for a small body, to show it does not grow with the size).
#
#   bench/download_bench.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
# Defaults: build, 1024 MiB, 3 rounds. Everything lives in one directory
# under /tmp that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
build=${1:-build}
size_mib=${2:-1024}
rounds=${3:-3}
bench="$build/bench/download_bench"
[ -x "$bench" ] || { echo "build $bench first (ninja -C $build download_bench)" >&2; exit 1; }

new_work_dir download-bench
mkdir -p "$work/www"

echo "preparing ${size_mib} MiB and 64 MiB bodies..."
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/www/small.bin"
chmod 644 "$work/www/"*.bin
big_sha=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
small_sha=$(sha256sum "$work/www/small.bin" | cut -d' ' -f1)

start_nginx "$work" "$work/www"
server=$url
url="$server/big.bin"
cat "$work/www/big.bin" > /dev/null  # the server reads from the page cache in every round

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
curl_times=(); sum_times=(); ours_times=(); ours_rss=()
# Every timed download starts from the same state: the previous output removed
# and a pause. On virtual machines with free page reporting the guest hands
# freed memory back to the host after about two seconds, and writing into it
# again is much slower; without the pause whichever tool ran right after a
# removal would be measured on warm memory and the other on cold.
settle() { rm -f "$work/out.bin"; sleep 3; }

run_curl() {
  settle
  t0=$(now); /usr/bin/time -f "%U %S" -o "$work/curl_cpu" curl -s -o "$work/out.bin" "$url"; t1=$(now)
  got=$(sha256sum "$work/out.bin" | cut -d' ' -f1); t2=$(now)
  [ "$got" = "$big_sha" ] || { echo "curl download corrupt" >&2; exit 1; }
  curl_times+=("$(elapsed "$t0" "$t1")"); sum_times+=("$(elapsed "$t1" "$t2")")
  read -r curl_user curl_sys < "$work/curl_cpu"
}

run_ours() {
  settle
  t0=$(now)
  /usr/bin/time -f "%M %U %S" -o "$work/rss" "$bench" "$url" "$work/out.bin" "$big_sha" > "$work/ours.log"
  t1=$(now)
  read -r rss ours_user ours_sys < "$work/rss"
  ours_times+=("$(elapsed "$t0" "$t1")"); ours_rss+=("$rss")
}

for r in $(seq "$rounds"); do
  # Alternate the order as well, so that neither always runs first.
  if ((r % 2)); then run_curl; run_ours; else run_ours; run_curl; fi
  printf 'round %d: curl %.3f s (cpu %s+%s) + sha256sum %.3f s; ours %.3f s (cpu %s+%s, %s), peak RSS %s KiB\n' \
    "$r" "${curl_times[-1]}" "$curl_user" "$curl_sys" "${sum_times[-1]}" "${ours_times[-1]}" \
    "$ours_user" "$ours_sys" "$(cat "$work/ours.log")" "$rss"
done
rm -f "$work/out.bin"

/usr/bin/time -f "%M" -o "$work/rss" "$bench" "$server/small.bin" "$work/out.bin" "$small_sha" > /dev/null
small_rss=$(cut -d' ' -f1 "$work/rss")
rm -f "$work/out.bin"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
c=$(median "${curl_times[@]}"); s=$(median "${sum_times[@]}"); o=$(median "${ours_times[@]}")
cs=$(echo "$c + $s" | bc -l)
printf '\nmedian of %d rounds, %d MiB body:\n' "$rounds" "$size_mib"
printf '  curl -o:              %.3f s\n' "$c"
printf '  curl -o + sha256sum:  %.3f s\n' "$cs"
printf '  download_file:        %.3f s\n' "$o"
printf '  ratio to curl+sha256sum: %.2f (target <= 0.80)\n' "$(echo "$o / $cs" | bc -l)"
printf '  ratio to curl alone:     %.2f (target <= 1.10)\n' "$(echo "$o / $c" | bc -l)"
printf '  peak RSS: %s KiB for %d MiB, %s KiB for 64 MiB\n' "$(median "${ours_rss[@]}")" "$size_mib" "$small_rss"
printf '  load average before: %s, after: %s\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
