# Sourced by guest.sh: qznctl.exe (the windows preset, transport/win32/) under
# wine64 against the USB/IP device, through Wine's HID stack (winebus over
# hidraw and udev) and the same kernel. Each case runs the Linux qznctl and
# then qznctl.exe with the same arguments, and compares what the device saw
# from each, what each printed and how each ended.
cmdline_arg() { sed -n "s/.*qzn\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
WIN_EXE=$(cmdline_arg winexe)
WINE_TEMPLATE=$(cmdline_arg wineprefix)
WINE_SKIP=$(cmdline_arg wineskip)
W=$T/win  # the programs' folder: both qznctl, the images, the bitstream
WINE_SECONDS=0

# The prefix comes from the host (tests/kernel/run): its directories are made
# here and its files linked, but for what Wine writes (the registry, the
# drive links, which point into the prefix itself).
wine_prefix() {  # template prefix
  local template=$1 prefix=$2 f
  cp -as "$template" "$prefix" || return 1
  rm -rf "$prefix/dosdevices"
  cp -a "$template/dosdevices" "$prefix/" || return 1
  for f in system.reg user.reg userdef.reg .update-timestamp; do
    rm -f "$prefix/$f"
    cp "$template/$f" "$prefix/$f" || return 1
  done
  # The host user's profile folder: Wine takes the profile by the name in USER.
  WINE_USER=$(ls "$template/drive_c/users" | grep -vx Public | head -n 1)
}

wine_listed() {
  (cd "$W" && timeout 60 "${WINE_RUN[@]}" "$W/qznctl.exe" list) 2> /dev/null | tr -d '\r' |
    grep -q '^0 0x001000ea app '
}

# Wine starts its services (winebus among them) with the first program; the
# device shows once winebus has taken the hidraw node from udev.
wine_start() {
  local t0=$EPOCHREALTIME
  mkdir -p "$W" "$T/winehome"
  cp "$QZNCTL" "$SAMPLES/sample.bit" "$SAMPLES/Update.img" "$SAMPLES/CyBootProgrammer.img" "$W/"
  # One run of qznctl.exe from the 9p share crashed: it runs from the tmpfs.
  cp "$WIN_EXE" "$W/qznctl.exe"
  chmod -R a+rwX "$W"
  if ! wine_prefix "$WINE_TEMPLATE" "$T/wine"; then
    result FAIL wine-setup "cannot make the Wine prefix from $WINE_TEMPLATE"
    return 1
  fi
  WINE_ENV=(env WINEPREFIX="$T/wine" WINEDEBUG=-all HOME="$T/winehome" USER="$WINE_USER"
    QZN_SIM_USBIP=1)
  WINE_RUN=("${WINE_ENV[@]}" /usr/lib/wine/wine64)
  # One server for every run: each Wine process then starts in a moment.
  "${WINE_ENV[@]}" wineserver -p
  (cd "$W" && timeout 300 "${WINE_RUN[@]}" wineboot) > "$T/wineboot.log" 2>&1
  if ! wait_until 120 wine_listed; then
    result FAIL wine-setup "qznctl.exe does not list the device under Wine"
    (cd "$W" && timeout 60 "${WINE_RUN[@]}" "$W/qznctl.exe" list) 2>&1 | head -n 20
    return 1
  fi
  echo "INFO wine-start: Wine's services up and the device listed in" \
    "$(calc "$EPOCHREALTIME - $t0" 0) s" >> "$RES/summary"
}

wine_stop() {
  "${WINE_ENV[@]}" wineserver -k 2> /dev/null
  return 0
}

wine_compare() {  # name qznctl-arguments...
  local name=$1; shift
  wanted "$name" || return 0
  local start mid
  start=$(wc -l < "$T/server.trace")
  (cd "$W" && timeout 300 "${AS_USER[@]}" "$W/qznctl" "$@") > "$T/linux.out" 2> "$T/linux.err" < /dev/null
  local rc_linux=$?
  mid=$(wc -l < "$T/server.trace")
  (cd "$W" && timeout 300 "${WINE_RUN[@]}" "$W/qznctl.exe" "$@") \
    > "$T/wine.out" 2> "$T/wine.err" < /dev/null
  local rc_wine=$?
  sed -n "$((start + 1)),${mid}p" "$T/server.trace" > "$T/linux.trace.raw"
  tail -n +$((mid + 1)) "$T/server.trace" > "$T/wine.trace.raw"
  cp "$T/linux.trace.raw" "$RES/wine-$name.linux.trace"
  cp "$T/wine.trace.raw" "$RES/wine-$name.wine.trace"
  cp "$T/linux.out" "$RES/wine-$name.linux.out"
  cp "$T/wine.out" "$RES/wine-$name.wine.out"
  cat "$T/linux.err" > "$RES/wine-$name.linux.err"
  cat "$T/wine.err" > "$RES/wine-$name.wine.err"
  result INFO "$name" "linux exit $rc_linux, $(wc -l < "$T/linux.trace.raw") lines; wine exit $rc_wine, $(wc -l < "$T/wine.trace.raw") lines"
  return 0
}

if [ -n "$WINE_SKIP" ]; then
  case $WINE_SKIP in
    not-built) why="$WIN_EXE not built (cmake --preset windows && cmake --build --preset windows)" ;;
    no-wine64) why="wine64 is not installed (scripts/setup test)" ;;
    *) why="the host could not make a Wine prefix (see tests/kernel/run's output)" ;;
  esac
  wanted wine && result SKIP wine "skipped: $why"
elif wanted wine; then
  wine_t0=$EPOCHREALTIME
  if start_server app && wine_start; then
    wine_compare wine-list list
    wine_compare wine-status status
    wine_compare wine-firmware-version firmware-version
    wine_compare wine-fpga-write fpga-write sample.bit --yes --verify
    wine_compare wine-update-firmware update-firmware
  fi
  wine_stop
  stop_server
  echo "INFO wine-time: the Wine cases took $(calc "$EPOCHREALTIME - $wine_t0" 0) s" >> "$RES/summary"
fi
