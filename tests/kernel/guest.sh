#!/bin/bash
# Runs inside the guest (as root, the host's root file system read-only): brings
# up vhci-hcd, usbhid and udev, serves the simulated device through
# qzn-usbip-device, and runs the end-to-end cases on the real backends.
# Results go to /run/qzn/results: guest.log, summary (one line a case), verdict.
set -u
SRC=$1
BUILD=$2
RES=/run/qzn/results
exec >> "$RES/guest.log" 2>&1
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/tmp
# udevadm would take the guest's root for a chroot and ignore its requests.
export SYSTEMD_IGNORE_CHROOT=1
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
unset QZN_SIMULATE QZN_SIM_TRACE QZN_SIM_FLASH QZN_SIM_FAULT

QZNCTL=$BUILD/UpdateFW/qznctl/qznctl
SERVER=$BUILD/simulator/usbip/qzn-usbip-device
SAMPLES=$BUILD/samples
RULES=$BUILD/packaging/60-qzn-kvt742q.rules
T=/tmp/qzn
mkdir -p "$T"
chmod 777 "$T"
# A user without a seat: the guest's rule grants the group instead of uaccess.
# The runs' history of writes: a file per user under $T, never the system's.
unset QZN_HISTORY_URL
export QZN_HISTORY_DB=$T/history-root.sqlite
AS_USER=(setpriv --reuid=nobody --regid=nogroup --groups=plugdev --inh-caps=-all
  env QZN_SIM_USBIP=1 QZN_HISTORY_DB="$T/history-nobody.sqlite")
failures=0

# Also on the console, which the host sees at once and keeps when the guest
# is killed at its bound.
say() {
  local line
  printf -v line '[%(%T)T] %s' -1 "$*"
  echo "$line"
  echo "$line" > /dev/console 2> /dev/null
  return 0
}
result() {  # PASS|FAIL|INFO name [detail]
  echo "$1 $2${3:+: $3}" >> "$RES/summary"
  say "$1 $2${3:+: $3}"
  [ "$1" = FAIL ] && failures=$((failures + 1))
  return 0
}
finish() {
  if [ $failures -eq 0 ]; then echo pass > "$RES/verdict"; else echo fail > "$RES/verdict"; fi
  cp "$T"/server*.log "$RES/" 2>/dev/null
  sync
  exit 0
}
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
wait_until() {  # seconds command...: true once the command succeeds
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# ---- the kernel side ----
/bin/busybox ip link set lo up  # iproute2 may be missing on the host
if ! modprobe -d /run/qzn/modules -a vhci-hcd usbhid hid-generic; then
  result FAIL setup "cannot load vhci-hcd, usbhid, hid-generic"
  finish
fi
mkdir -p /run/udev/rules.d
# The shipped rules must grant access through uaccess and never world-writable.
rule_lines=$(grep -Ec '^(SUBSYSTEM|KERNEL)==' "$RULES")
if [ "$rule_lines" -ge 2 ] &&
  [ "$(grep -E '^(SUBSYSTEM|KERNEL)==' "$RULES" | grep -c 'TAG+="uaccess"')" = "$rule_lines" ] &&
  grep -q '^KERNEL=="hidraw' "$RULES" && ! grep -q 'MODE="0666"' "$RULES"; then
  result PASS rules-uaccess "the shipped rules carry uaccess"
else
  result FAIL rules-uaccess "$RULES"
fi
install_rules() {
  sed 's/TAG+="uaccess"/GROUP="plugdev", MODE="0660"/' "$RULES" > /run/udev/rules.d/60-qzn-guest.rules
  udevadm control --reload
}
install_rules
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add
udevadm settle --timeout=30
say "kernel $(uname -r), udev up"
udevadm monitor --udev --subsystem-match=usb --subsystem-match=hidraw > "$RES/udev-events.log" &

# ---- the device server ----
SERVER_PID=
device_present() {  # vid:pid
  grep -qsx "${1%:*}" /sys/bus/usb/devices/*/idVendor &&
    for d in /sys/bus/usb/devices/*; do
      [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = "$1" ] && return 0
    done
  return 1
}
hidraw_ready() {
  local n
  for n in /dev/hidraw*; do
    [ -e "$n" ] && [ "$(stat -c %G "$n")" = "${1:-plugdev}" ] && return 0
  done
  return 1
}
start_server() {  # device [server options...]
  local device=$1; shift
  "$SERVER" --device "$device" --attach-vhci --port 3240 --trace "$T/server.trace" \
    --log "$T/server.log" "$@" &
  SERVER_PID=$!
  local identity=04b4:00ea
  [ "$device" = boot ] && identity=04b4:00f3
  if ! wait_until 60 device_present "$identity"; then
    say "the device $identity did not appear"
    return 1
  fi
  udevadm settle --timeout=30
  [ "$device" = boot ] || wait_until 30 hidraw_ready "${GROUP_EXPECTED:-plugdev}"
}
device_gone() {
  ! compgen -G '/dev/hidraw*' > /dev/null && ! grep -qs 04b4 /sys/bus/usb/devices/*/idVendor
}
stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
  SERVER_PID=
  wait_until 30 device_gone
  udevadm settle --timeout=30
}

