#!/bin/bash
# The main job. With a display ($DISPLAY or $WAYLAND_DISPLAY) it starts the
# viewer on a night's folder (or the files given). On a headless machine it
# lists the folder with the command-line tool's catalog, describes every
# frame the catalog could read, draws a stretched thumbnail of each and
# exports the first frame as it is displayed; pictures go to $SORVEL_OUT
# (default: out/ in the repository). Without an argument either way
# generates a small sample night first and works on that.
#   scripts/run.sh [FOLDER | FILE]...
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

# Builds run from the repository; the arguments stay relative to the
# caller's folder.
(
    cd "$root"
    ./scripts/setup.sh
    cmake --preset release >/dev/null
    targets="sorvel sorvel-sample-night sorvel-thumbnailer"
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then targets="$targets sorvel-viewer"; fi
    cmake --build --preset release --target $targets
)

if [ $# -eq 0 ]; then
    "$root/build/release/tests/support/sorvel-sample-night" "$root/sample-night"
    set -- "$root/sample-night"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    # A running viewer takes the files into its active window.
    exec "$root/build/release/viewer/sorvel-viewer" "$@"
fi

sorvel=$root/build/release/cli/sorvel

# The folders one level deep, sorted, each file once: name, format, size,
# filter, and why a file cannot be read.
"$sorvel" catalog "$@"
echo

# The readable frames of the same catalog, NUL-separated so that any name
# survives. The Debian interpreter, as scripts/setup.sh installs it.
frames=$(mktemp)
trap 'rm -f "$frames"' EXIT
"$sorvel" catalog --json "$@" 2>/dev/null | /usr/bin/python3 -c '
import json, sys
files = json.load(sys.stdin)["ok"]["files"]
sys.stdout.buffer.write(b"".join(f["path"].encode() + b"\0" for f in files if f["error"] is None))
' >"$frames"
if [ ! -s "$frames" ]; then
    echo "run.sh: the catalog holds no readable frame" >&2
    exit 1
fi
xargs -0 "$sorvel" info <"$frames"

# What the file manager and the viewer would show: a thumbnail of every
# frame (stretched when the data are linear), and the first frame exported
# with its display stretch as a full-size PNG.
out=${SORVEL_OUT:-$root/out}
mkdir -p "$out/thumbnails"
echo
echo "Thumbnails in $out/thumbnails:"
first=
while IFS= read -r -d '' frame; do
    [ -n "$first" ] || first=$frame
    name=$(basename "$frame")
    "$sorvel" thumbnail "$frame" "$out/thumbnails/$name.png" --size 512 && echo "  $name.png"
done <"$frames"
name=$(basename "$first")
echo
echo "Exporting $name as displayed (stretched, 16-bit PNG):"
"$sorvel" export --appearance --stretch --depth 16 "$first" "$out/$name.png"
echo "  $out/$name.png"
