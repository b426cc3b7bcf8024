#!/usr/bin/env bash
# Times `sorvel export` of a camera-sized 16-bit FITS star field (9576 x 6388)
# to 16-bit LZW TIFF, 16-bit PNG and FITS, as whole processes, beside
# ImageMagick's convert writing the same formats from the same file, page
# cache warm. Prints seconds, the sorvel/convert ratio and peak RSS.
#
# usage: scripts/bench_export.sh BUILD_DIR [WORKDIR]
#   BUILD_DIR  a Release or RelWithDebInfo build configured with
#              -DSORVEL_BUILD_BENCH=ON; needs cli/sorvel and
#              bench/sorvel-bench-frames
#   WORKDIR    frames, outputs and results (default
#              ${TMPDIR:-/tmp}/sorvel-bench-export); frames are kept and
#              reused between runs
# Environment: RUNS (timed runs per command, default 3, best taken),
#   FRAMES (folder of the benchmark frames, default WORKDIR/frames; the
#   folder of scripts/bench_open.sh serves as well).
#
# A benchmark, not a test: nothing here fails on slow figures.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
WORK=${2:-${TMPDIR:-/tmp}/sorvel-bench-export}
RUNS=${RUNS:-3}
FRAMES=${FRAMES:-$WORK/frames}

SORVEL=$BUILD/cli/sorvel
FRAMES_BIN=$BUILD/bench/sorvel-bench-frames
GNU_TIME=/usr/bin/time

missing=()
for tool in "$SORVEL" "$FRAMES_BIN" "$GNU_TIME"; do
    [[ -x $tool ]] || missing+=("$tool")
