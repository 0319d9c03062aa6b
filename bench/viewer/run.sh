#!/bin/sh
# Runs the viewer benchmark under Xvfb: ./bench/viewer/run.sh [BUILD_DIR] [viewer_bench args]
set -e
BUILD=${1:-build/default}
[ $# -gt 0 ] && shift
if ! command -v ffplay >/dev/null 2>&1; then
  echo "installing ffmpeg for the ffplay comparison" >&2
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y --no-install-recommends ffmpeg >/dev/null
fi
BENCH=$(find "$BUILD" -name viewer_bench -type f -perm -u+x | head -n 1)
[ -n "$BENCH" ] || { echo "viewer_bench not built in $BUILD" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 4000x2400x24" env QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=dummy "$BENCH" "$@"
