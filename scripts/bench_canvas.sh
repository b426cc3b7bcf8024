#!/usr/bin/env bash
# The canvas on software OpenGL: a 1920 x 1080 canvas on a 9576 x 6388
# 16-bit FITS frame under Xvfb (Mesa llvmpipe where there is no GPU). Runs
# `sorvel-canvas --bench`, which prints one "name<TAB>value" line per figure:
#   decode_ms, first_picture_uncached_ms (decode included), sharp_fit_uncached_ms
#   first_picture_cached_preview_ms, sharp_fit_ms, sharp_actual_ms
#   pan_frame_median_ms / _worst_ms (100 %, tiles loaded; request to swapped frame)
#   zoom_first_frame_* / zoom_sharp_* (sqrt 2 steps from fit)
#   *_rss_mib / *_peak_mib: baseline (window, no image), open (sharp at fit),
#   panned (100 %, top-left to bottom-right corner), tile_bytes_mib
#
# usage: scripts/bench_canvas.sh BUILD_DIR [WORKDIR]
#   BUILD_DIR  a build with demo/sorvel-canvas and, to make the frame,
#              bench/sorvel-bench-frames (-DSORVEL_BUILD_BENCH=ON)
#   WORKDIR    frames (default ${TMPDIR:-/tmp}/sorvel-bench); kept between runs
# Environment: RUNS (default 1; every run's figures are printed).
#
# A benchmark, not a test: nothing here fails on slow figures. The machine's
# load shows directly in software-rendered frame times: note `uptime`.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
WORK=${2:-${TMPDIR:-/tmp}/sorvel-bench}
RUNS=${RUNS:-1}
CANVAS=$BUILD/demo/sorvel-canvas
FRAMES_BIN=$BUILD/bench/sorvel-bench-frames
FRAME=$WORK/frames/star_9576x6388.fits

[[ -x $CANVAS ]] || { echo "bench_canvas: build the sorvel-canvas target first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "bench_canvas: xvfb-run missing (run scripts/setup.sh)" >&2; exit 1; }
if [[ ! -f $FRAME ]]; then
    [[ -x $FRAMES_BIN ]] || { echo "bench_canvas: no frame and no sorvel-bench-frames to make it" >&2; exit 1; }
    mkdir -p "$WORK/frames"
    "$FRAMES_BIN" --reuse "$WORK/frames" >/dev/null
fi
# Read once so that the page cache is warm for every run.
cat "$FRAME" >/dev/null

echo "# $(uptime)"
for ((run = 1; run <= RUNS; run++)); do
    echo "# run $run"
    QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 2400x1600x24' \
        "$CANVAS" --bench --size 1920x1080 "$FRAME" 2> >(grep -v XDG_RUNTIME_DIR >&2)
done
