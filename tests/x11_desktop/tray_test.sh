#!/usr/bin/env bash
# The tray through a StatusNotifierWatcher on a private session bus: no watcher at start (the
# XEmbed icon in a system tray, logged once), the item registering when one appears and again
# after it restarts, its properties (tooltip, icon pixmap, menu), Activate showing the main
# window, ContextMenu opening the menu at the pointer on either monitor, the XEmbed icon's own
# right click opening it at its pointer after that, and the exported menu's entries working.
# Usage: tray_test.sh PROGRAM X_APP SESSION_SERVICES TRAY
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/xorg_session.sh"
PROGRAM="$1"
SERVICES="$3"
TRAY="$4"

x11_program_session
fallback='^\[shell\] 没有 StatusNotifierWatcher，托盘图标改用 XEmbed 系统托盘$'

# A system tray keeping the XEmbed icon at 100,100.
x11_helper_start tray '^ready$' "$TRAY" 100 100 || exit 1
e2e_start main "$PROGRAM" --hidden
check "start-up finished" e2e_wait_log main '^\[shell\] tray created main-tray$' 90
check "no watcher: the XEmbed icon, logged" e2e_wait_log main "$fallback" 30
check "... docked in the system tray" e2e_wait_log tray '^docked ' 30

x11_helper_start watcher '^ready$' "$SERVICES" --watcher || exit 1
check "a watcher that appears gets the item" e2e_wait_log watcher '^registered org\.kde\.StatusNotifierItem-' 30
check "... and the item says it is hosted" e2e_wait_log main '^\[shell\] tray hosted by StatusNotifierWatcher$' 30
item="$(grep -m1 '^registered ' "$E2E_TMP/watcher.out" | cut -d' ' -f2)"

prop() {
  gdbus call --session --dest "$item" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" 2>&1
}
check "tooltip Oriselle: $(prop ToolTip)" test "$(prop ToolTip)" == "(<('', @a(iiay) [], 'Oriselle', '')>,)"
check "left click is not a menu" test "$(prop ItemIsMenu)" == "(<false>,)"
check "the menu is exported: $(prop Menu)" test "$(prop Menu)" == "(<objectpath '/MenuBar'>,)"
check "the icon comes as pixmaps, 32x32 first" bash -c "[[ \"\$(gdbus call --session --dest $item --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconPixmap)\" == '(<[(32, 32, [byte '* ]]"
check "no icon file is written" test -z "$(find "$XDG_RUNTIME_DIR" -name 'tray-icon-*')"

