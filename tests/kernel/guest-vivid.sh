# The capture library and the viewer against a real V4L2 device: the kernel's
# vivid driver. Sourced by guest.sh (its helpers: result, wanted, say,
# wait_until, calc; $BUILD, $T, $RES). Input 0 is a webcam (sizes and frame
# rates to choose), input 1 an HDMI receiver with DV timings.
VIVID_ARGS=(n_devs=1 node_types=0x1 num_inputs=2 input_types=0xc)
VPROBE=$BUILD/tests/kernel/qzn_vivid_probe
VIEWER_PROBE=$BUILD/tests/kernel/qzn_viewer_probe
CARD=vivid

vivid_node() {  # the capture node of vivid
  local d
  for d in /sys/class/video4linux/video*; do
    [ "$(cat "$d/name" 2>/dev/null)" = vivid-000-vid-cap ] && echo "/dev/${d##*/}" && return 0
  done
  return 1
}
vivid_load() {
  modprobe -d /run/qzn/modules vivid "${VIVID_ARGS[@]}" && udevadm settle --timeout=30 &&
    wait_until 30 vivid_node > /dev/null
}
ctl() { v4l2-ctl -d "$NODE" "$@"; }
# Plain 75 % bars: no text, sRGB transfer (0.75 is 191 whatever the primaries).
pattern() {  # colorspace-index ycbcr-encoding quantization
  ctl -c test_pattern=0,osd_text_mode=2,transfer_function=2 &&
    ctl -c colorspace="$1",y_cbcr_encoding="$2",quantization="$3"
}
dv_index() {  # width height rate-prefix: index in the driver's DV timings list
  ctl --list-dv-timings | awk -v w="$1" -v h="$2" -v r="$3" '
    /Index:/ { i = $2; aw = ah = 0; prog = 0 }
    /Active width:/ { aw = $3 } /Active height:/ { ah = $3 }
    /Frame format: progressive/ { prog = 1 }
    /frames per second/ { if (aw == w && ah == h && prog && index($0, "(" r) > 0) { print i; exit } }'
}
menu_index() {  # control entry: the entry's number in a menu control
  ctl -L | awk -v c="$1" -v e="$2" '
    $1 == c && /\(menu\)/ { m = 1; next }
    m && /^[ \t]+[0-9]+: / { n = $1; sub(":", "", n); if ($2 == e) { print n; exit }; next }
    m { exit }'
}
webcam() {  # width height fps
  ctl -i 0 >/dev/null && ctl --set-fmt-video=width="$1",height="$2" && ctl --set-parm="$3" >/dev/null
}
hdmi() {  # width height rate-prefix
  local i
  ctl -i 1 >/dev/null || return 1  # the list is the current input's
  i=$(dv_index "$1" "$2" "$3")
  [ -n "$i" ] && ctl -c dv_timings_signal_mode=0 && ctl --set-dv-bt-timings index="$i" >/dev/null
}
probe_case() {  # name probe-args...: one result per line the probe prints
  local name=$1; shift
  timeout 600 "$VPROBE" "$@" > "$T/vprobe.out" 2>&1
  local rc=$?
  local line verdict
  while read -r line; do
    case $line in
      *": PASS "*) verdict=PASS ;;
      *": FAIL "*) verdict=FAIL ;;
      *) continue ;;
    esac
    result "$verdict" "$name" "${line#*: [A-Z]* }"
  done < "$T/vprobe.out"
  grep -q ': \(PASS\|FAIL\) ' "$T/vprobe.out" || result FAIL "$name" "exit $rc: $(tr '\n' '|' < "$T/vprobe.out")"
  [ $rc -le 1 ] || result FAIL "$name" "exit $rc (124: hang, 128+: crash)"
}

if ! vivid_load; then
  result FAIL vivid-setup "cannot load vivid (${VIVID_ARGS[*]})"
  return 0