done
command -v convert >/dev/null || missing+=(convert)
if ((${#missing[@]})); then
    echo "bench_export: missing ${missing[*]} (build the targets sorvel, sorvel-bench-frames; run scripts/setup.sh)" >&2
    exit 1
fi

mkdir -p "$WORK" "$FRAMES"
OUT=$WORK/out
SCRATCH=$WORK/scratch
RESULTS=$WORK/results.tsv
TIME_OUT=$WORK/time.out
mkdir -p "$OUT" "$SCRATCH"
trap 'rm -rf "$OUT" "$TIME_OUT" "$WORK/stderr.txt"' EXIT
# The export's scratch raster, and ImageMagick's pixel cache when it spills
# to disk, land in the work folder rather than in /tmp.
export TMPDIR=$SCRATCH
export MAGICK_TMPDIR=$SCRATCH

FRAME=$FRAMES/star_9576x6388.fits
if [[ ! -f $FRAME ]]; then
    echo "== writing the benchmark frames into $FRAMES"
    "$FRAMES_BIN" --reuse "$FRAMES" >/dev/null
fi
cat "$FRAME" >/dev/null  # into the page cache

# One measurement: wall seconds from bash's microsecond clock around the
# process, peak RSS in KiB from GNU time. Prints "seconds kib", or "fail".
measure() {
    local t0 t1 kib
    t0=$EPOCHREALTIME
    if ! "$GNU_TIME" -f '%e %M' -o "$TIME_OUT" "$@" >/dev/null 2>"$WORK/stderr.txt"; then
        echo fail
        return
    fi
    t1=$EPOCHREALTIME
    kib=$(tail -n 1 "$TIME_OUT" | awk '{print $2}')
    awk -v a="$t0" -v b="$t1" -v k="$kib" 'BEGIN { printf "%.6f %d\n", b - a, k }'
}

# bench FORMAT TOOL OUTPUT COMMAND...: one warm-up, then RUNS timed runs,
# each after removing the previous output; records the best time, the
# largest peak RSS and the output's size. OUTPUT "-" means the command
# writes no file (never name a system file here: it is removed).
bench() {
    local format=$1 tool=$2 output=$3
    shift 3
    local best="" rss=0 r s k
    [[ $output == - ]] || rm -f "$output"
    if [[ $(measure "$@") == fail ]]; then
        printf '   %-6s %-10s FAILED: %s\n' "$format" "$tool" "$(head -c 300 "$WORK/stderr.txt" | tr '\n' ' ')" >&2
        printf '%s\t%s\tfail\tfail\t0\n' "$format" "$tool" >>"$RESULTS"
        return
    fi
    for ((r = 0; r < RUNS; r++)); do
        [[ $output == - ]] || rm -f "$output"
        sync  # the previous run's dirty pages are not this run's work
        read -r s k < <(measure "$@")
        if [[ $s == fail ]]; then
            printf '   %-6s %-10s FAILED on a timed run\n' "$format" "$tool" >&2
            printf '%s\t%s\tfail\tfail\t0\n' "$format" "$tool" >>"$RESULTS"
            return
        fi
        if [[ -z $best ]] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
        if ((k > rss)); then rss=$k; fi
    done
    local bytes=0
    [[ $output == - ]] || bytes=$(stat -c %s "$output")
    printf '   %-6s %-10s %8.3f s %8d KiB %12d bytes\n' "$format" "$tool" "$best" "$rss" "$bytes" >&2
    printf '%s\t%s\t%s\t%s\t%s\n' "$format" "$tool" "$best" "$rss" "$bytes" >>"$RESULTS"
    [[ $output == - ]] || rm -f "$output"
}

printf 'format\ttool\tseconds\tpeak_kib\tbytes\n' >"$RESULTS"
echo "== $FRAME ($(stat -c %s "$FRAME") bytes)"
echo "== timing ($RUNS runs after one warm-up; best time, largest RSS)"
# The process's own footprint: opening and describing the same frame.
bench info sorvel - "$SORVEL" info "$FRAME"

bench tiff sorvel "$OUT/s.tif" "$SORVEL" export --depth 16 "$FRAME" "$OUT/s.tif"
bench tiff convert "$OUT/c.tif" convert "$FRAME" -depth 16 -compress LZW "$OUT/c.tif"
bench png sorvel "$OUT/s.png" "$SORVEL" export --depth 16 "$FRAME" "$OUT/s.png"
bench png convert "$OUT/c.png" convert "$FRAME" -depth 16 "$OUT/c.png"
bench fits sorvel "$OUT/s.fits" "$SORVEL" export "$FRAME" "$OUT/s.fits"
bench fits convert "$OUT/c.fits" convert "$FRAME" "$OUT/c.fits"

python3 - "$RESULTS" <<'EOF'
import csv, sys

rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
by = {(r["format"], r["tool"]): r for r in rows}
width, height = 9576, 6388
MiB = 1024 * 1024
chunk = 1024 * 256 * 16  # one chunk of export samples

def figure(fmt, tool):
    r = by.get((fmt, tool))
    if not r or r["seconds"] == "fail":
        return None, None, None
    return float(r["seconds"]), int(r["peak_kib"]) / 1024, int(r["bytes"])

print()
print(f"{'format':<6} {'tool':<8} {'wall s':>8} {'peak RSS MiB':>13} {'output MB':>10}")
for r in rows:
    s, rss, size = figure(r["format"], r["tool"])
    if s is None:
        print(f"{r['format']:<6} {r['tool']:<8} {'FAILED':>8}")
        continue
    print(f"{r['format']:<6} {r['tool']:<8} {s:8.3f} {rss:13.1f} {size / 1e6:10.1f}")

print()
print("Ratios (sorvel wall time / convert wall time; below 1 means sorvel is faster)")
for fmt in ("tiff", "png", "fits"):
    a, _, _ = figure(fmt, "sorvel")
    b, _, _ = figure(fmt, "convert")
    if a and b:
        print(f"  {fmt:<5} {a / b:6.2f}   ({a:.3f} s vs {b:.3f} s)")
    else:
        print(f"  {fmt:<5}    n/a")

print()
_, base, _ = figure("info", "sorvel")
if base is not None:
    decoded = width * height * 4  # the core's float samples, read in full by the export
    print(f"Peak RSS of sorvel export beside the process that only opens the frame (sorvel info,")
    print(f"{base:.1f} MiB). Decoded samples ({decoded / MiB:.0f} MiB) and the scratch raster are mapped")
    print("files whose pages leave the resident set behind each band, strip or row, so what")
    print("remains is about one chunk of samples and the writers' buffers:")
    for fmt, raster in (("tiff", width * height * 8), ("png", width * height * 8), ("fits", width * height * 16)):
        _, rss, _ = figure(fmt, "sorvel")
        if rss is None:
            continue
        print(f"  {fmt:<5} {rss - base:7.1f} MiB more   (scratch raster {raster / MiB:.0f} MiB, chunk {chunk / MiB:.0f} MiB)")
EOF
echo
echo "raw results: $RESULTS"
