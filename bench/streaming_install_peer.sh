#!/usr/bin/env bash
# The streaming peer of bench/streaming_install_bench.sh: a first installation
# done by hand that unpacks each archive while it downloads. It fetches both
# manifests, then for each component streams the download through
#   curl | tee >(sha256sum) | bsdtar -xf -
# into a fresh folder beside the destination, checks the digest, and only then
# moves the folder into place; a file component is hashed as it arrives and
# moved into place once its digest has matched. Finally it starts the
# application.
#
#   streaming_install_peer.sh BASE_URL DATA_DIR APP [ID URL SHA256 TYPE DESTINATION]...
#
# URL is relative to BASE_URL and DESTINATION to DATA_DIR, as in version.json.
# A ZIP read from a pipe has no central directory yet, so bsdtar gives every
# entry default modes: for a ZIP the stream is also kept in "temp", and once
# the digest has matched its central directory sets the modes (and links)
# before the move, as an installer must. The digest runs on a fifo rather
# than in a process substitution, so that the script can wait for it by pid.
# With ZEL_PEER_STEPS set to a file name, the seconds spent streaming
# (download and unpack), verifying and finishing (modes, move) are appended
# to it, one line per component.
set -euo pipefail
base=$1 data=$2 app=$3
shift 3
now() { date +%s.%N; }
temp=$data/temp
mkdir -p "$temp"
curl -sf -o /dev/null "$base/launcher-version.json" -o /dev/null "$base/version.json"

# apply_zip_modes ZIP DIR: the modes and symbolic links of ZIP's central
# directory (Unix entries), on the tree DIR that bsdtar unpacked from the
# stream. Perl, since it starts in milliseconds; no ZIP64 (the release's
# archives are far below 4 GiB).
apply_zip_modes() {
  perl -e '
    use strict; use Fcntl qw(:mode);
    my ($zip, $dir) = @ARGV;
    open(my $f, "<:raw", $zip) or die "$zip: $!\n";
    my $size = -s $f; my $tail = $size < 65557 ? $size : 65557;
    seek($f, $size - $tail, 0); read($f, my $end, $tail);
    my $at = rindex($end, "PK\x05\x06"); die "$zip: no end of central directory\n" if $at < 0;
    my ($count, $cd_size, $cd_offset) = unpack("x10 v V V", substr($end, $at, 22));
    seek($f, $cd_offset, 0); read($f, my $cd, $cd_size) == $cd_size or die "$zip: short central directory\n";
    my $p = 0;
    for (1 .. $count) {
      my ($sig, $made_by, $name_len, $extra_len, $comment_len, $attr) =
        unpack("V v x22 v v v x4 V", substr($cd, $p, 42));
      die "$zip: bad central directory\n" unless $sig == 0x02014b50;
      my $name = substr($cd, $p + 46, $name_len);
      $p += 46 + $name_len + $extra_len + $comment_len;
      my $mode = $attr >> 16;
      next if ($made_by >> 8) != 3 || $mode == 0;
      $name =~ s{/+$}{};
      my $path = "$dir/$name";
      if (S_ISLNK($mode)) {
        open(my $l, "<:raw", $path) or die "$path: $!\n"; local $/; my $target = <$l>; close $l;
        unlink($path) and symlink($target, $path) or die "$path: $!\n";
      } elsif (S_ISREG($mode) || S_ISDIR($mode)) {
        chmod($mode & 07777, $path) or die "$path: $!\n";
      }
    }' "$1" "$2"
}

while [ $# -gt 0 ]; do
  id=$1 url=$2 sha=$3 type=$4 dest=$5
  shift 5
  target=$data/$dest
  fresh=$target.streaming
  sum=$temp/$id.sha256
  fifo=$temp/$id.fifo
  mkdir -p "$(dirname "$target")"
  rm -rf "$fresh"
  mkfifo "$fifo"
  sha256sum <"$fifo" >"$sum" &
  digest_pid=$!
  t0=$(now)
  if [ "$type" = archive ]; then
    mkdir "$fresh"
    case "$url" in
      *.zip)
        kept=$temp/$id.zip
        curl -sf "$base/$url" | tee "$fifo" "$kept" | bsdtar -xf - -C "$fresh"
        ;;
      *)
        kept=""
        curl -sf "$base/$url" | tee "$fifo" | bsdtar -xf - -C "$fresh"
        ;;
    esac
  else
    kept=""
    curl -sf "$base/$url" | tee "$fifo" >"$fresh"
  fi
  wait "$digest_pid"
  rm -f "$fifo"
  t1=$(now)
  read -r got _ <"$sum"
  rm -f "$sum"
  if [ "$got" != "$sha" ]; then
    echo "$id: SHA-256 mismatch (expected $sha, got $got)" >&2
    rm -rf "$fresh" "$kept"
    exit 1
  fi
  t2=$(now)
  if [ -n "$kept" ]; then
    apply_zip_modes "$kept" "$fresh"
    rm -f "$kept"
  fi
  rm -rf "$target"
  mv "$fresh" "$target"
  t3=$(now)
  if [ -n "${ZEL_PEER_STEPS:-}" ]; then
    echo "$id stream $(echo "$t1 - $t0" | bc) verify $(echo "$t2 - $t1" | bc) finish $(echo "$t3 - $t2" | bc)" >>"$ZEL_PEER_STEPS"
  fi
done
exec "$app"