call() {
  gdbus call --session --dest "$item" --object-path "$1" --method "$2" -- "${@:3}" 2>&1
}
layout="$(call /MenuBar com.canonical.dbusmenu.GetLayout 0 -1 '[]')"
labels="$(grep -oE "'label': <'[^']*'>|'type': <'separator'>" <<<"$layout" | sed -E "s/'label': <'([^']*)'>/\1/; s/'type': <'separator'>/-/" | tr '\n' ' ')"
check "menu entries in order: $labels" test "$labels" == "显示主窗口 暂停壁纸 - 启动动态壁纸 恢复静态壁纸 - 退出 "
id_of() { grep -oE "\(([0-9]+), \{'label': <'$1'>" <<<"$(call /MenuBar com.canonical.dbusmenu.GetLayout 0 -1 '[]')" | grep -oE '[0-9]+' | head -1; }

# ---- Activate shows the main window ----
check "hidden start: no main window" test -z "$(e2e_mapped_windows Oriselle)"
call /StatusNotifierItem org.kde.StatusNotifierItem.Activate 10 10 >/dev/null
check "Activate shows the main window" e2e_find_window Oriselle 30
wid="$(e2e_find_window Oriselle 5)"
[[ -n "$wid" ]] && e2e_close_request "$wid"
x11_wait_for test -z "$(e2e_mapped_windows Oriselle)" --secs 10

# ---- ContextMenu opens the menu where the pointer is; its first entry shows the window ----
menus() { x11_line_count main '^\[shell\] tray menu shown$'; }
# Waits for one more menu than N.
wait_menu() {
  local i
  for i in $(seq 1 300); do
    (($(menus) > $1)) && return 0
    sleep 0.1
  done
  return 1
}
# Whether one of the program's windows is on screen with its top-left corner at X,Y (the menu
# lies a pixel or so off the point it opens at).
menu_at() {
  local id gx gy rest
  for id in $(xdotool search --onlyvisible --class '^oriselle$' 2>/dev/null); do
    read -r gx gy rest <<<"$(e2e_geometry "$id")"
    ((gx >= $1 - 2 && gx <= $1 + 2 && gy >= $2 - 2 && gy <= $2 + 2)) && return 0
  done
  return 1
}
# The main window (not the menu, which bears the same title) is on screen.
main_shown() {
  local id w
  for id in $(e2e_mapped_windows Oriselle); do
    read -r _ _ w _ <<<"$(e2e_geometry "$id")"
    ((w >= 400)) && return 0
  done
  return 1
}
# Clicks the first entry of the menu that opened at X,Y (30,12 from there) until the main window
# shows; a menu ignores a release that comes right after it opened. Then closes the main window.
first_entry_shows_main() {
  local i
  for i in 1 2 3 4 5; do
    xdotool mousemove "$(($1 + 30))" "$(($2 + 12))" click 1
    if x11_wait_for main_shown --secs 3; then
      e2e_close_request "$(e2e_find_window Oriselle 5)"
      x11_wait_for bash -c '! xdotool search --onlyvisible --name "^Oriselle$"' --secs 10
      return 0
    fi
    menu_at "$1" "$2" || return 1
  done
  return 1
}
for point in "300 200" "2500 600"; do
  read -r px py <<<"$point"
  before="$(menus)"
  call /StatusNotifierItem org.kde.StatusNotifierItem.ContextMenu "$px" "$py" >/dev/null
  check "ContextMenu $px $py opens the menu" wait_menu "$before"
  check "... there" x11_wait_for menu_at "$px" "$py" --secs 10
  check "... and its first entry, clicked, shows the main window" first_entry_shows_main "$px" "$py"
done

# ---- the exported menu: pause relabels, and the watcher's restart re-registers ----
pause_id="$(id_of 暂停壁纸)"
call /MenuBar com.canonical.dbusmenu.Event "$pause_id" clicked '<0>' 0 >/dev/null
x11_wait_for bash -c "gdbus call --session --dest $item --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -q 恢复播放" --secs 20
check "choosing 暂停壁纸 over the bus relabels it 恢复播放" \
  bash -c "gdbus call --session --dest $item --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -q \"'label': <'恢复播放'>\""

# ---- the watcher leaves: the XEmbed icon's right click opens the menu at its own pointer ----
icon_shown() { (($(x11_line_count tray '^shown$') > $1)); }
shown_before="$(x11_line_count tray '^shown$')"
x11_helper_stop watcher
check "without the watcher the XEmbed icon shows in the tray again" x11_wait_for icon_shown "$shown_before"
read -r ix iy iw ih <<<"$(e2e_geometry "$(grep '^docked ' "$E2E_TMP/tray.out" | tail -1 | cut -d' ' -f2)")"
px=$((ix + iw / 2)) py=$((iy + ih / 2))
before="$(menus)"
xdotool mousemove "$px" "$py" click 3
check "a right click on the XEmbed icon opens the menu" wait_menu "$before"
check "... at the pointer, not where ContextMenu opened it last" x11_wait_for menu_at "$px" "$py" --secs 10
check "... and its first entry, clicked, shows the main window" first_entry_shows_main "$px" "$py"

x11_helper_start watcher2 '^ready$' "$SERVICES" --watcher || exit 1
check "a restarted watcher gets the item again" e2e_wait_log watcher2 "^registered $item " 30
check "the fallback was logged once" test "$(x11_line_count main "$fallback")" == 1

quit_id="$(id_of 退出)"
call /MenuBar com.canonical.dbusmenu.Event "$quit_id" clicked '<0>' 0 >/dev/null
code="$(e2e_wait_exit main 30)"
check "退出 ends the program with 0 (got $code)" test "$code" == 0
check "no sanitizer report" e2e_sanitizer_clean main
[[ $E2E_FAILURES -ne 0 ]] && e2e_dump main watcher watcher2 tray
exit $((E2E_FAILURES > 0))