# ---- comparing with the in-process simulator ----
normalise() {
  sed -E 's#/dev/hidraw[0-9]+#<hid>#g; s#sim-hidraw[0-9]+#<hid>#g;
          s#/dev/bus/usb/[0-9]+/[0-9]+#<usb>#g; s#sim-usb-[0-9]+-[0-9]+#<usb>#g;
          s#qznctl-verify-[A-Za-z0-9]+#qznctl-verify-X#g' "$1"
}
# A get report carries only the report ID and the length over USB: the bytes
# after the ID in the buffer handed to a get never reach the device.
only_sent() {
  grep -v '^bus ' "$1" | awk '$1 == "hid" && $2 ~ /^get_/ {
      rest = substr($3, 3); gsub(/./, "0", rest); $3 = substr($3, 1, 2) rest } { print }'
}
# qzn.only=REGEX on the kernel command line (QZN_GUEST_ONLY) runs only the
# comparisons whose names match.
ONLY=$(sed -n 's/.*qzn\.only=\([^ ]*\).*/\1/p' /proc/cmdline)
# A block of one to three lines repeated at once is kept once (a pass's open
# and status query, or presence check, that the kernel's timing repeated).
collapse_repeats() {
  awk '{ out[++n] = $0
         for (k = 1; k <= 3; k++) {
           if (n < 2 * k) continue
           same = 1
           for (i = 0; i < k; i++) if (out[n - i] != out[n - k - i]) same = 0
           if (same) { n -= k; break }
         } }
       END { for (i = 1; i <= n; i++) print out[i] }' "$1"
}
wanted() { [ -z "$ONLY" ] || [[ $1 =~ $ONLY ]]; }
# Runs qznctl on the kernel (as the user) and under QZN_SIMULATE=$SIM_LIST, and
# compares the exchanges the device saw, the output and the exit status.
compare() {  # name qznctl-arguments...
  local name=$1; shift
  wanted "$name" || return 0
  local before
  before=$(wc -l < "$T/server.trace")
  # The in-process run goes alongside: it shares nothing with the kernel's.
  (
    t1=$EPOCHREALTIME
    cd "${RUN_DIR:-$T}" && QZN_SIMULATE=${SIM_LIST:-app} QZN_SIM_TRACE=$T/sim.trace \
      QZN_SIM_FLASH=${SIM_FLASH:-} timeout 300 "${QZN:-$QZNCTL}" "$@" \
      > "$T/sim.out" 2> "$T/sim.err" < /dev/null
    echo "$? $(calc "$EPOCHREALTIME - $t1")" > "$T/sim.status"
  ) &
  local sim=$!
  local t0=$EPOCHREALTIME
  (cd "${RUN_DIR:-$T}" && timeout 300 "${AS_USER[@]}" "${QZN:-$QZNCTL}" "$@") \
    > "$T/real.out" 2> "$T/real.err" < /dev/null
  local rc_real=$?
  REAL_SECONDS=$(calc "$EPOCHREALTIME - $t0")
  wait "$sim"
  local rc_sim
  read -r rc_sim SIM_SECONDS < "$T/sim.status"
  tail -n +$((before + 1)) "$T/server.trace" > "$T/real.trace.raw"
  only_sent "$T/real.trace.raw" > "$T/real.trace"
  only_sent "$T/sim.trace" > "$T/sim.trace.x"
  local why=
  # Around a re-enumeration the count lines follow the kernel's timing, and a
  # device-change pass may open and query the device once more or once less:
  # with LOOSE_COUNT the count lines are left out and a repeated block is kept once.
  local loose=(cat)
  [ -n "${LOOSE_COUNT:-}" ] && loose=(sed -E '/^[0-9]+ device\(s\) detected\.$/d;
      s/(Bootloader on the device is not running\.)+/\1/g')
  if [ -n "${LOOSE_COUNT:-}" ]; then
    collapse_repeats "$T/sim.trace.x" > "$T/sim.trace.u" && mv "$T/sim.trace.u" "$T/sim.trace.x"
    collapse_repeats "$T/real.trace" > "$T/real.trace.u" && mv "$T/real.trace.u" "$T/real.trace"
  fi
  diff -u <(normalise "$T/sim.out" | "${loose[@]}") <(normalise "$T/real.out" | "${loose[@]}") \
    > "$T/out.diff" || why="output differs"
  diff -u "$T/sim.trace.x" "$T/real.trace" > "$T/trace.diff" || why="traces differ${why:+, $why}"
  [ "$rc_real" = "$rc_sim" ] || why="${why:+$why, }exit $rc_real (simulated: $rc_sim)"
  local lines
  lines=$(wc -l < "$T/real.trace")
  if [ -z "$why" ]; then
    result PASS "$name" "$lines exchanges equal, exit $rc_real"
  else
    result FAIL "$name" "$why"
    head -n 40 "$T/trace.diff" "$T/out.diff"
    echo "-- stderr (kernel):"; cat "$T/real.err"
    echo "-- stderr (simulated):"; cat "$T/sim.err"
  fi
  EXCHANGES=$lines
  RC_REAL=$rc_real
  return 0
}

. "$SRC/tests/kernel/guest-wine.sh"  # the Wine cases, run below

# ---- cases: application firmware over HID ----
if start_server app; then
  (timeout 60 "${AS_USER[@]}" "$QZNCTL" list) > "$T/list.out" 2>&1
  if ! wanted list-hid; then :
  elif grep -Eq '^0 0x001000ea app /dev/hidraw[0-9]+  S/N SIM000001$' "$T/list.out"; then
    result PASS list-hid "$(grep hidraw "$T/list.out")"
  else
    result FAIL list-hid "$(tr '\n' '|' < "$T/list.out")"
  fi
  compare hid-read hid-read 0A 4  # first: the reply of a fresh device
  compare status status
  compare firmware-version firmware-version
  compare fpga-version fpga-version
  compare i2c-read i2c-read 0x10 0 4
  compare camera-read camera-read 0x3012 2
  compare lmh0394-read lmh0394-read 5
  compare i2c-write i2c-write 0x50 0x10 0x12 0x34
  compare lmh0394-write lmh0394-write 4 0x5A
  compare camera-write camera-write 0x3012 0x01
  compare hid-write hid-write 09 4 "09 10 00 01"
  compare resolution resolution 1280x720p60
  stop_server
else
  result FAIL app-device "the application device did not appear (see server.log)"
fi
cp "$T/server.log" "$T/server-app.log" 2>/dev/null

# The flash: FPGA write and read-back, firmware update, all over HID.
export SIM_FLASH=$T/sim-flash-hid.bin
if start_server app; then
  LOOSE_COUNT=1 compare fpga-write-hid fpga-write "$SAMPLES/sample.bit" --yes --verify
  # Both runs write the same file, as cp would: one both users may write.
  install -m 666 /dev/null "$T/back.bit"
  compare fpga-read-hid fpga-read "$T/back.bit"
  if ! wanted fpga-read-hid; then :
  elif cmp -s -n "$(stat -c %s "$SAMPLES/sample.bit")" "$SAMPLES/sample.bit" "$T/back.bit"; then
    result PASS fpga-read-content "the bitstream read back equals the file"
  else
    result FAIL fpga-read-content "the bitstream read back differs"
  fi
  wanted fpga-read-hid && echo "INFO bench-hid: $EXCHANGES HID exchanges of fpga-read in $REAL_SECONDS s through the" \
    "kernel ($(calc "$EXCHANGES / $REAL_SECONDS" 0)/s), $SIM_SECONDS s in process" \
    "($(calc "$EXCHANGES / $SIM_SECONDS" 0)/s)" >> "$RES/summary"
  # The image named by its path, read back before the device restarts onto it.
  RUN_DIR=$SAMPLES LOOSE_COUNT=1 compare update-firmware-hid update-firmware --yes --verify \
    "$SAMPLES/Update.img"
  if ! wanted update-firmware-hid; then :
  elif grep -q "Verify: the flash holds the image." "$T/real.out" &&
    grep -q "Firmware now: V1.03.0001 (was V1.02.0003)" "$T/real.out"; then
    result PASS update-firmware-hid-verified "read back, and the version before and after"
  else
    result FAIL update-firmware-hid-verified "$(tr '\n' '|' < "$T/real.out")"
  fi
  compare firmware-version-after firmware-version
  wanted firmware-version-after && ! grep -q V1.03.0001 "$T/real.out" && result FAIL firmware-version-after "not the new version"
  compare input input Pattern  # last: every later status query would read it
  stop_server
fi
unset SIM_FLASH

# A device with a vendor interface as well: listed twice, FPGA over usbfs.
export SIM_LIST=app+usb SIM_FLASH=$T/sim-flash-usb.bin
if start_server app+usb; then
  compare list-app+usb list
  if ! wanted list-app+usb; then :
  elif grep -Eq '^0 0x000200ea app /dev/bus/usb/[0-9]+/[0-9]+  S/N SIM000001$' "$T/real.out" &&
    grep -Eq '^1 0x001000ea app /dev/hidraw[0-9]+  S/N SIM000001$' "$T/real.out"; then
    result PASS list-vendor-entry "$(grep -E '^[01] ' "$T/real.out" | tr '\n' '|')"
  else
    result FAIL list-vendor-entry "$(tr '\n' '|' < "$T/real.out")"
  fi
  compare fpga-write-usb -d 0 fpga-write "$SAMPLES/sample.bit" --yes --verify
  install -m 666 /dev/null "$T/back-usb.bit"
  compare fpga-read-usb -d 0 fpga-read "$T/back-usb.bit"
  wanted fpga-read-usb && echo "INFO bench-usb: $EXCHANGES vendor transfers of fpga-read in $REAL_SECONDS s through" \
    "the kernel ($(calc "$EXCHANGES / $REAL_SECONDS" 0)/s), $SIM_SECONDS s in process" \
    "($(calc "$EXCHANGES / $SIM_SECONDS" 0)/s)" >> "$RES/summary"
  stop_server
fi
unset SIM_LIST SIM_FLASH

# The serial number the server was started with, as the kernel read it from
# the string descriptor: over hidraw (usbhid's HID_UNIQ) and over usbfs
# (libusb asks the device); --serial picks the device by it. Not ASCII, as
# hidapi's own conversion loses such a number in the C locale.
serial_case() {  # name jq-filter expected
  local got
  got=$(jq -r --arg s "$SERIAL" "$2" "$T/serial.json" 2>/dev/null | tr '\n' ' ')
  if [ "$got" = "$3" ]; then
    result PASS "$1" "$got"
  else
    result FAIL "$1" "\"$got\", not \"$3\": $(tr '\n' '|' < "$T/serial.json")"
  fi
}
SERIAL=$'QZN-G7-\xc3\x89'42
if wanted serial && start_server app+usb --serial "$SERIAL"; then
  (cd "$T" && timeout 60 "${AS_USER[@]}" "$QZNCTL" --json list) > "$T/serial.json" 2>/dev/null
  serial_case serial-list-hid '.devices[] | select(.route == "hid") | .serial' "$SERIAL "
  serial_case serial-list-usb '.devices[] | select(.route == "usb") | .serial' "$SERIAL "
  (cd "$T" && timeout 60 "${AS_USER[@]}" "$QZNCTL" --json --serial "$SERIAL" firmware-version) \
    > "$T/serial.json" 2>/dev/null
  serial_case serial-selects-hid '[.code, (.device | test("^/dev/hidraw[0-9]+$"))] | @text' \
    '[0,true] '
  (cd "$T" && timeout 60 "${AS_USER[@]}" "$QZNCTL" --json --serial SIM000001 status) \
    > "$T/serial.json" 2>/dev/null
  serial_case serial-unknown '[.code, (.error | contains("listed: " + $s))] | @text' \
    '[10,true] '
  stop_server
fi

# Many devices on one bus, updated at once (qznctl --all --jobs 4): each
# session keeps to its own device by its serial number, also when the devices
# come back from their resets on other hidraw nodes. The time is given beside
# one device's (the goal, 1.2 times, is the bench's to judge: this guest's CPU
# is emulated).
JOB_PIDS=()
hidraw_count() {  # n: at least n hidraw nodes, every one set up for the group
  local n=0 node
  for node in /dev/hidraw*; do
    [ -e "$node" ] && [ "$(stat -c %G "$node")" = plugdev ] && n=$((n + 1))
  done
  [ "$n" -ge "$1" ]
}
start_servers() {  # count
  local i
  for ((i = 0; i < $1; i++)); do
    # A second before coming back, as a real device takes: several servers back
    # at once within the default 100 ms can beat the hub's look at its ports,
    # and the kernel then never sees them leave.
    "$SERVER" --device app --attach-vhci --port 0 --serial "QZN-JOB-$i" --delay 1000 \
      --log "$T/server-job$1-$i.log" &
    JOB_PIDS+=($!)
  done
  wait_until 90 hidraw_count "$1" && udevadm settle --timeout=30
}
stop_servers() {
  [ ${#JOB_PIDS[@]} -gt 0 ] || return 0
  kill "${JOB_PIDS[@]}" 2>/dev/null
  wait "${JOB_PIDS[@]}" 2>/dev/null
  JOB_PIDS=()
  wait_until 30 device_gone
  udevadm settle --timeout=30
}
jobs_run() {  # label: updates every device listed, 4 at once
  local start end
  start=$(date +%s.%N)
  (cd "$T" && timeout 600 "${AS_USER[@]}" "$QZNCTL" --all --jobs 4 update-firmware --yes \
    "$SAMPLES/Update.img") > "$T/jobs-$1.out" 2> "$T/jobs-$1.err"
  JOBS_RC=$?
  end=$(date +%s.%N)
  JOBS_SECONDS=$(calc "$end - $start" 1)
  cp "$T/jobs-$1.out" "$T/jobs-$1.err" "$RES/" 2>/dev/null
}
if wanted jobs; then
  ONE_SECONDS=
  if start_servers 1; then
    jobs_run one
    [ "$JOBS_RC" = 0 ] && ONE_SECONDS=$JOBS_SECONDS
    [ "$JOBS_RC" = 0 ] || result FAIL jobs-one-device "exit $JOBS_RC: $(tail -5 "$T/jobs-one.err" | tr '\n' '|')"
  else
    result FAIL jobs-one-device "the device did not appear"
  fi
  stop_servers
  if start_servers 4; then
    jobs_run four
    updated=0
    for ((i = 0; i < 4; i++)); do
      grep -q "^QZN-JOB-$i: Firmware now: V1.03.0001 (was V1.02.0003)$" "$T/jobs-four.out" &&
        updated=$((updated + 1))
    done
    # Every line of the log before the summary is led by a device's serial number.
    unled=$(sed '/^$/,$d' "$T/jobs-four.out" | grep -cv '^QZN-JOB-[0-3]: ')
    if [ "$JOBS_RC" = 0 ] && [ "$updated" = 4 ] && [ "$unled" = 0 ] &&
      [ "$(grep -Ec '^/dev/hidraw[0-9]+ +QZN-JOB-[0-3] +success ' "$T/jobs-four.out")" = 4 ]; then
      result PASS jobs-four-devices "4 devices updated at once, each back on V1.03.0001"
    else
      result FAIL jobs-four-devices "exit $JOBS_RC, $updated updated, $unled lines not led: $(tail -8 "$T/jobs-four.out" | tr '\n' '|') $(tail -5 "$T/jobs-four.err" | tr '\n' '|')"
    fi
    if [ -n "$ONE_SECONDS" ] && [ "$JOBS_RC" = 0 ]; then
      ratio=$(calc "$JOBS_SECONDS / $ONE_SECONDS")
      echo "INFO bench-jobs: one device $ONE_SECONDS s, four at once $JOBS_SECONDS s:" \
        "$ratio times one (goal 1.2 on the bench: bench_devices)" >> "$RES/summary"
      say "bench-jobs: $ONE_SECONDS s for one, $JOBS_SECONDS s for four ($ratio)"
    fi
  else
    result FAIL jobs-four-devices "the four devices did not appear"
  fi
  stop_servers
fi

# The boot-loader road: RAM download, start, re-enumeration to 0x4720, flash.
mkdir -p "$T/bin"
cp "$QZNCTL" "$SAMPLES/CyBootProgrammer.img" "$SAMPLES/Update.img" "$T/bin/"
chmod -R a+rwX "$T/bin"
if start_server boot; then
  SIM_LIST=boot QZN=$T/bin/qznctl RUN_DIR=$T/bin LOOSE_COUNT=1 compare update-firmware-boot \
    update-firmware --yes --verify "$T/bin/Update.img"
  if ! wanted update-firmware-boot; then :
  elif grep -q "Verify: the flash holds the image." "$T/real.out"; then
    result PASS update-firmware-boot-verified "read back through the boot programmer"
  else
    result FAIL update-firmware-boot-verified "$(tr '\n' '|' < "$T/real.out")"
  fi
  if ! wanted update-firmware-boot; then :
  elif [ "$RC_REAL" = 0 ] && grep -q "Please restart your device now." "$T/real.err"; then
    result PASS boot-road-restart-prompt "ends in the restart prompt"
  else
    result FAIL boot-road-restart-prompt "exit $RC_REAL: $(tr '\n' '|' < "$T/real.err")"
  fi
  if ! wanted update-firmware-boot; then :
  elif grep -q 'bus attach 04b4:4720' "$T/server.trace"; then
    result PASS boot-road-reenumeration "the kernel saw 04b4:00f3 leave and 04b4:4720 arrive"
  else
    result FAIL boot-road-reenumeration "no 04b4:4720 on the bus"
  fi
  stop_server
fi

# An unplug in the middle of an FPGA write, then a replug.
if wanted unplug-mid-write && start_server app --fault unplug:hid_set_output:4:40; then
  (cd "$T" && timeout 120 "${AS_USER[@]}" "$QZNCTL" fpga-write "$SAMPLES/sample.bit" --yes) \
    > "$T/unplug.out" 2>&1 < /dev/null
  rc=$?
  if [ $rc -ge 1 ] && [ $rc -le 9 ]; then
    result PASS unplug-mid-write "exit $rc: $(grep -i 'fail\|status' "$T/unplug.out" | sort | uniq -c | tr -s ' \n' ' ')"
  else
    result FAIL unplug-mid-write "exit $rc (124: hang, 128+: crash)"
    cat "$T/unplug.out"
  fi
  kill -USR2 "$SERVER_PID"
  if wait_until 60 hidraw_ready && (timeout 60 "${AS_USER[@]}" "$QZNCTL" list | grep -q hidraw); then
    result PASS replug "listed again after the replug"
  else
    result FAIL replug "not listed after the replug"
  fi
  stop_server
fi

# The configurator's window (offscreen) with the real udev monitor: its list
# follows an unplug and a plug; an unplug in the middle of an FPGA write ends
# in a failure status, with no hang and no crash; the replugged device is listed.
PROBE=$BUILD/tests/kernel/qzn_window_probe
probe_has() {  # pattern [count]
  [ "$(grep -c -- "$1" "$T/probe.out")" -ge "${2:-1}" ]
}
window_step() {  # name seconds pattern count
  if wait_until "$2" probe_has "$3" "$4"; then
    result PASS "$1" "$(grep -- "$3" "$T/probe.out" | tail -n 1)"
  else
    result FAIL "$1" "no \"$3\" (${4:-1}) in the window's output"
  fi
}
if wanted window && [ -x "$PROBE" ] && start_server app --fault unplug:hid_set_output:4:40; then
  rm -f "$T/probe.in"
  mkfifo -m 666 "$T/probe.in"
  (cd "$T" && QT_QPA_PLATFORM=offscreen timeout 300 "${AS_USER[@]}" "$PROBE" \
    < "$T/probe.in" > "$T/probe.out" 2>&1) &
  probe=$!
  exec 7> "$T/probe.in"
  window_step window-list 60 '^list: 1 /dev/hidraw' 1
  kill -USR1 "$SERVER_PID"
  window_step window-unplug 60 '^list: 0' 1
  kill -USR2 "$SERVER_PID"
  window_step window-plug 60 '^list: 1 /dev/hidraw' 2
  echo "fpga-write $SAMPLES/sample.bit" >&7
  window_step window-unplug-mid-write 120 '^log: Transfer status: failed' 1
  window_step window-unplugged 60 '^list: 0' 2
  kill -USR2 "$SERVER_PID"
  window_step window-replug 60 '^list: 1 /dev/hidraw' 3
  echo quit >&7
  exec 7>&-
  wait "$probe"
  rc=$?
  if [ $rc = 0 ] && probe_has '^exit$'; then
    result PASS window-no-crash "the window closed normally"
  else
    result FAIL window-no-crash "exit $rc"
  fi
  cp "$T/probe.out" "$RES/window.log"
  stop_server
fi

# Without the rules a user cannot open the device: a clear message, exit 10.
rm -f /run/udev/rules.d/60-qzn-guest.rules
udevadm control --reload
if wanted no-rules-denied && GROUP_EXPECTED=root start_server app; then
  (cd "$T" && timeout 60 "${AS_USER[@]}" "$QZNCTL" status) > "$T/denied.out" 2>&1 < /dev/null
  rc=$?
  if [ $rc = 10 ] && grep -q "cannot open /dev/hidraw[0-9]*: permission denied" "$T/denied.out"; then
    result PASS no-rules-denied "exit 10: $(grep "cannot open" "$T/denied.out")"
  else
    result FAIL no-rules-denied "exit $rc: $(tr '\n' '|' < "$T/denied.out")"
  fi
  stop_server
fi
install_rules

wine_cases  # qznctl.exe through Wine's HID stack (guest-wine.sh)
. "$SRC/tests/kernel/guest-vivid.sh"  # the capture library and the viewer on vivid
# Last: these cases stop systemd-udevd.
. "$SRC/tests/kernel/guest-noudev.sh"
finish
