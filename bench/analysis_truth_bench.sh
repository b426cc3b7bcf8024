#!/usr/bin/env bash
# Star analysis on frames of known truth, beside Debian's python3-sep
# (background, extract, flux radius) on the same files in the same run:
# Gaussian and Moffat stars on a flat sky, a gradient of 10 noise sigmas, a
# bright nebula and a low-noise stack's sky (12 MP float), and Moffat frames
# of 61 MP (16-bit), plus the 61 MP camera frame of bench/frames.cpp.
# Prints per frame and tool: best wall time and time per pixel, stars found
# (share of those drawn), rejected candidates, median FWHM and HFD against
# the truth; then each uneven sky's time per pixel over the flat frame's.
#
# usage: bench/analysis_truth_bench.sh BUILD_DIR [WORKDIR]
#   BUILD_DIR  a Release build configured with -DSORVEL_BUILD_BENCH=ON; needs
#              cli/sorvel, bench/sorvel-bench-analysis-frames and
#              bench/sorvel-bench-frames
#   WORKDIR    frames and results (default ${TMPDIR:-/tmp}/sorvel-bench)
# Environment: RUNS (timed runs after one warm-up, default 3, best taken);
#   BEFORE (another sorvel binary, e.g. of an earlier commit, measured too);
#   SEP_THRESH (sep's detection threshold in background sigmas, default 5).
#
# sep's stars are its clean detections within 2 pixels of a drawn star; its
# FWHM is 2.35482 sqrt((a^2 + b^2) / 2) of the isophotal moments and its HFD
# twice the half-flux radius. A benchmark, not a test: nothing fails here.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
WORK=${2:-${TMPDIR:-/tmp}/sorvel-bench}
RUNS=${RUNS:-3}
SEP_THRESH=${SEP_THRESH:-5}
BEFORE=${BEFORE:-}

SORVEL=$BUILD/cli/sorvel
TRUTH_BIN=$BUILD/bench/sorvel-bench-analysis-frames
FRAMES_BIN=$BUILD/bench/sorvel-bench-frames
PYTHON=/usr/bin/python3  # the Debian interpreter that python3-sep installs into

for tool in "$SORVEL" "$TRUTH_BIN" "$FRAMES_BIN" "$PYTHON" ${BEFORE:+"$BEFORE"}; do
    [[ -x $tool ]] || { echo "analysis_truth_bench: missing $tool" >&2; exit 1; }
done
if ! "$PYTHON" -c 'import numpy, sep, astropy.io.fits' 2>/dev/null; then
    echo "analysis_truth_bench: $PYTHON cannot import sep and astropy (run scripts/setup.sh)" >&2
    exit 1
fi

mkdir -p "$WORK/scratch"
OUT=$WORK/truth-out.txt
trap 'rm -f "$OUT"' EXIT
export TMPDIR=$WORK/scratch  # sorvel's decoder scratch and throwaway store

echo "== frames in $WORK/truth and $WORK/frames"
"$TRUTH_BIN" "$WORK/truth" >"$WORK/truth.txt"
"$FRAMES_BIN" --reuse "$WORK/frames" >/dev/null
# The camera frame: Gaussian FWHM 3.2, a 90-count gradient (6 sigmas); its
# stars overlap, so "drawn" is not known and found is left out.
camera=$WORK/frames/star_9576x6388.fits
{
    cat "$WORK/truth.txt"
    echo "$camera 3.2 3.2 0 -"
} >"$WORK/frames.txt"

SEP_SCRIPT='import sys, numpy, sep
from astropy.io import fits
with fits.open(sys.argv[1]) as hdus:
    data = next(h for h in hdus if h.data is not None).data.astype(numpy.float32)
