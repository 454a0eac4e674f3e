#!/usr/bin/env bash
# A desktop without a tray (openbox on a private session bus: no StatusNotifierWatcher, nobody
# owning _NET_SYSTEM_TRAY_S0). Closing the main window minimises it: it stays in the window
# manager's client list, the wallpaper plays on, and activating it from the desktop brings it
# back. The page offers 退出, which ends the program as the tray's quit does. A system tray that
# starts later, then a watcher that starts later, are picked up: closing hides the window again.
# The later tray is a real panel's (trayer), which gives the icon back to the root window when it
# ends, as panels do.
# With MODE hidden, the program starts as a log-in's autostart does (--hidden): without a tray
# host the window comes up minimised, a panel that starts later takes it into its tray, and the
# panel's end gives it back.
# Usage: no_tray_test.sh PROGRAM PROBE_MODULE SESSION_SERVICES [MODE]
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../x11_desktop/xorg_session.sh"
PROGRAM="$1"
MODULE="$2"
SERVICES="$3"
MODE="${4:-}"
LABEL="wallpaper-screen"

e2e_setup_dirs
trap x11_cleanup EXIT
export E2E_XCLOSE="${E2E_XCLOSE:-$(dirname "$PROGRAM")/../tests/e2e/e2e_xclose}"
e2e_start_xvfb 1280x1024x24 || exit 1
x11_start_wm
x11_start_buses
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1
media="$E2E_GALLERY/red.png"
convert -size 320x240 xc:'#d04020' "$media" || exit 1
e2e_write_assignment "$LABEL" "$media"

# Scripts run in the main window's page by the probe module.
e2e_page_probe "$MODULE" "$PROGRAM"
js_is() { [[ "$(js "$1")" == "$2" ]]; }
quit_shown='!!document.querySelector("[data-test=header-quit]")'

# The window manager's view of a client: listed, and its WM_STATE (1 normal, 3 iconic).
listed() { xprop -root _NET_CLIENT_LIST | grep -qi "$(printf '0x%x' "$1")"; }
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | awk '/window state/{print $3}'; }
iconic() { [[ "$(wm_state "$1")" == Iconic ]]; }
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wallpaper_shown() { [[ -n "$(wallpaper_ids)" ]]; }
# The wallpaper window: mapped, as big as the screen.
wallpaper_ids() {
  local id w h
  for id in $(xdotool search --onlyvisible --class '^oriselle$' 2>/dev/null); do
    read -r _ _ w h <<<"$(e2e_geometry "$id")"
    ((w == 1280 && h == 1024)) && echo "$id"
  done
}

# The main window as the window manager lists it (it may be iconic, so not visible).
main_client() {
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | sed 's/^[^#]*#//; s/,/ /g'); do
    xprop -id "$id" WM_NAME 2>/dev/null | grep -q '= "Oriselle"$' && { echo "$id"; return 0; }
  done
  return 1
}
start_trayer() {
  env -u GTK_MODULES -u LD_PRELOAD trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 \
    >"$E2E_TMP/trayer.out" 2>&1 &
  trayer_pid=$!
  X11_PIDS+=($trayer_pid)
}

if [[ "$MODE" == hidden ]]; then
  e2e_start main "$PROGRAM" --hidden
  check "the wallpaper plays" x11_wait_for wallpaper_shown --secs 60
  check "no tray host: the hidden start's window comes up" e2e_wait_log main '^\[tray\] 没有托盘显示图标' 60
  wid="$(x11_wait_for main_client --secs 30 && main_client)"
  check "... listed by the window manager" test -n "$wid"
  check "... minimised" x11_wait_for iconic "$wid" --secs 20
  check "... and the page offers 退出" x11_wait_for js_is "$quit_shown" true --secs 60
  start_trayer
  check "a later system tray gets the icon" e2e_wait_log main '^\[shell\] tray shown by a host$' 30
  check "... and takes the window back: hidden" x11_wait_for bash -c "! xwininfo -id $wid | grep -q IsViewable && ! xprop -id $wid WM_STATE | grep -q Iconic" --secs 20
  check "... the wallpaper stays" test -n "$(wallpaper_ids)"
  kill "$trayer_pid"
  check "the tray gone, the window is back minimised" x11_wait_for iconic "$wid" --secs 30
  check "... in the client list" listed "$wid"
  kill -TERM "${E2E_PIDS[main]}"
  code="$(e2e_wait_exit main 60)"
  check "SIGTERM ends the program with 0 (got $code)" test "$code" == 0
  unset "E2E_PIDS[main]"
  check "no sanitizer report" e2e_sanitizer_clean main
  ((E2E_FAILURES == 0)) || e2e_dump main trayer
  exit $((E2E_FAILURES > 0))
