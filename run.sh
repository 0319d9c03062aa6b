#!/usr/bin/env bash
# Sets up, builds, and starts the configurator and the viewer against the
# built-in simulated device, so they can be seen working without hardware.
# Set QZN_SIMULATE yourself to choose other simulated devices (see README).
set -euo pipefail
cd "$(dirname "$0")"

# Only what the programs need: no test packages, no tests to build. A tree
# that test.sh configured keeps its configuration; only the programs are built.
./scripts/setup run
if [ -f build/default/CMakeCache.txt ]; then
  cmake build/default >/dev/null
else
  cmake --preset programs >/dev/null
fi
cmake --build build/default --target qzn_programs -j "$(nproc)"

export QZN_SIMULATE="${QZN_SIMULATE-app}"
BIN=build/default

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Nothing could be seen: show the main jobs in the terminal and take
  # screenshots of the windows instead.
  echo "run.sh: no display found; showing the simulated device in the terminal instead." >&2
  exec scripts/demo "$BIN" "$BIN/screenshots"
fi

pids=()
if [ -x "$BIN/viewer/qt/viewer" ]; then
  "$BIN/viewer/qt/viewer" &
  pids+=($!)
fi
# The configurator takes "Update.img" from the current directory: start it
# where the sample images are.
CONFIGURATOR="$PWD/$BIN/UpdateFW/window/configurator"
(cd "$BIN/samples" 2>/dev/null || true; exec "$CONFIGURATOR") &
pids+=($!)
wait "${pids[@]}"
