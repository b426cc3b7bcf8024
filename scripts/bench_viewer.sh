#!/usr/bin/env bash
# Times the viewer window on 200 generated 24-megapixel FITS frames with
# Mesa's software OpenGL under Xvfb: catalog, launch to first picture,
# arrow-key browsing to the cached preview and to the sharp image, and the
# peak resident set after browsing all frames.
#
# usage: scripts/bench_viewer.sh [BUILD_DIR] [FOLDER]
#   BUILD_DIR  default build/bench (configured with the bench preset)
#   FOLDER     the frames (about 9.6 GB, kept and reused between runs;
#              default ${TMPDIR:-/tmp}/sorvel-bench/frames/viewer-night)
# A benchmark, not a test: nothing here fails on slow figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$root/build/bench}
if [[ ! -d $BUILD ]]; then
    cmake --preset bench -S "$root" >/dev/null
fi
cmake --build "$BUILD" --target sorvel-viewer-bench
# The bench program is one folder below the build root, where the shader is found.
exec xvfb-run -a -s '-screen 0 1600x1200x24' env QT_QPA_PLATFORM=xcb \
    "$BUILD/bench/sorvel-viewer-bench" ${2:+"$2"}
