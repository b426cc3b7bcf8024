#!/usr/bin/env bash
# The export from the viewer window against the command-line export with the
# same choices, whole processes, in the same run: 16-bit TIFF of the original
# data and stretched 16-bit PNG of a 9576 x 6388 16-bit FITS frame. Prints
# each run's times, the window's longest main-thread gap, and the medians'
# ratio (window / command line).
#
# usage: scripts/bench_export_window.sh BUILD_DIR [FRAME]
#   BUILD_DIR  a build with -DSORVEL_BUILD_BENCH=ON (sorvel, sorvel-export-window-bench)
#   FRAME      default: the frame of scripts/bench_open.sh, made when missing
# Environment: RUNS (default 3). A benchmark: nothing fails on slow figures.
set -euo pipefail
[[ $# -ge 1 ]] || { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
RUNS=${RUNS:-3}
WORK=${TMPDIR:-/tmp}/sorvel-bench-export-window
mkdir -p "$WORK"
FRAME=${2:-$WORK/star_9576x6388.fits}
if [[ ! -f $FRAME ]]; then
    "$BUILD/bench/sorvel-bench-frames" --reuse "$WORK" >/dev/null
fi
cat "$FRAME" >/dev/null
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
for mode in tiff16 png16-stretched; do
    case $mode in
        tiff16) ext=tif; cli=(--format tiff --depth 16) ;;
        png16-stretched) ext=png; cli=(--format png --depth 16 --appearance --stretch) ;;
    esac
    : >"$WORK/cli.txt"; : >"$WORK/window.txt"; gaps=""; exports=""
    for ((i = 0; i < RUNS; i++)); do
        start=$(date +%s.%N)
        "$BUILD/cli/sorvel" export "${cli[@]}" "$FRAME" "$WORK/cli.$ext"
        end=$(date +%s.%N)
        awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f\n", b-a}' >>"$WORK/cli.txt"
        start=$(date +%s.%N)
        out=$(QT_QPA_PLATFORM=offscreen "$BUILD/bench/sorvel-export-window-bench" "$FRAME" "$WORK/window.$ext" "$mode" 2>/dev/null)
        end=$(date +%s.%N)
        awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f\n", b-a}' >>"$WORK/window.txt"
        gaps="$gaps $(printf '%s\n' "$out" | awk -F'\t' '$1=="longest_main_thread_gap_ms"{print $2}')"
        exports="$exports $(printf '%s\n' "$out" | awk -F'\t' '$1=="window_export_s"{print $2}')"
        rm -f "$WORK/cli.$ext" "$WORK/window.$ext"
    done
    c=$(median <"$WORK/cli.txt"); w=$(median <"$WORK/window.txt")
    printf '%s\tcli_process_s %s\twindow_process_s %s\tratio %.3f\twindow_export_only_s%s\tlongest_gaps_ms%s\n' \
        "$mode" "$c" "$w" "$(awk -v a="$w" -v b="$c" 'BEGIN{print a/b}')" "$exports" "$gaps"
done
