#!/usr/bin/env bash
# Times thumbnails of a 61-megapixel 16-bit FITS star field as whole
# processes: `sorvel-thumbnailer -s 256` and `-s 1024` beside ImageMagick's
# `convert FILE -auto-level -resize 1024x1024 OUT.png` on the same file,
# page cache warm. Prints seconds, ratios and peak RSS against the targets
# (at least 10 x faster than ImageMagick at 1024 px, peak RSS under 200 MB).
#
# usage: scripts/bench_thumbnail.sh BUILD_DIR [WORKDIR]
#   BUILD_DIR  a release build configured with -DSORVEL_BUILD_BENCH=ON; needs
#              thumbnailer/sorvel-thumbnailer and bench/sorvel-bench-frames
#   WORKDIR    frames, scratch and results (default ${TMPDIR:-/tmp}/sorvel-bench);
#              frames are kept and reused between runs (about 0.7 GB)
# Environment: RUNS (timed runs per command, default 3, best taken),
#   CONVERT (ImageMagick's convert, default /usr/bin/convert).
#
# A benchmark, not a test: nothing here fails on slow figures.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
WORK=${2:-${TMPDIR:-/tmp}/sorvel-bench}
RUNS=${RUNS:-3}
CONVERT=${CONVERT:-/usr/bin/convert}

THUMBNAILER=$BUILD/thumbnailer/sorvel-thumbnailer
FRAMES_BIN=$BUILD/bench/sorvel-bench-frames
GNU_TIME=/usr/bin/time

missing=()
for tool in "$THUMBNAILER" "$FRAMES_BIN" "$GNU_TIME" "$CONVERT"; do
    [[ -x $tool ]] || missing+=("$tool")
done
if ((${#missing[@]})); then
    echo "bench_thumbnail: missing ${missing[*]} (build the targets sorvel-thumbnailer, sorvel-bench-frames; run scripts/setup.sh)" >&2
    exit 1
fi

mkdir -p "$WORK"
FRAMES=$WORK/frames
SCRATCH=$WORK/scratch
OUT=$WORK/thumbnail-out
TIME_OUT=$WORK/time.out
mkdir -p "$SCRATCH" "$OUT"
trap 'rm -rf "$OUT" "$TIME_OUT" "$WORK/stderr.txt"' EXIT
# The decoder's scratch raster lands here, not in /tmp.
export TMPDIR=$SCRATCH

echo "== frames in $FRAMES"
"$FRAMES_BIN" --reuse "$FRAMES" >/dev/null
FILE=$FRAMES/star_9576x6388.fits
WIDTH=9576
HEIGHT=6388
cat "$FILE" >/dev/null  # into the page cache

# One run: wall seconds from bash's microsecond clock around the process,
# peak RSS in KiB from GNU time's %M. Prints "seconds kib", or "fail".
measure() {
    local t0 t1 kib
    t0=$EPOCHREALTIME
    if ! "$GNU_TIME" -f '%M' -o "$TIME_OUT" "$@" >/dev/null 2>"$WORK/stderr.txt"; then
        echo fail
        return
    fi
    t1=$EPOCHREALTIME
    kib=$(tail -n 1 "$TIME_OUT")
    awk -v a="$t0" -v b="$t1" -v k="$kib" 'BEGIN { printf "%.6f %d\n", b - a, k }'
}

# bench NAME COMMAND...: RUNS timed runs; sets BEST_<NAME> (seconds) and
# RSS_<NAME> (largest peak KiB), or leaves them empty on failure.
bench() {
    local name=$1
    shift
    local best="" rss=0 r s k
    for ((r = 0; r < RUNS; r++)); do
        read -r s k < <(measure "$@")
        if [[ $s == fail ]]; then
            printf '   %-34s FAILED: %s\n' "$name" "$(head -c 300 "$WORK/stderr.txt" | tr '\n' ' ')" >&2
            printf -v "BEST_$name" '%s' ""
            printf -v "RSS_$name" '%s' ""
            return
        fi
        if [[ -z $best ]] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
        if ((k > rss)); then rss=$k; fi
    done
    printf -v "BEST_$name" '%s' "$best"
    printf -v "RSS_$name" '%s' "$rss"
    printf '   %-34s %8.3f s %9.1f MiB\n' "$name" "$best" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" >&2
}

echo "== timing $(basename "$FILE") (${WIDTH}x${HEIGHT}, 16-bit; $RUNS runs each, best time, largest RSS)"
bench sorvel_256 "$THUMBNAILER" -s 256 "$FILE" "$OUT/sorvel-256.png"
bench sorvel_1024 "$THUMBNAILER" -s 1024 "$FILE" "$OUT/sorvel-1024.png"
bench convert_1024 "$CONVERT" "$FILE" -auto-level -resize 1024x1024 "$OUT/convert-1024.png"

python3 - "$WIDTH" "$HEIGHT" \
    "${BEST_sorvel_256:-}" "${RSS_sorvel_256:-}" \
    "${BEST_sorvel_1024:-}" "${RSS_sorvel_1024:-}" \
    "${BEST_convert_1024:-}" "${RSS_convert_1024:-}" <<'EOF'
import sys

width, height = int(sys.argv[1]), int(sys.argv[2])
vals = sys.argv[3:]
MB, MiB = 1e6, 1024 * 1024
rows = {}
for i, name in enumerate(("sorvel-thumbnailer -s 256", "sorvel-thumbnailer -s 1024",
                          "convert -auto-level -resize 1024")):
    s, k = vals[2 * i], vals[2 * i + 1]
    rows[name] = (float(s), int(k) * 1024) if s else (None, None)

print()
print(f"{'command':<36} {'wall s':>8} {'peak RSS MB':>12} {'peak RSS MiB':>13}")
for name, (s, rss) in rows.items():
    if s is None:
        print(f"{name:<36} {'FAILED':>8}")
    else:
        print(f"{name:<36} {s:8.3f} {rss / MB:12.1f} {rss / MiB:13.1f}")

raster = width * height * 4
print()
print(f"Float raster of the opened image (width x height x 4): {raster / MB:.1f} MB")
im = rows["convert -auto-level -resize 1024"][0]
for size in ("256", "1024"):
    s, rss = rows[f"sorvel-thumbnailer -s {size}"]
    if s is None:
        continue
    line = f"  -s {size:<5}"
    if im:
        ratio = im / s
        line += f" ImageMagick / sorvel = {ratio:5.1f} x"
        if size == "1024":
            line += f" (target >= 10: {'met' if ratio >= 10 else 'MISSED'})"
    # The raster is a mapped scratch file whose pages leave the resident set
    # as statistics and the reduced tile pass over them.
    line += (f"; peak RSS {rss / MB:.1f} MB (target < 200: {'met' if rss < 200 * MB else 'MISSED'};"
             f" {100 * rss / raster:.0f} % of the raster)")
    print(line)
EOF
