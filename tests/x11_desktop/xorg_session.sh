#!/usr/bin/env bash
# A real X session for the desktop tests: Xorg with the dummy video driver on a display of its
# own, two monitors through RandR, a window manager (openbox unless named), and private session and "system"
# buses. Source it after tests/e2e/lib.sh and e2e_setup_dirs, then:
#   x11_start_xorg                       Xorg on a free display (exports DISPLAY); exits 77 unless root
#   x11_two_monitors                     DUMMY0 1920x1080 at 0,0 and DUMMY1 1280x1024 at 1920,0
#   x11_start_wm [NAME]                  a window manager (openbox unless named; none: no window
#                                        manager); waits until it manages the screen
#   x11_start_buses                      private buses: DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS
#   x11_program_session                  all of the above for a run of the program: private XDG
#                                        folders, the gallery and settings paths, shell traces
#   x11_wait_for CMD... [--secs N]       runs CMD until it succeeds (default 30 s)
#   check NAME CMD...                    a PASS or FAIL line for NAME by CMD's outcome
#   x11_helper_start NAME READY CMD...   a helper that takes commands on standard input
#                                        (output $E2E_TMP/NAME.out); waits for a line matching READY
#   x11_helper_say NAME LINE             sends LINE and waits for the helper's "done LINE"
#   x11_helper_stop NAME                 closes its input and waits for it to end
#   x11_line_count NAME REGEX            how many lines of NAME's output match REGEX
# Everything started here ends when the script exits.
X11_PIDS=()
declare -gA X11_HELPER_FD=() X11_HELPER_PID=()

x11_cleanup() {
  local pid
  for pid in "${X11_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  # A window manager caught by SIGTERM inside Xlib (fluxbox) can hang for good: killed after 10 s.
  for pid in "${X11_PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  e2e_cleanup
}

x11_start_xorg() {
  if [[ "$(id -u)" -ne 0 ]]; then
    echo "SKIP: Xorg with the dummy driver needs root here"
    exit 77
  fi
  if [[ ! -e /usr/lib/xorg/modules/drivers/dummy_drv.so ]]; then
    echo "SKIP: xserver-xorg-video-dummy is not installed"
    exit 77
  fi
  trap x11_cleanup EXIT
  mkdir -p "$E2E_TMP/xorg.conf.d"
  cat >"$E2E_TMP/xorg.conf" <<'EOF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1200
  EndSubSection
EndSection
EOF
  # -displayfd: the server picks a free display itself, so parallel tests never share one.
  Xorg -config "$E2E_TMP/xorg.conf" -configdir "$E2E_TMP/xorg.conf.d" -logfile "$E2E_TMP/xorg.log" \
    -noreset -nolisten tcp -displayfd 3 3>"$E2E_TMP/xorg.display" >"$E2E_TMP/xorg.out" 2>&1 &
  X11_PIDS+=($!)
  e2e_await_display "$E2E_TMP/xorg.display" "${X11_PIDS[-1]}" 300 && return 0
  echo "x11: Xorg did not start: $(tail -5 "$E2E_TMP/xorg.out")" >&2
  exit 1
}

x11_two_monitors() {
  xrandr --newmode 1280x1024_dummy1 108.88 1280 1360 1496 1712 1024 1025 1028 1060 -HSync +Vsync 2>/dev/null
  xrandr --addmode DUMMY1 1280x1024_dummy1 &&
    xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --output DUMMY1 --mode 1280x1024_dummy1 --pos 1920x0 ||
    { echo "x11: xrandr could not set up two monitors" >&2; exit 1; }
  x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 2"'
}

