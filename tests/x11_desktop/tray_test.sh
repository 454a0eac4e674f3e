#!/usr/bin/env bash
# The tray through a StatusNotifierWatcher on a private session bus: no watcher at start (the
# XEmbed icon, logged once), the item registering when one appears and again after it restarts,
# its properties (tooltip, icon pixmap, menu), Activate showing the main window, ContextMenu
# opening the menu at the pointer, and the exported menu's entries working.
# Usage: tray_test.sh PROGRAM X_APP SESSION_SERVICES
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/xorg_session.sh"
PROGRAM="$1"
SERVICES="$3"

x11_program_session
fallback='^\[shell\] 没有 StatusNotifierWatcher，托盘图标改用 XEmbed 系统托盘$'

e2e_start main "$PROGRAM" --hidden
check "start-up finished" e2e_wait_log main '^\[shell\] tray created main-tray$' 90
check "no watcher: the XEmbed icon, logged" e2e_wait_log main "$fallback" 30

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
call /StatusNotifierItem org.kde.StatusNotifierItem.ContextMenu 300 200 >/dev/null
check "ContextMenu opens the menu" e2e_wait_log main '^\[shell\] tray menu shown$' 30
e2e_screenshot "$E2E_TMP/menu.png"
xdotool mousemove 330 212 click 1
check "its first entry, clicked, shows the main window" e2e_find_window Oriselle 30
wid="$(e2e_find_window Oriselle 5)"
[[ -n "$wid" ]] && e2e_close_request "$wid"

# ---- the exported menu: pause relabels, and the watcher's restart re-registers ----
pause_id="$(id_of 暂停壁纸)"
call /MenuBar com.canonical.dbusmenu.Event "$pause_id" clicked '<0>' 0 >/dev/null
x11_wait_for bash -c "gdbus call --session --dest $item --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -q 恢复播放" --secs 20
check "choosing 暂停壁纸 over the bus relabels it 恢复播放" \
  bash -c "gdbus call --session --dest $item --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -q \"'label': <'恢复播放'>\""

x11_helper_stop watcher
x11_helper_start watcher2 '^ready$' "$SERVICES" --watcher || exit 1
check "a restarted watcher gets the item again" e2e_wait_log watcher2 "^registered $item " 30
check "the fallback was logged once" test "$(x11_line_count main "$fallback")" == 1

quit_id="$(id_of 退出)"
call /MenuBar com.canonical.dbusmenu.Event "$quit_id" clicked '<0>' 0 >/dev/null
code="$(e2e_wait_exit main 30)"
check "退出 ends the program with 0 (got $code)" test "$code" == 0
check "no sanitizer report" e2e_sanitizer_clean main
[[ $E2E_FAILURES -ne 0 ]] && e2e_dump main watcher watcher2
exit $((E2E_FAILURES > 0))
