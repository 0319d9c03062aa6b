# Sourced by guest.sh, last: device changes without a udev daemon. It stops
# systemd-udevd, so nothing may run after it that needs udev; it starts the
# daemon again at its end all the same.
# Without udev the nodes keep the kernel's root-only permissions (no rule
# grants a group), so these cases run as root: what they check is that
# changes are followed, not who may open the node.
AS_ROOT=(env QZN_SIM_USBIP=1)
NOTE_KERNEL="note: no udev daemon runs: device changes are followed through the kernel's events."
NOTE_POLLING="note: no udev daemon runs: device changes are followed by polling every 500 ms."

# With the daemon: no note, udev's own events are followed.
if wanted noudev && start_server app; then
  (timeout 60 "${AS_USER[@]}" "$QZNCTL" list) > "$T/udev-list.out" 2>&1 < /dev/null
  if grep -q '^note: no udev' "$T/udev-list.out"; then
    result FAIL noudev-daemon-seen "$(tr '\n' '|' < "$T/udev-list.out")"
  else
    result PASS noudev-daemon-seen "udevd runs: no fallback note"
  fi
  stop_server
fi

# The window's device list follows an unplug and a plug. $1 names the case,
# $2 is the note expected on its stderr, then environment settings.
noudev_window() {
  local name=$1 note=$2; shift 2
  [ -x "$PROBE" ] || return 0
  GROUP_EXPECTED=root start_server app || { result FAIL "$name" "the device did not appear"; return 0; }
  rm -f "$T/probe.in"
  mkfifo -m 600 "$T/probe.in"
  (cd "$T" && QT_QPA_PLATFORM=offscreen timeout 120 env "$@" "${AS_ROOT[@]}" "$PROBE" \
    < "$T/probe.in" > "$T/probe.out" 2>&1) &
  local probe=$!
  exec 7> "$T/probe.in"
  window_step "$name-list" 60 '^list: 1 /dev/hidraw' 1
  kill -USR1 "$SERVER_PID"
  window_step "$name-unplug" 60 '^list: 0' 1
  kill -USR2 "$SERVER_PID"
  window_step "$name-plug" 60 '^list: 1 /dev/hidraw' 2
  echo quit >&7
  exec 7>&-
  wait "$probe"
  if probe_has "^$note\$" && [ "$(grep -c '^note: ' "$T/probe.out")" = 1 ]; then
    result PASS "$name-note" "said once: $note"
  else
    result FAIL "$name-note" "$(grep '^note: ' "$T/probe.out" | tr '\n' '|')"
  fi
  cp "$T/probe.out" "$RES/$name.log"
  stop_server
}

# The boot-loader road: the device leaves and comes back as 0x4720. $1 names
# the case, $2 is the note expected on stderr, then environment settings.
noudev_boot() {
  local name=$1 note=$2; shift 2
  start_server boot || { result FAIL "$name" "the device did not appear"; return 0; }
  local as_user=("${AS_USER[@]}")
  AS_USER=(env "$@" "${AS_ROOT[@]}")
  SIM_LIST=boot QZN=$T/bin/qznctl RUN_DIR=$T/bin LOOSE_COUNT=1 compare "$name" update-firmware --yes
  AS_USER=("${as_user[@]}")
  if [ "$RC_REAL" = 0 ] && grep -q "Please restart your device now." "$T/real.err" &&
    [ "$(grep -c "^$note\$" "$T/real.err")" = 1 ]; then
    result PASS "$name-restart-prompt" "ends in the restart prompt, the note said once"
  else
    result FAIL "$name-restart-prompt" "exit $RC_REAL: $(tr '\n' '|' < "$T/real.err")"
  fi
  stop_server
}

if wanted noudev; then
  # udevd ends cleanly and takes its control socket with it.
  udevadm control --exit
  if wait_until 30 eval '! grep -q " /run/udev/control$" /proc/net/unix'; then
    say "udev stopped"
  else
    result FAIL noudev-stop "systemd-udevd still listens"
  fi

  # hidapi lists through libudev's scan of sysfs, which needs no daemon.
  if GROUP_EXPECTED=root start_server app; then
    (timeout 60 "${AS_ROOT[@]}" "$QZNCTL" list) > "$T/noudev-list.out" 2>&1 < /dev/null
    if grep -Eq '^0 0x001000ea app /dev/hidraw[0-9]+  S/N SIM000001$' "$T/noudev-list.out"; then
      result PASS noudev-list-hid "$(grep hidraw "$T/noudev-list.out")"
    else
      result FAIL noudev-list-hid "$(tr '\n' '|' < "$T/noudev-list.out")"
    fi
    stop_server
  fi

  noudev_boot noudev-boot-road "$NOTE_KERNEL"
  noudev_boot noudev-boot-road-polling "$NOTE_POLLING" QZN_DEVICE_CHANGES=polling
  noudev_window noudev-window "$NOTE_KERNEL"
  noudev_window noudev-window-polling "$NOTE_POLLING" QZN_DEVICE_CHANGES=polling

  /lib/systemd/systemd-udevd --daemon
  udevadm settle --timeout=30
fi
