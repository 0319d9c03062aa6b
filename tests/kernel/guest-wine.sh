# Sourced by guest.sh: qznctl.exe (the windows preset, transport/win32/) under
# wine64 against the USB/IP device, through Wine's HID stack (winebus over
# hidraw and udev) on the same kernel.
cmdline_arg() { sed -n "s/.*qzn\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
WIN_EXE=$(cmdline_arg winexe)
WINE_TEMPLATE=$(cmdline_arg wineprefix)
WINE_SKIP=$(cmdline_arg wineskip)
W=$T/win  # the programs' folder: both qznctl, the images, the bitstream
WINE_ENV=()

# The prefix comes from the host (tests/kernel/run): its folders are made here
# and its files linked, but for those Wine writes (the registry) and the drive
# links (relative, into the prefix).
wine_prefix() {  # template prefix
  local template=$1 prefix=$2 f
  cp -as "$template" "$prefix" || return 1
  rm -rf "$prefix/dosdevices"
  cp -a "$template/dosdevices" "$prefix/" || return 1
  for f in system.reg user.reg userdef.reg .update-timestamp; do
    rm -f "$prefix/$f"
    cp "$template/$f" "$prefix/$f" || return 1
  done
}

# Wine starts its services (winebus among them) with its first program, which
# takes minutes under TCG; the device shows once winebus has taken its hidraw
# node from udev.
wine_boot() {  # seconds
  local deadline=$((SECONDS + $1))
  mkdir -p "$W" "$T/winehome"
  cp "$QZNCTL" "$SAMPLES/sample.bit" "$SAMPLES/Update.img" "$SAMPLES/CyBootProgrammer.img" "$W/"
  # One run of qznctl.exe from the 9p share crashed: it runs from the tmpfs.
  cp "$WIN_EXE" "$W/qznctl.exe"
  chmod -R a+rwX "$W"
  wine_prefix "$WINE_TEMPLATE" "$T/wine" || return 1
  # Wine takes the profile folder by the name in USER: the host user's.
  WINE_ENV=(env WINEPREFIX="$T/wine" WINEDEBUG=-all HOME="$T/winehome"
    USER="$(ls "$WINE_TEMPLATE/drive_c/users" | grep -vx Public | head -n 1)" QZN_SIM_USBIP=1)
  WINE_RUN=("${WINE_ENV[@]}" /usr/lib/wine/wine64)
  # One server for every run: each later Wine process starts far faster.
  "${WINE_ENV[@]}" wineserver -p || return 1
  while [ $SECONDS -lt $deadline ]; do
    (cd "$W" && timeout $((deadline - SECONDS + 1)) "${WINE_RUN[@]}" "$W/qznctl.exe" list) \
      > "$T/wine-list.out" 2>> "$RES/wine.log" < /dev/null
    tr -d '\r' < "$T/wine-list.out" | grep -q '^0 0x001000ea app ' && return 0
    sleep 2
  done
  cat "$T/wine-list.out" >> "$RES/wine.log"
  return 1
}

# The Linux qznctl runs first, on a device whose input reports all fail (the
# server's faults, below), then qznctl.exe under Wine with the same arguments:
# the exchanges the device saw, the output and the exit status must agree.
wine_compare() {  # name qznctl-arguments...
  local name=$1; shift
  wanted "$name" || return 0
  local start mid t0 linux_s wine_s why=
  start=$(wc -l < "$T/server.trace")
  t0=$EPOCHREALTIME
  (cd "$W" && timeout 120 "${AS_USER[@]}" "$W/qznctl" "$@") > "$T/linux.out" 2> "$T/linux.err" < /dev/null
  local rc_linux=$?
  linux_s=$(calc "$EPOCHREALTIME - $t0" 1)
  mid=$(wc -l < "$T/server.trace")
  t0=$EPOCHREALTIME
  (cd "$W" && timeout 120 "${WINE_RUN[@]}" "$W/qznctl.exe" "$@") \
    > "$T/wine.out" 2> "$T/wine.err" < /dev/null
  local rc_wine=$?
  wine_s=$(calc "$EPOCHREALTIME - $t0" 1)
  sed -n "$((start + 1)),${mid}p" "$T/server.trace" | grep -v '^bus ' > "$T/linux.trace"
  tail -n +$((mid + 1)) "$T/server.trace" | grep -v '^bus ' > "$T/wine.trace"
  # Wine's HidD_GetInputReport answers from Wine's copy of the last report
  # the device sent on its interrupt endpoint (this device sends none: the
  # report ID and zeros) and never asks the device, so the Win32 backend
  # fails input reports under Wine. The Linux run asked the device and met
  # a failure; those requests, and only failed ones, are not in Wine's trace.
  if grep -q '^hid get_input .* ok' "$T/linux.trace"; then
    why="an input report reached the Linux run (too few faults armed)"
  fi
  grep -v '^hid get_input .* fail$' "$T/linux.trace" > "$T/linux.trace.w"
  # Windows' C runtime ends lines with CR LF; the device paths differ in form.
  local paths='s#\\\\\?\\hid\#vid_[^ ]*#<hid>#g; s#/dev/hidraw[0-9]+#<hid>#g'
  diff -u <(sed -E "$paths" "$T/linux.out") <(tr -d '\r' < "$T/wine.out" | sed -E "$paths") \
    > "$T/wine-out.diff" || why="${why:+$why, }output differs"
  diff -u <(sed -E "$paths" "$T/linux.err") <(tr -d '\r' < "$T/wine.err" | sed -E "$paths") \
    >> "$T/wine-out.diff" || why="${why:+$why, }messages differ"
  diff -u "$T/linux.trace.w" "$T/wine.trace" > "$T/wine-trace.diff" || why="traces differ${why:+, $why}"
  [ "$rc_linux" = "$rc_wine" ] || why="${why:+$why, }exit $rc_wine (Linux: $rc_linux)"
  local detail="$(wc -l < "$T/wine.trace") exchanges equal, exit $rc_wine; Linux $linux_s s, Wine $wine_s s"
  if [ -z "$why" ]; then
    result PASS "$name" "$detail"
  else
    result FAIL "$name" "$why"
    head -n 40 "$T/wine-trace.diff" "$T/wine-out.diff"
  fi
  return 0
}

wine_cases() {
  [ -z "$WINE_SKIP" ] && wanted wine || return 0
  local t0=$EPOCHREALTIME
  # Every input report fails, for every Linux run of the cases (an armed
  # fault fires once, on the n-th input report).
  local faults=() i
  for ((i = 1; i <= 100; i++)); do faults+=(--fault "fail:hid_get_input:-1:$i"); done
  if ! start_server app "${faults[@]}"; then
    result FAIL wine-setup "the device did not appear (see server.log)"
    return 0
  fi
  if wine_boot 300; then
    echo "INFO wine-start: Wine started and listed the device in $(calc "$EPOCHREALTIME - $t0" 0) s" \
      >> "$RES/summary"
    wine_compare wine-list list
    wine_compare wine-status status
    wine_compare wine-firmware-version firmware-version
    wine_compare wine-fpga-write fpga-write sample.bit --yes --verify
    wine_compare wine-update-firmware update-firmware
  else
    result FAIL wine-list "qznctl.exe did not list the device under Wine (see wine.log)"
  fi
  [ -n "${WINE_ENV[*]:-}" ] && "${WINE_ENV[@]}" wineserver -k 2> /dev/null
  stop_server
  echo "INFO wine-time: the Wine cases took $(calc "$EPOCHREALTIME - $t0" 0) s" >> "$RES/summary"
}

if [ -n "$WINE_SKIP" ]; then
  case $WINE_SKIP in
    not-built) why="$WIN_EXE not built (cmake --preset windows && cmake --build --preset windows)" ;;
    no-wine64) why="wine64 is not installed (scripts/setup test)" ;;
    *) why="the host could not make a Wine prefix (see tests/kernel/run's output)" ;;
  esac
  wanted wine && result SKIP wine "skipped: $why"
fi