x11_start_wm() {
  local wm="${1:-openbox}"
  [[ "$wm" == none ]] && return 0
  if ! command -v "$wm" >/dev/null; then
    echo "SKIP: $wm is not installed"
    exit 77
  fi
  # Each window manager keeps its settings under a home of its own here.
  mkdir -p "$E2E_TMP/wm-home"
  case "$wm" in
    openbox) HOME="$E2E_TMP/wm-home" openbox --sm-disable >"$E2E_TMP/$wm.out" 2>&1 & ;;
    fluxbox)
      # No background of its own: its setter would pop up a message window where none is wanted.
      echo 'background: none' >"$E2E_TMP/fluxbox-overlay"
      printf 'session.styleOverlay: %s\n' "$E2E_TMP/fluxbox-overlay" >"$E2E_TMP/fluxbox-init"
      HOME="$E2E_TMP/wm-home" fluxbox -rc "$E2E_TMP/fluxbox-init" >"$E2E_TMP/$wm.out" 2>&1 & ;;
    # ctwm with no .ctwmrc in that home runs on its compiled-in settings, as a user's stock one
    # does: it places new windows itself (random placement), with no click.
    *) HOME="$E2E_TMP/wm-home" "$wm" >"$E2E_TMP/$wm.out" 2>&1 & ;;
  esac
  X11_PIDS+=($!)
  x11_wait_for bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { echo "x11: $wm did not start: $(cat "$E2E_TMP/$wm.out")" >&2; exit 1; }
}

x11_start_buses() {
  local kind
  for kind in session system; do
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$E2E_TMP/$kind-bus" \
      --print-address=3 3>"$E2E_TMP/$kind-bus.address" >/dev/null 2>&1 &
    X11_PIDS+=($!)
  done
  x11_wait_for test -s "$E2E_TMP/system-bus.address" || exit 1
  x11_wait_for test -s "$E2E_TMP/session-bus.address" || exit 1
  DBUS_SESSION_BUS_ADDRESS="$(head -1 "$E2E_TMP/session-bus.address")"
  DBUS_SYSTEM_BUS_ADDRESS="$(head -1 "$E2E_TMP/system-bus.address")"
  export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS
}

x11_wait_for() {
  local secs=30 i
  if [[ "${*: -2:1}" == --secs ]]; then secs="${*: -1}"; set -- "${@:1:$#-2}"; fi
  for i in $(seq 1 $((secs * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

x11_helper_start() {
  local name="$1" ready="$2" fd
  shift 2
  rm -f "$E2E_TMP/$name.in"
  mkfifo "$E2E_TMP/$name.in"
  "$@" <"$E2E_TMP/$name.in" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" &
  X11_PIDS+=($!)
  X11_HELPER_PID[$name]=$!
  exec {fd}>"$E2E_TMP/$name.in"
  X11_HELPER_FD[$name]=$fd
  e2e_wait_log "$name" "$ready" 30 || { echo "x11: helper $name did not start: $(cat "$E2E_TMP/$name.err")" >&2; return 1; }
}

x11_line_count() { grep -cE -- "$2" "$E2E_TMP/$1.out" 2>/dev/null; }

x11_helper_say() {
  local name="$1" line="$2" before i
  before="$(grep -cxF -- "done $line" "$E2E_TMP/$name.out")"
  echo "$line" >&"${X11_HELPER_FD[$name]}"
  for i in $(seq 1 300); do
    (($(grep -cxF -- "done $line" "$E2E_TMP/$name.out") > before)) && return 0
    sleep 0.1
  done
  echo "x11: helper $name did not do: $line" >&2
  return 1
}

x11_helper_stop() {
  local name="$1" fd="${X11_HELPER_FD[$1]}"
  exec {fd}>&-
  wait "${X11_HELPER_PID[$name]}" 2>/dev/null
}

x11_program_session() {
  e2e_setup_dirs
  x11_start_xorg
  x11_two_monitors
  x11_start_wm
  x11_start_buses
  e2e_ident_dirs
  export ORISELLE_SHELL_TRACE=1
}

check() { if "${@:2}"; then e2e_pass "$1"; else e2e_fail "$1"; fi; }
