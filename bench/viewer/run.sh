#!/bin/sh
# Runs the viewer benchmark under Xvfb: ./bench/viewer/run.sh [BUILD_DIR] [viewer_bench args]
set -e
case "${1:-}" in
  -h|--help)
    cat <<'USAGE'
Usage: bench/viewer/run.sh [BUILD_DIR] [--seconds N] [--record] [--no-ffplay] [SIGNAL...]
Runs viewer_bench from BUILD_DIR (build/default) under Xvfb on the pattern
device: CPU per frame, the copy floor, their ratio, latency and ffplay's CPU
for each SIGNAL (1920x1080p60 and 3840x2160p30 unless given); --record
records instead and compares with ffmpeg.
USAGE
    exit 0 ;;
esac
# The first argument is the build directory when it names one (or a path).
BUILD=build/default
case "${1:-}" in
  */*) BUILD=$1; shift ;;
  *) if [ -n "${1:-}" ] && [ -d "$1" ]; then BUILD=$1; shift; fi ;;
esac
[ -d "$BUILD" ] || { echo "run.sh: no build directory $BUILD (build viewer_bench first)" >&2; exit 1; }
if ! command -v ffplay >/dev/null 2>&1; then
  echo "installing ffmpeg for the ffplay comparison" >&2
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y --no-install-recommends ffmpeg >/dev/null
fi
BENCH=$(find "$BUILD" -name viewer_bench -type f -perm -u+x | head -n 1)
[ -n "$BENCH" ] || { echo "viewer_bench not built in $BUILD" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 4000x2400x24" env QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=dummy "$BENCH" "$@"
