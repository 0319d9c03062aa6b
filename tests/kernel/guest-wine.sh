# Sourced by guest.sh: qznctl.exe (the windows preset, transport/win32/) under
# wine64 against the USB/IP device, through Wine's HID stack (winebus over
# hidraw and udev) on the same kernel.
cmdline_arg() { sed -n "s/.*qzn\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
WIN_EXE=$(cmdline_arg winexe)
WINE_TEMPLATE=$(cmdline_arg wineprefix)
WINE_SKIP=$(cmdline_arg wineskip)
W=$T/win  # the programs' folder: both qznctl, the images, the bitstream
WINE_ENV=()
wine_wanted() {
  local name
  for name in wine-list wine-status wine-firmware-version wine-fpga-write wine-update-firmware; do
    wanted "$name" && return 0
  done
  return 1
}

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

# Under TCG every program started costs, most of all one read over 9p: the
# steps below use bash's own commands where they can.
lines_of() { local -a l; mapfile -t l < "$1"; LINES_OF=${#l[@]}; }
now_ds() { local t=${EPOCHREALTIME/./}; NOW_DS=$((t / 100000)); }  # tenths of a second
tenths() { echo "$(($1 / 10)).$(($1 % 10))"; }

wine_env() {
  mkdir -p "$W" "$T/winehome"
  cp "$QZNCTL" "$SAMPLES/sample.bit" "$SAMPLES/Update.img" "$SAMPLES/CyBootProgrammer.img" "$W/"
  # One run of qznctl.exe from the 9p share crashed: it runs from the tmpfs.
  cp "$WIN_EXE" "$W/qznctl.exe"
  chmod -R a+rwX "$W"
  wine_prefix "$WINE_TEMPLATE" "$T/wine" || return 1
  # Wine takes the profile folder by the name in USER: the host user's.
  local user
  for user in "$WINE_TEMPLATE"/drive_c/users/*; do
    [ "${user##*/}" = Public ] || break
  done
  WINE_ENV=(env WINEPREFIX="$T/wine" WINEDEBUG=-all HOME="$T/winehome" USER="${user##*/}"
    QZN_SIM_USBIP=1)
  WINE_RUN=("${WINE_ENV[@]}" /usr/lib/wine/wine64)
  # One server for every run: each later Wine process starts far faster.
  "${WINE_ENV[@]}" wineserver -p
}

# Runs one side of a case (linux|wine) and notes where its exchanges end in
# the device's trace.
wine_side() {  # side seconds qznctl-arguments...
  local side=$1 limit=$2; shift 2
  local program=("${AS_USER[@]}" "$W/qznctl")
  [ "$side" = wine ] && program=("${WINE_RUN[@]}" "$W/qznctl.exe")
  now_ds; local t0=$NOW_DS
  (cd "$W" && timeout "$limit" "${program[@]}" "$@") > "$T/$side.out" 2> "$T/$side.err" < /dev/null
  declare -g "RC_$side=$?"
  now_ds; declare -g "SECONDS_$side=$(tenths $((NOW_DS - t0)))"
  lines_of "$T/server.trace"; declare -g "END_$side=$LINES_OF"
}

# Wine starts its services (winebus among them) with its first program, which
# takes minutes under TCG; the device shows once winebus has taken its hidraw
# node from udev. The list that shows it is the wine-list case's Wine side.
wine_boot() {  # seconds
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    wine_side wine $((deadline - SECONDS + 1)) list
    [[ $(< "$T/wine.out") == *$'\n0 0x001000ea app '* ]] && return 0
    cat "$T/wine.out" "$T/wine.err" >> "$RES/wine.log"
    sleep 2
  done
  return 1
}

# Judges a case once both sides ran: the Linux qznctl first, on a device whose
# input reports all fail (the server's faults, below), then qznctl.exe under
# Wine with the same arguments. The exchanges the device saw, the output, the
# messages and the exit status must agree.
wine_judge() {  # name
  local name=$1 why=
  # Wine's HidD_GetInputReport answers from Wine's copy of the last report
  # the device sent on its interrupt endpoint (this device sends none: the
  # report ID and zeros) and never asks the device, so the Win32 backend
  # fails input reports under Wine. The Linux run asked the device and met
  # a failure; those requests, and only failed ones, are not in Wine's trace.
  # Windows' C runtime ends lines with CR LF; the device paths differ in form.
  awk -v start="$WINE_START" -v mid="$END_linux" -v end="$END_wine" -v dir="$T" '
    function norm(f, out,   line) {
      printf "" > out
      while ((getline line < f) > 0) {
        sub(/\r$/, "", line)
        gsub(/\\\\\?\\hid#vid_[^ ]*/, "<hid>", line)
        gsub(/\/dev\/hidraw[0-9]+/, "<hid>", line)
        print line > out
      }
    }
    FILENAME ~ /server.trace$/ {
      if (FNR <= start || FNR > end || $1 == "bus") next
      if (FNR <= mid) {
        if ($1 == "hid" && $2 == "get_input") {
          if ($4 == "ok") print "an input report reached the Linux run" > (dir "/wine.ok")
          if ($NF == "fail") next
        }
        print > (dir "/linux.trace")
      } else print > (dir "/wine.trace")
    }
    END {
      printf "" > (dir "/linux.trace"); printf "" > (dir "/wine.trace")
      norm(dir "/linux.out", dir "/linux.out.n"); norm(dir "/wine.out", dir "/wine.out.n")
      norm(dir "/linux.err", dir "/linux.err.n"); norm(dir "/wine.err", dir "/wine.err.n")
    }' "$T/server.trace"
  [ -e "$T/wine.ok" ] && why="an input report reached the Linux run (too few faults armed)"
  [ "$(< "$T/linux.trace")" = "$(< "$T/wine.trace")" ] || why="traces differ${why:+, $why}"
  [ "$(< "$T/linux.out.n")" = "$(< "$T/wine.out.n")" ] || why="${why:+$why, }output differs"
  [ "$(< "$T/linux.err.n")" = "$(< "$T/wine.err.n")" ] || why="${why:+$why, }messages differ"
  [ "$RC_linux" = "$RC_wine" ] || why="${why:+$why, }exit $RC_wine (Linux: $RC_linux)"
  lines_of "$T/wine.trace"
  local detail="$LINES_OF exchanges equal, exit $RC_wine; Linux $SECONDS_linux s, Wine $SECONDS_wine s"
  if [ -z "$why" ]; then
    result PASS "$name" "$detail"
  else
    result FAIL "$name" "$why"
    diff -u "$T/linux.trace" "$T/wine.trace" | head -n 40
    diff -u "$T/linux.out.n" "$T/wine.out.n"
    diff -u "$T/linux.err.n" "$T/wine.err.n"
  fi
  rm -f "$T"/linux.* "$T"/wine.*
  return 0
}

wine_compare() {  # name qznctl-arguments...
  local name=$1; shift
  wanted "$name" || return 0
  lines_of "$T/server.trace"; WINE_START=$LINES_OF
  wine_side linux 120 "$@"
  wine_side wine 120 "$@"
  wine_judge "$name"
}

wine_cases() {
  [ -z "$WINE_SKIP" ] && wine_wanted || return 0
  now_ds; local t0=$NOW_DS
  # Every input report fails, for every Linux run of the cases (an armed
  # fault fires once, on the n-th input report).
  local faults=() i
  for ((i = 1; i <= 100; i++)); do faults+=(--fault "fail:hid_get_input:-1:$i"); done
  if ! start_server app "${faults[@]}"; then
    result FAIL wine-setup "the device did not appear (see server.log)"
    return 0
  fi
  if ! wine_env; then
    result FAIL wine-setup "cannot make the Wine prefix from $WINE_TEMPLATE"
  else
    lines_of "$T/server.trace"; WINE_START=$LINES_OF
    wine_side linux 120 list
    if wine_boot 300; then
      now_ds
      echo "INFO wine-start: Wine started and listed the device $(tenths $((NOW_DS - t0))) s" \
        "after the device server started" >> "$RES/summary"
      if wanted wine-list; then wine_judge wine-list; fi
      wine_compare wine-status status
      wine_compare wine-firmware-version firmware-version
      wine_compare wine-fpga-write fpga-write sample.bit --yes --verify
      wine_compare wine-update-firmware update-firmware --yes
    else
      result FAIL wine-list "qznctl.exe did not list the device under Wine (see wine.log)"
    fi
    # Nothing of Wine may still run (and take the CPU) in the cases after these.
    "${WINE_ENV[@]}" wineserver -k 2> /dev/null
    "${WINE_ENV[@]}" timeout 30 wineserver -w 2> /dev/null
  fi
  stop_server
  now_ds
  echo "INFO wine-time: the Wine cases took $(tenths $((NOW_DS - t0))) s" >> "$RES/summary"
}

if [ -n "$WINE_SKIP" ]; then
  case $WINE_SKIP in
    not-built) why="$WIN_EXE not built (cmake --preset windows && cmake --build --preset windows)" ;;
    no-wine64) why="wine64 is not installed (scripts/setup test)" ;;
    *) why="the host could not make a Wine prefix (see tests/kernel/run's output)" ;;
  esac
  wine_wanted && result SKIP wine "skipped: $why"
fi
