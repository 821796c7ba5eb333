#!/usr/bin/env bash
# Runs the shell examples of README.md and docs/*.md as they are written, against
# this build's binaries, so that no document shows a command, an option or a
# message that the tools no longer have.
#
#   doc_blocks_test.sh SOURCE_DIR BUILD_DIR
#
# Which blocks run: fenced ```sh blocks only. Indented blocks are illustrations
# (placeholders, log lines, output) and are never run. A ```sh block is skipped,
# and named as skipped, when it needs
#   a key:      it names --signing-key, --public-key, keygen, release-key or
#               ZEL_UPDATE_PUBLIC_KEYS;
#   a server:   it names http:// or https://, ZEL_UPDATE_URL, or scripts/demo.sh;
#   a build or the machine's set-up: cmake, scripts/test.sh, apt-get, sudo, brew;
#   a placeholder: "...".
# Write an example that needs none of these as a ```sh block, and it is tested.
#
# How a block runs: the blocks of one document run in order in one temporary
# folder that holds build/ (this build's zel-publish and zel_launcher) and a
# small release: jre.tar.gz (bin/java), backend.jar (the four bytes "jar\n"),
# app.zip (the application bundle's executable at its top level), ui.zip
# (index.html) and client-1.0.zip (the same bundle packed inside its folder
# "Client 1.0"). A block whose lines start with "$ " is a transcript: each
# command (continued by a trailing "\") is followed by its exact output, standard
# output and error together, and must fail when that output shows "error:" and
# succeed otherwise. A block without "$ " lines is a script, run with bash -e.
set -euo pipefail

source_dir=${1:?usage: doc_blocks_test.sh SOURCE_DIR BUILD_DIR}
build_dir=${2:?usage: doc_blocks_test.sh SOURCE_DIR BUILD_DIR}
source_dir=$(cd "$source_dir" && pwd)
build_dir=$(cd "$build_dir" && pwd)
for tool in zel-publish zel_launcher; do
  [ -x "$build_dir/$tool" ] || { echo "missing $build_dir/$tool: build it first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

release() {  # DIR: the small release the examples name
  local dir=$1 stage=$work/stage
  rm -rf "$stage"
  local bundle="KESTRALVINE ZEL Client.app/Contents/MacOS"
  mkdir -p "$stage/jre/bin" "$stage/app/$bundle" "$stage/folder/Client 1.0/$bundle" "$stage/ui"
  printf '#!/bin/sh\n' >"$stage/jre/bin/java"
  printf '#!/bin/sh\n' >"$stage/app/$bundle/KESTRALVINE ZEL Client"
  printf '#!/bin/sh\n' >"$stage/folder/Client 1.0/$bundle/KESTRALVINE ZEL Client"
  chmod 755 "$stage/jre/bin/java" "$stage/app/$bundle/KESTRALVINE ZEL Client" \
    "$stage/folder/Client 1.0/$bundle/KESTRALVINE ZEL Client"
  printf '<!doctype html>\n' >"$stage/ui/index.html"
  tar -C "$stage/jre" -czf "$dir/jre.tar.gz" .
  printf 'jar\n' >"$dir/backend.jar"
  (cd "$stage/app" && zip -qr "$dir/app.zip" .)
  (cd "$stage/folder" && zip -qr "$dir/client-1.0.zip" .)
  (cd "$stage/ui" && zip -qr "$dir/ui.zip" .)
  ln -s "$build_dir" "$dir/build"
}

# The reason a block is not run, or nothing when it runs.
skip_reason() {  # BLOCK-FILE
  if grep -Eq -- '--signing-key|--public-key|keygen|release-key|ZEL_UPDATE_PUBLIC_KEYS' "$1"; then
    echo "needs a key"
  elif grep -Eq -- 'https?://|ZEL_UPDATE_URL|scripts/demo\.sh' "$1"; then
    echo "needs a server"
  elif grep -Eq -- '(^|[^[:alnum:]_-])(cmake|apt-get|sudo|brew)([^[:alnum:]_-]|$)|scripts/test\.sh' "$1"; then
    echo "builds or sets up the machine"
  elif grep -qF -- '...' "$1"; then
    echo "has a placeholder"
  fi
}

failures=0 commands=0
fail() {  # WHERE WHAT
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

run_transcript() {  # WHERE BLOCK-FILE DIR
  local where=$1 dir=$3 cmd="" expected="" line
  local -a cmds=() outputs=()
  while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "$cmd" ] && [[ "$cmd" == *\\ ]]; then
      cmd+=$'\n'"$line"
    elif [[ "$line" == '$ '* ]]; then
      [ -z "$cmd" ] || { cmds+=("$cmd"); outputs+=("$expected"); }
      cmd=${line#'$ '} expected=""
    elif [ -n "$cmd" ]; then
      expected+="$line"$'\n'
    else
      fail "$where" "output before the first command: $line"
      return
    fi
  done <"$2"
  [ -z "$cmd" ] || { cmds+=("$cmd"); outputs+=("$expected"); }
  local i actual status
  for i in "${!cmds[@]}"; do
    commands=$((commands + 1))
    status=0
    actual=$(cd "$dir" && bash -c "${cmds[$i]}" 2>&1) || status=$?
    [ -z "$actual" ] || actual+=$'\n'
    if [ "$actual" != "${outputs[$i]}" ]; then
      fail "$where" "\$ ${cmds[$i]}"
      diff <(printf '%s' "${outputs[$i]}") <(printf '%s' "$actual") | sed 's/^/    /' || true
    elif grep -q "error:" <<<"${outputs[$i]}" && [ "$status" -eq 0 ]; then
      fail "$where" "\$ ${cmds[$i]}: shows an error but exits with 0"
    elif ! grep -q "error:" <<<"${outputs[$i]}" && [ "$status" -ne 0 ]; then
      fail "$where" "\$ ${cmds[$i]}: exits with $status"
    fi
  done
}

shopt -s nullglob
documents=("$source_dir/README.md" "$source_dir"/docs/*.md)
for doc in "${documents[@]}"; do
  name=${doc#"$source_dir"/}
  dir=$work/$(basename "$doc" .md)
  mkdir -p "$dir"
  release "$dir"
  # Each ```sh block into a file of its own, named by its first line's number.
  rm -rf "$work/blocks"
  mkdir "$work/blocks"
  awk -v out="$work/blocks" '
    /^```sh[[:space:]]*$/ { file = sprintf("%s/%06d", out, NR + 1); printf "" > file; next }
    /^```/ && file { close(file); file = ""; next }
    file { print >> file }
  ' "$doc"
  for block in "$work/blocks"/*; do
    [ -e "$block" ] || continue
    where="$name:$((10#$(basename "$block")))"
    reason=$(skip_reason "$block")
    if [ -n "$reason" ]; then
      echo "skip $where: $reason"
    elif grep -q '^\$ ' "$block"; then
      echo "run  $where"
      run_transcript "$where" "$block" "$dir"
    else
      echo "run  $where"
      commands=$((commands + 1))
      if ! out=$(cd "$dir" && bash -e "$block" 2>&1); then
        fail "$where" "the script failed:"
        sed 's/^/    /' <<<"$out"
      fi
    fi
  done
done

# A rule that skipped every block would pass without testing anything.
if [ "$commands" -eq 0 ]; then
  echo "FAIL: no block of the documents was run"
  exit 1
fi
echo "$commands command(s) run, $failures failure(s)"
[ "$failures" -eq 0 ]
