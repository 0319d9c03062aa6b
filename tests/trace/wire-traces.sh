#!/bin/bash
# The wire as the simulator sees it, for a fixed set of qznctl runs: register
# requests, the firmware and FPGA roads, and faults on each of them. `check`
# compares every run's trace, output and exit status with the recorded ones in
# golden/, so that a change of structure that changes a byte on the wire fails;
# `record` writes them anew (after a deliberate change of what goes on the wire).
#   wire-traces.sh check|record QZNCTL SAMPLES_DIR [GOLDEN_DIR]
set -u
MODE=$1
QZNCTL=$(realpath "$2") SAMPLES=$(realpath "$3")
GOLDEN=$(realpath -m "${4:-$(dirname "$0")/golden}")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "$SAMPLES/Update.img" "$SAMPLES/sample.bit" "$WORK/"
cd "$WORK"
unset QZN_SIM_FAULT QZN_VENDOR_ID_OWN QZN_SIM_USBIP QZN_HISTORY_URL
# The runs' history of writes stays here, not in the user's.
export QZN_HISTORY_DB=$WORK/history.sqlite
export LANG=C

# name | devices | fault | qznctl arguments
SCENARIOS='
list|app+usb,boot||list
status|app||status
firmware-version|app||firmware-version
fpga-version|app||fpga-version
input|app||input SDI
resolution|app||resolution 1280x720p60
i2c-read|app||i2c-read 0x40 0x10 4
i2c-write|app||i2c-write 0x40 0x10 1 2 3
lmh0394-read|app||lmh0394-read 0x02
lmh0394-write|app||lmh0394-write 0x02 0x55
camera-read|app||camera-read 0x3000 2
camera-write|app||camera-write 0x3000 0x12 0x34
hid-read|app||hid-read 13 6
hid-write|app||hid-write 2 5 05 12 01 00
fpga-write-hid|app||fpga-write sample.bit --yes --verify
fpga-write-usb|app+usb||-d 0 fpga-write sample.bit --yes --verify
fpga-read-hid|app||fpga-read out.bit
fpga-read-usb|app+usb||-d 0 fpga-read out.bit
firmware-hid|app||update-firmware --yes
firmware-boot|boot||update-firmware --yes
fault-fpga-hid-enter|app|fail:hid_set_feature:1|fpga-write sample.bit --yes
fault-fpga-hid-page|app|fail:hid_set_output:2:40|fpga-write sample.bit --yes
fault-fpga-hid-corrupt|app|corrupt:hid_get_input:3:3|fpga-write sample.bit --yes --verify
fault-fpga-hid-short|app|short:hid_get_input:3:7|fpga-read out.bit
fault-fpga-hid-unplug|app|unplug:hid:-1:150|fpga-write sample.bit --yes
fault-fpga-usb-out|app+usb|fail:usb_out:-1:20|-d 0 fpga-write sample.bit --yes
fault-fpga-usb-in|app+usb|fail:usb_in:-1:8|-d 0 fpga-read out.bit
fault-fpga-usb-stall|app+usb|stall:usb_in:-1:2|-d 0 fpga-write sample.bit --yes
fault-firmware-hid|app|fail:hid_set_output:-1:30|update-firmware --yes
fault-firmware-hid-corrupt|app|corrupt:hid_get_input:-1:3|update-firmware --yes
fault-firmware-hid-verify|app|corrupt:hid_get_input:3:2|update-firmware --yes
fault-firmware-boot-out|boot|fail:usb_out:-1:5|update-firmware --yes
fault-firmware-boot-verify|boot|corrupt:usb_in:0xc3:1|update-firmware --yes
fault-firmware-boot-unplug|boot|unplug:usb:-1:12|update-firmware --yes
fault-register|app|fail:hid_get_input:-1:1|i2c-read 0x40 0x10 4
fault-status|app|short:hid_get_input:-1:1|status
'

# A trace's shape: long payloads cut to their start and length, so that the
# recorded file stays small and a difference shows where it is; the whole
# trace is compared through its digest.
shape() { sed -E 's/([0-9a-f]{24})[0-9a-f]{40,}/\1...(long)/g' "$1"; }

failures=0
while IFS='|' read -r name devices fault args; do
  [ -n "$name" ] || continue
  rm -f flash flash.state trace out.bit
  # shellcheck disable=SC2086
  env QZN_SIMULATE="$devices" QZN_SIM_FLASH="$WORK/flash" QZN_SIM_TRACE="$WORK/trace" \
    ${fault:+QZN_SIM_FAULT=$fault} timeout 120 "$QZNCTL" $args > output 2>&1 < /dev/null
  status=$?
  # A device that restarts after the last exchange may or may not be back
  # before the program ends: bus lines after the last exchange are dropped.
  awk '{ line[NR] = $0; if ($1 != "bus") last = NR } END { for (i = 1; i <= last; i++) print line[i] }' \
    trace > trace.wire
  mv trace.wire trace
  {
    echo "exit $status"
    echo "trace $(sha256sum < trace | cut -c1-64) $(wc -l < trace) lines"
    echo "--- output"
    # The enumeration passes that a device change starts run beside the
    # request, so their count lines move; the read-back file's name is random.
    grep -v 'device(s) detected\.$' output | sed -E 's/qznctl-verify-[A-Za-z0-9]+/qznctl-verify-X/'
    echo "--- trace"
    shape trace
  } > "$name.got"
  if [ "$MODE" = record ]; then
    mkdir -p "$GOLDEN"
    cp "$name.got" "$GOLDEN/$name"
  elif ! diff -u "$GOLDEN/$name" "$name.got" > "$name.diff"; then
    echo "FAIL $name (QZN_SIMULATE=$devices QZN_SIM_FAULT=$fault qznctl $args)"
    head -40 "$name.diff"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done <<< "$SCENARIOS"
[ $failures -eq 0 ] || { echo "$failures run(s) differ from the recorded wire"; exit 1; }