fi
NODE=$(vivid_node)
say "vivid at $NODE: $(cat /sys/class/video4linux/"${NODE#/dev/}"/name)"
{ ctl --all -L; ctl --list-formats; ctl -i 1; ctl --list-dv-timings | head -n 40; ctl -i 0; } \
  > "$RES/vivid-controls.log" 2>&1

# Listed by its card name, opened, run, stopped and closed, over and over.
if wanted vivid-cycle; then
  webcam 320 180 30 && pattern 2 0 0
  probe_case vivid-cycle cycle "$CARD" 20
fi

# Every format the library takes, one frame each, against the bars: sRGB and
# Rec. 709 primaries (same bars), each matrix and range, defaults included.
if wanted vivid-bars; then
  webcam 640 360 30
  # colorspace encoding quantization name, the matrix and range they mean, and
  # which formats: RGB ones only where the quantization changes what they carry.
  for c in "2 0 0 srgb-default 601 limited all" "2 0 2 srgb-601-limited 601 limited yuv" \
    "2 0 1 srgb-601-full 601 full yuv" "1 0 0 709-default 709 limited yuv" \
    "1 2 2 709-709-limited 709 limited yuv" "1 2 1 709-709-full 709 full all" \
    "2 2 2 srgb-709-limited 709 limited yuv" "1 1 2 709-601-limited 601 limited all"; do
    set -- $c
    pattern "$1" "$2" "$3"
    formats=(YUYV UYVY NV12)
    [ "$7" = all ] && formats=()  # every one the library takes
    probe_case "vivid-bars-640x360-$4" bars "$CARD" "$5" "$6" "${formats[@]}"
  done
  if hdmi 1920 1080 60; then
    pattern 1 0 0
    probe_case vivid-bars-1920x1080-hdmi-709-default bars "$CARD" 709 limited
    pattern 2 0 0
    probe_case vivid-bars-1920x1080-hdmi-srgb-default bars "$CARD" 601 limited YUYV NV12 RGB3
  else
    result FAIL vivid-bars-1920x1080 "no 1920x1080p60 DV timings"
  fi
fi

# Frames arrive at the set rate (30 fps) at the sizes TCG keeps up with.
if wanted vivid-rate; then
  for size in "320 180" "640 360"; do
    set -- $size
    webcam "$1" "$2" 30 && pattern 2 0 0
    probe_case "vivid-rate-$1x$2" rate "$CARD" 4
  done
  grep -h 'rate: ' "$T/vprobe.out" | sed 's/^/INFO bench-vivid: /' >> "$RES/summary"
  if command -v ffplay >/dev/null; then
    # The same device and format in ffplay, for comparison (informational).
    t0=$EPOCHREALTIME
    SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy timeout 10 bash -c \
      "ffplay -v quiet -an -autoexit -t 4 -f v4l2 -input_format yuyv422 -video_size 640x360 \
        -framerate 30 -i $NODE; times" > "$T/ffplay.out" 2>&1
    result INFO vivid-ffplay "$(calc "$EPOCHREALTIME - $t0") s wall, CPU: $(tail -n 1 "$T/ffplay.out")"
  else
    result INFO vivid-ffplay "ffplay is not installed: no comparison"
  fi
fi

# The viewer's window on vivid's HDMI input: its picture is the bars; a new
# DV timing is seen by the signal watch (new title, window placed again);
# vivid's disconnect while streaming stops it; a reloaded vivid opens again.
viewer_has() { [ "$(grep -c -- "$1" "$T/viewer.out")" -ge "${2:-1}" ]; }
# By the clock: under TCG a busy viewer slows every poll of wait_until.
wait_for() {  # seconds command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.5
  done
}
viewer_step() {  # name seconds pattern [count]
  if wait_for "$2" viewer_has "$3" "${4:-1}"; then
    result PASS "$1" "$(grep -- "$3" "$T/viewer.out" | tail -n 1)"
  else
    result FAIL "$1" "no \"$3\" (${4:-1}) in the viewer's output"
  fi
}
if wanted vivid-viewer && [ -x "$VIEWER_PROBE" ] && hdmi 640 480 59; then
  # Full range: vivid's limited-range samples of the blue bar decode to 188
  # (BT.601) or 189 (BT.709) rather than 191 (see the bars cases).
  pattern 2 0 1
  rm -f "$T/viewer.in"
  mkfifo "$T/viewer.in"
  (cd "$T" && QT_QPA_PLATFORM=offscreen timeout 400 "$VIEWER_PROBE" "$CARD" \
    < "$T/viewer.in" > "$T/viewer.out" 2>&1) &
  viewer=$!
  exec 8> "$T/viewer.in"
  viewer_step vivid-viewer-open 90 '^title: .* - 640x480 60p 48kHz - FW:'
  viewer_step vivid-viewer-running 30 '^buttons: run=0 stop=1'
  viewer_step vivid-viewer-placed 30 '^size: 650x'
  echo "grab $RES/vivid-viewer.png" >&8
  if wait_for 30 viewer_has '^picture:' && viewer_has '^picture: .* max error [0-3]$'; then
    result PASS vivid-viewer-bars "$(grep '^picture:' "$T/viewer.out" | tail -n 1)"
  else
    result FAIL vivid-viewer-bars "$(grep '^picture:' "$T/viewer.out" | tail -n 1)"
  fi
  # A new signal on the HDMI input: the receiver detects other timings
  # (720x480, not larger: under TCG a busy viewer slows the whole guest).
  ctl -c dv_timings="$(menu_index dv_timings 720x480p59)",dv_timings_signal_mode=4
  viewer_step vivid-viewer-signal-change 120 '^title: .* - 720x480 60p 48kHz - FW:'
  viewer_step vivid-viewer-replaced 60 '^size: 730x'
  opened=$(grep -c '^buttons: run=0 stop=1' "$T/viewer.out")
  ctl -c disconnect=1
  viewer_step vivid-viewer-disconnect 60 '^buttons: run=0 stop=0' 3
  # vivid comes back by itself once every descriptor of the node is closed;
  # failing that, a reload of the module brings it back.
  if wait_for 20 viewer_has '^buttons: run=0 stop=1' $((opened + 1)); then
    result PASS vivid-viewer-reopen "opened again when vivid reconnected"
  elif wait_for 30 rmmod vivid; then
    result PASS vivid-viewer-released "vivid unloads: the viewer closed its node"
    if vivid_load; then
      NODE=$(vivid_node)
      viewer_step vivid-viewer-reopen 120 '^buttons: run=0 stop=1' $((opened + 1))
    else
      result FAIL vivid-viewer-reopen "cannot load vivid again"
    fi
  elif viewer_has '^buttons: run=0 stop=1' $((opened + 1)); then
    result PASS vivid-viewer-reopen "opened again when vivid reconnected"
  else
    result FAIL vivid-viewer-released "vivid stays in use: $(lsmod | grep '^vivid')"
  fi
  viewer_has '^title: .* - 720x480 60p 48kHz - FW:' 2 &&
    result PASS vivid-viewer-reopen-title "$(grep '^title:' "$T/viewer.out" | tail -n 1)"
  echo quit >&8
  exec 8>&-
  wait "$viewer"
  rc=$?
  if [ $rc = 0 ] && viewer_has '^exit$'; then
    result PASS vivid-viewer-no-crash "the viewer closed normally"
  else
    result FAIL vivid-viewer-no-crash "exit $rc"
  fi
  cp "$T/viewer.out" "$RES/viewer.log"
fi
# Format choice: every format and size the library lists for the webcam input
# chosen and streamed; above 640x480 only the first format (TCG is slow).
if wanted vivid-modes; then
  webcam 320 180 30 && pattern 2 0 0
  probe_case vivid-modes modes "$CARD" 307200
fi

# The sound path: snd-aloop stands in for the device's sound (vivid has none),
# paired with the video by QZN_AUDIO_DEVICE; the library's output goes to the
# loop's second substream and is read back. 44.1 kHz: the rate followed.
aloop_ready() { [ -e /proc/asound/Loopback ] && ls /dev/snd/pcmC*D1c >/dev/null 2>&1; }
if wanted vivid-sound; then
  if [ -e "$NODE" ] || vivid_load; then
    NODE=$(vivid_node)
    if modprobe -d /run/qzn/modules snd-aloop pcm_substreams=2 && wait_until 30 aloop_ready; then
      webcam 320 180 30 && pattern 2 0 0
      probe_case vivid-sound sound "$CARD" Loopback 44100
      grep -h 'latency' "$T/vprobe.out" | sed 's/^/INFO bench-sound: /' >> "$RES/summary"
    else
      result FAIL vivid-sound "cannot load snd-aloop"
    fi
    rmmod snd-aloop 2>/dev/null
  else
    result FAIL vivid-sound "no vivid"
  fi
fi

# Recording without a window: viewer --record from vivid, snd-aloop's capture
# side as its sound (silence: nothing plays into the loop), the file read
# back and decoded through libavformat.
if wanted vivid-record; then
  if [ -e "$NODE" ] || vivid_load; then
    NODE=$(vivid_node)
    if modprobe -d /run/qzn/modules snd-aloop pcm_substreams=2 && wait_until 30 aloop_ready; then
      webcam 320 180 15 && pattern 2 0 0
      rm -f "$T/record.mkv"
      QZN_AUDIO_DEVICE=hw:Loopback,1,0 timeout 300 "$BUILD/viewer/qt/viewer" -d "$CARD" \
        --record "$T/record.mkv" --seconds 4 > "$T/record.out" 2>&1
      rc=$?
      if [ $rc = 0 ] && grep -q 'with sound' "$T/record.out"; then
        result PASS vivid-record "$(tail -n 1 "$T/record.out")"
      else
        result FAIL vivid-record "exit $rc: $(tr '\n' '|' < "$T/record.out")"
      fi
      timeout 120 "$BUILD/tests/kernel/qzn_record_check" "$T/record.mkv" 320 180 60 15 audio \
        > "$T/record-check.out" 2>&1
      while read -r line; do
        case $line in
          "record: PASS "*) result PASS vivid-record-readback "${line#record: PASS }" ;;
          "record: FAIL "*) result FAIL vivid-record-readback "${line#record: FAIL }" ;;
        esac
      done < "$T/record-check.out"
      grep -q '^record: ' "$T/record-check.out" ||
        result FAIL vivid-record-readback "$(tr '\n' '|' < "$T/record-check.out")"
    else
      result FAIL vivid-record "cannot load snd-aloop"
    fi
    rmmod snd-aloop 2>/dev/null
  else
    result FAIL vivid-record "no vivid"
  fi
fi
rmmod vivid 2>/dev/null
return 0