background = sep.Background(data)
data -= background.back()
sep.set_extract_pixstack(10_000_000)
objects = sep.extract(data, float(sys.argv[2]), err=background.globalrms)
clean = objects[objects["flag"] == 0]
radius, flags = sep.flux_radius(data, clean["x"], clean["y"], 6.0 * clean["a"], 0.5, subpix=5)
hfd = 2.0 * numpy.median(radius[flags == 0])
fwhm = 2.35482 * numpy.median(numpy.sqrt((clean["a"] ** 2 + clean["b"] ** 2) / 2))
matched = -1
if len(sys.argv) > 3 and sys.argv[3] != "-":
    truth = numpy.loadtxt(sys.argv[3], ndmin=2)
    cells = {}
    for i, (x, y) in enumerate(truth):
        cells.setdefault((int(x // 8), int(y // 8)), []).append(i)
    hit = set()
    for x, y in zip(clean["x"], clean["y"]):
        for cx in (int(x // 8) - 1, int(x // 8), int(x // 8) + 1):
            for cy in (int(y // 8) - 1, int(y // 8), int(y // 8) + 1):
                for i in cells.get((cx, cy), ()):
                    if (truth[i][0] - x) ** 2 + (truth[i][1] - y) ** 2 <= 4:
                        hit.add(i)
    matched = len(hit)
print(len(objects), len(clean), matched, fwhm, hfd)'

# best_wall COMMAND...: the output of a warm-up run stays in $OUT; prints
# the best wall time (seconds) of RUNS more runs.
best_wall() {
    "$@" >"$OUT" 2>"$WORK/truth-stderr.txt" || { echo fail; return; }
    cp "$OUT" "$OUT.keep"
    local best="" t0 t1 w r
    for ((r = 0; r < RUNS; r++)); do
        t0=$EPOCHREALTIME
        "$@" >/dev/null 2>&1
        t1=$EPOCHREALTIME
        w=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
        if [[ -z $best ]] || awk -v a="$w" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$w; fi
    done
    mv "$OUT.keep" "$OUT"
    echo "$best"
}

pixels_of() {  # WIDTHxHEIGHT from the FITS header
    "$PYTHON" -c 'import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    d = next(x for x in h if x.data is not None).header
    print(d["NAXIS1"] * d["NAXIS2"])' "$1"
}

row() {  # tool frame wall pixels stars drawn rejected fwhm truth_fwhm hfd truth_hfd
    awk -v tool="$1" -v frame="$2" -v w="$3" -v px="$4" -v s="$5" -v n="$6" -v rej="$7" \
        -v f="$8" -v tf="$9" -v h="${10}" -v th="${11}" 'BEGIN {
        found = n > 0 ? sprintf("%5.1f %%", 100 * s / n) : "    -  "
        printf "   %-10s %-30s %7.3f %7.2f %6d %s %8s %7.3f (%+5.1f %%) %7.3f (%+5.1f %%)\n",
            tool, frame, w, 1e9 * w / px, s, found, rej, f, 100 * (f / tf - 1), h, 100 * (h / th - 1)
    }'
}

printf '   %-10s %-30s %7s %7s %6s %7s %8s %18s %18s\n' tool frame "wall s" "ns/px" stars found rejected \
    "FWHM (error)" "HFD (error)"
declare -A NS_PER_PX
while read -r frame truth_fwhm truth_hfd drawn positions; do
    name=$(basename "$frame" .fits)
    cat "$frame" >/dev/null  # into the page cache
    px=$(pixels_of "$frame")
    for tool in sorvel ${BEFORE:+before}; do
        bin=$SORVEL
        [[ $tool == before ]] && bin=$BEFORE
        wall=$(best_wall "$bin" analyze --no-store --json "$frame")
        [[ $wall == fail ]] && { echo "   $tool $name FAILED" >&2; continue; }
        read -r stars rejected fwhm hfd < <("$PYTHON" -c 'import json, sys
r = json.loads(sys.stdin.readline())["result"]
print(r["stars"], r["rejected"], r["fwhm"] or 0, r["hfd"] or 0)' <"$OUT")
        row "$tool" "$name" "$wall" "$px" "$stars" "$drawn" "$rejected" "$fwhm" "$truth_fwhm" "$hfd" "$truth_hfd"
        NS_PER_PX[$tool/$name]=$(awk -v w="$wall" -v p="$px" 'BEGIN { print 1e9 * w / p }')
    done
    wall=$(best_wall "$PYTHON" -c "$SEP_SCRIPT" "$frame" "$SEP_THRESH")
    [[ $wall == fail ]] && { echo "   sep $name FAILED: $(head -c 300 "$WORK/truth-stderr.txt")" >&2; continue; }
    # The matching to the drawn stars is left out of the timed runs.
    read -r objects clean matched fwhm hfd < <("$PYTHON" -c "$SEP_SCRIPT" "$frame" "$SEP_THRESH" "$positions")
    found=$matched
    ((found < 0)) && found=$clean
    row sep "$name" "$wall" "$px" "$found" "$drawn" "$((objects - matched))" "$fwhm" "$truth_fwhm" "$hfd" "$truth_hfd"
    NS_PER_PX[sep/$name]=$(awk -v w="$wall" -v p="$px" 'BEGIN { print 1e9 * w / p }')
done <"$WORK/frames.txt"

echo "== time per pixel over the flat frame's (target: within 1.3x)"
for tool in sorvel ${BEFORE:+before} sep; do
    flat=${NS_PER_PX[$tool/flat_gauss_12mp]:-}
    [[ -z $flat ]] && continue
    for name in gradient_12mp nebula_12mp stack_12mp; do
        t=${NS_PER_PX[$tool/$name]:-}
        [[ -n $t ]] && awk -v tool="$tool" -v n="$name" -v a="$t" -v b="$flat" \
            'BEGIN { printf "   %-10s %-16s %.2fx\n", tool, n, a / b }'
    done
done
echo "(sep rejected: its detections not within 2 px of a drawn star)"
