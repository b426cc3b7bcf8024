#!/bin/sh
# The command-line tool leaves no scratch folder behind when its output pipe
# closes early or when it is stopped by a signal.
# usage: leaves_nothing_test.sh SORVEL SAMPLE_NIGHT_TOOL
set -eu
sorvel=$1
night_tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/night"
"$night_tool" "$work/night" >/dev/null
export TMPDIR="$work/tmp"

# A reader that stops after one line.
"$sorvel" info "$work"/night/* | head -n 1 >/dev/null
# Stopped while measuring with a throwaway store.
"$sorvel" analyze --no-store "$work/night" >/dev/null 2>&1 &
pid=$!
sleep 0.3
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

left=$(find "$work/tmp" -mindepth 1 | head -n 5)
if [ -n "$left" ]; then
    echo "left behind:" >&2
    echo "$left" >&2
    exit 1
fi
