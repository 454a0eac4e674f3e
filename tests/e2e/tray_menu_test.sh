#!/usr/bin/env bash
# The XEmbed tray icon's menu, opened and closed by real right clicks (XTEST) over and over, as a
# user does: each right click on the icon opens the menu, the next one closes it, and the menu
# keeps opening after an Escape. Its last entry, chosen from the keyboard, ends the program.
# No session bus, so the icon is an XEmbed one, in a system tray: the test tray (TRAY is the
# path of x11_test_tray), a real panel's (TRAY=trayer) or the window manager's own (TRAY=wm:
# IceWM's task bar).
# Usage: tray_menu_test.sh PROGRAM TRAY WM(openbox|icewm|none)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../x11_desktop/xorg_session.sh"
PROGRAM="$1"
TRAY="$2"
WM="$3"
CYCLES=6

e2e_setup_dirs
trap x11_cleanup EXIT
e2e_start_xvfb 1280x1024x24 || exit 1
x11_start_wm "$WM"
export ORISELLE_SHELL_TRACE=1
if [[ "$TRAY" == wm ]]; then
  :  # the window manager's own task bar holds the tray (IceWM's)
elif [[ "$TRAY" == tint2 ]]; then
  HOME="$E2E_TMP" tint2 >"$E2E_TMP/tint2.out" 2>&1 &
  X11_PIDS+=($!)
elif [[ "$TRAY" == trayer ]]; then
  trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 \
    >"$E2E_TMP/trayer.out" 2>&1 &
  X11_PIDS+=($!)
else
  x11_helper_start tray '^ready$' "$TRAY" 100 100 || exit 1
fi
e2e_start main "$PROGRAM" --hidden
check "the icon docks in the system tray" e2e_wait_log main '^\[shell\] tray shown by a host$' 120
((E2E_FAILURES == 0)) || { e2e_dump main; exit 1; }

# The icon: the program's small window bearing the tooltip as its title, found while no menu is
# up (an open menu has a small window of that title too, off screen). Its place is read before
# every click: a tray may move or size it.
icon_id() {
  local id x y w
  for id in $(xdotool search --onlyvisible --name '^Oriselle$' 2>/dev/null); do
    read -r x y w _ <<<"$(e2e_geometry "$id")"
    ((x >= 0 && y >= 0 && w <= 64)) && { echo "$id"; return 0; }
  done
  return 1
}
x11_wait_for icon_id --secs 30 || { e2e_fail "no icon window"; e2e_dump main; exit 1; }
ICON="$(icon_id)"
right_click_icon() {
  local x y w h
  read -r x y w h <<<"$(e2e_geometry "$ICON")"
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
}
# The menu is up: a viewable pop-up menu window of the program.
menu_up() {
  local id
  for id in $(xdotool search --onlyvisible --class '^oriselle$' 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU || continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
# Down when two looks in a row find no menu (a look can miss a window that goes away meanwhile).
menu_down() { ! menu_up && ! menu_up; }
menus() { x11_line_count main '^\[shell\] tray menu shown$'; }
more_menus_than() { (($(menus) > $1)); }
opens() {
  local before
  before="$(menus)"
  right_click_icon
  x11_wait_for more_menus_than "$before" --secs 20 && x11_wait_for menu_up --secs 20
}
# A menu keeps itself up when the button comes up within half a second of the press that
# opened it, so the closing click comes a moment after the menu is seen, as a user's does. One
# click each way: a menu that needs a second click to close is the fault users see.
closes() {
  sleep 0.7
  right_click_icon
  x11_wait_for menu_down --secs 10
}

for i in $(seq 1 "$CYCLES"); do
  if opens; then e2e_pass "right click $((2 * i - 1)) opens the menu"; else e2e_fail "right click $((2 * i - 1)) opens the menu"; break; fi
  if closes; then e2e_pass "right click $((2 * i)) closes it"; else e2e_fail "right click $((2 * i)) closes it"; break; fi
done

# ---- Escape with the menu closed, then open; Escape closes the open menu ----
xdotool key Escape
check "after an Escape a right click opens the menu" opens
xdotool key Escape
check "... and an Escape closes it" x11_wait_for menu_down --secs 10
check "... and the next right click opens it again" opens

# ---- its last entry, 退出, from the keyboard: the program ends with 0 ----
xdotool key Up
xdotool key Return
code="$(e2e_wait_exit main 60)"
check "退出 chosen in the menu ends the program with 0 (got $code)" test "$code" == 0
unset "E2E_PIDS[main]"
check "no sanitizer report" e2e_sanitizer_clean main
((E2E_FAILURES == 0)) || e2e_dump main
exit $((E2E_FAILURES > 0))