fi

e2e_start main "$PROGRAM"
wid="$(e2e_find_window Oriselle 90)" || { e2e_fail "no main window"; e2e_dump main; exit 1; }
check "the wallpaper plays" x11_wait_for wallpaper_shown --secs 60
check "no tray: the page offers 退出" x11_wait_for js_is "$quit_shown" true --secs 60

# ---- close: minimised, still listed, the wallpaper stays; the desktop brings it back ----
e2e_close_request "$wid"
check "close minimises the main window" x11_wait_for iconic "$wid" --secs 20
check "... which stays in the window manager's client list" listed "$wid"
check "... and the wallpaper stays" test -n "$(wallpaper_ids)"
xdotool windowactivate "$wid" 2>/dev/null
check "activated from the desktop, it is back" x11_wait_for bash -c "xwininfo -id $wid | grep -q IsViewable && xprop -id $wid WM_STATE | grep -q Normal" --secs 20

# ---- a panel with a system tray that starts later: the icon docks, close hides again ----
start_trayer
check "a later system tray gets the icon: the program sees it" e2e_wait_log main '^\[shell\] tray shown by a host$' 30
check "... and the page drops 退出" x11_wait_for js_is "$quit_shown" false --secs 30
e2e_close_request "$wid"
check "close now hides the window" x11_wait_for bash -c "! xwininfo -id $wid | grep -q IsViewable" --secs 20
check "... not minimised" test "$(wm_state "$wid")" != Iconic
check "... and the wallpaper stays" test -n "$(wallpaper_ids)"

# ---- the panel ends: minimising again; then a watcher on the bus takes the item ----
kill "$trayer_pid"
check "without the tray the program knows it" e2e_wait_log main '^\[shell\] tray without a host$' 30
check "... and the window hidden in it comes back minimised" x11_wait_for iconic "$wid" --secs 20
check "... in the client list" listed "$wid"
check "... and the page offers 退出 again" x11_wait_for js_is "$quit_shown" true --secs 30
x11_helper_start watcher '^ready$' "$SERVICES" --watcher || exit 1
check "a later watcher gets the item" e2e_wait_log watcher '^registered org\.kde\.StatusNotifierItem-' 30
check "... the program sees it" x11_wait_for bash -c "(( \$(grep -c '^\[shell\] tray shown by a host\$' $E2E_TMP/main.out) >= 2 ))" --secs 30
check "... and the page drops 退出" x11_wait_for js_is "$quit_shown" false --secs 30
x11_helper_stop watcher
check "the watcher gone, the page offers 退出 again" x11_wait_for js_is "$quit_shown" true --secs 30

# ---- 退出 on the page: a real click ends the program as the tray's quit does ----
xdotool windowactivate "$wid" 2>/dev/null
x11_wait_for viewable "$wid" --secs 20
# Clicked until the program ends: a click while the window manager still brings the window up
# can go astray.
for attempt in 1 2 3 4 5; do
  read -r wx wy _ _ <<<"$(e2e_geometry "$wid")"
  read -r bx by <<<"$(js "(() => { const r = document.querySelector('[data-test=header-quit]').getBoundingClientRect(); return (r.x + r.width / 2 | 0) + ' ' + (r.y + r.height / 2 | 0) })()" | tr -d '"')"
  xdotool mousemove --sync $((wx + bx)) $((wy + by)) click 1
  code="$(e2e_wait_exit main 15)" && break
done
check "退出 on the page ends the program with 0 (got $code)" test "$code" == 0
check "... after the wallpaper left the desktop layer" e2e_log_has main "^\[shell\] native state $LABEL: .* layer=false\$"
unset "E2E_PIDS[main]"
check "no sanitizer report" e2e_sanitizer_clean main
((E2E_FAILURES == 0)) || e2e_dump main watcher trayer
exit $((E2E_FAILURES > 0))
