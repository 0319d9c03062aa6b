#!/usr/bin/env bash
# run.sh on a machine without a display: the terminal shows the main jobs with
# their output, the screenshots are taken, and it ends by itself.
#   DemoTest.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
shots=$(mktemp -d "${TMPDIR:-/tmp}/qzn-demo-test-XXXXXX")
trap 'rm -rf "$shots"' EXIT
out=$(timeout 180 env -u DISPLAY -u WAYLAND_DISPLAY "$src/scripts/demo" "$build" "$shots" 2>&1)
status=$?
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "missing: $1"; fail=1; fi
}
[ "$status" -eq 0 ] || { echo "scripts/demo exited $status"; fail=1; }
expect "0 0x001000ea app sim-hidraw0"
expect "input: HDMI (0)"
expect "verify: 70001 bytes match from flash address 0x00040100"
expect "Waiting for device to reenumerate..."
expect "info: Please restart your device now."
expect "Screenshots are in $shots"
for png in configurator.png configurator-service-view.png viewer.png; do
  if [ ! -s "$shots/$png" ] || [ "$(head -c 4 "$shots/$png" | od -An -c | tr -d ' ')" != "211PNG" ]; then
    echo "no screenshot $png"; fail=1
  fi
done
[ "$fail" -eq 0 ] || printf '%s\n' "$out"
exit "$fail"
