#!/usr/bin/env bash
# The peer of bench/fresh_install_bench.sh: a first installation done by hand
# with the usual tools, step for step what the launcher does. It fetches both
# manifests, then for each component downloads the file with curl into the
# data directory's "temp", checks it with sha256sum, unpacks it into a fresh
# destination with tar or unzip (or copies it there), deletes the download,
# and finally starts the application.
#
#   fresh_install_peer.sh BASE_URL DATA_DIR APP [ID URL SHA256 TYPE DESTINATION]...
#
# URL is relative to BASE_URL and DESTINATION to DATA_DIR, as in version.json.
# With ZEL_PEER_STEPS set to a file name, the seconds spent downloading,
# verifying and installing are appended to it, one line per component.
set -euo pipefail
base=$1 data=$2 app=$3
shift 3
now() { date +%s.%N; }
mkdir -p "$data/temp"
curl -sf -o /dev/null "$base/launcher-version.json" -o /dev/null "$base/version.json"
while [ $# -gt 0 ]; do
  id=$1 url=$2 sha=$3 type=$4 dest=$5
  shift 5
  file="$data/temp/$id-${url##*/}"
  target="$data/$dest"
  t0=$(now)
  curl -sf -o "$file" "$base/$url"
  t1=$(now)
  echo "$sha  $file" | sha256sum -c --quiet -
  t2=$(now)
  if [ "$type" = archive ]; then
    rm -rf "$target"
    mkdir -p "$target"
    case "$file" in
      *.zip) unzip -q "$file" -d "$target" ;;
      *) tar xzf "$file" -C "$target" ;;
    esac
  else
    mkdir -p "$(dirname "$target")"
    cp "$file" "$target"
  fi
  rm -f "$file"
  t3=$(now)
  if [ -n "${ZEL_PEER_STEPS:-}" ]; then
    echo "$id download $(echo "$t1 - $t0" | bc) verify $(echo "$t2 - $t1" | bc) install $(echo "$t3 - $t2" | bc)" >>"$ZEL_PEER_STEPS"
  fi
done
exec "$app"
