#!/usr/bin/env bash
# The whole program on a real X session with two monitors and openbox: one wallpaper window per
# monitor with its own label and media, placed at the monitor's position and size; another
# program's full-screen window pauses only the monitor it covers, and so does an override-redirect
# window past the window manager; a minimised window and one on another workspace pause nothing;
# a screen saver or a locked session pauses every monitor; the program's own main window counts
# only while it is really on screen; monitors are live.
# Usage: desktop_test.sh PROGRAM X_APP SESSION_SERVICES
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/xorg_session.sh"
PROGRAM="$1"
APP="$2"
SERVICES="$3"

x11_program_session

convert -size 64x64 'xc:#c03020' "$E2E_GALLERY/red.png"
convert -size 64x64 'xc:#2040c0' "$E2E_GALLERY/blue.png"
printf '{"fullscreenPause": true, "wallpaperAssignments": {"wallpaper-DUMMY0": "%s", "wallpaper-DUMMY1": "%s"}, "storageRoot": null}\n' \
  "$E2E_GALLERY/red.png" "$E2E_GALLERY/blue.png" >"$E2E_SETTINGS"

x11_helper_start services '^ready$' "$SERVICES" --saver --logind || exit 1
e2e_start main "$PROGRAM" --hidden

paused_line() { echo "^\[fullscreen\] wallpaper-$1 已暂停$"; }
resumed_line() { echo "^\[fullscreen\] wallpaper-$1 已恢复$"; }
count() { x11_line_count main "$1"; }
# Waits until the line for a monitor occurs more often than N times.
wait_more() {
  local regex="$1" n="$2" i
  for i in $(seq 1 300); do
    (($(count "$regex") > n)) && return 0
    sleep 0.1
  done
  return 1
}
# State of a monitor: the last of its paused/resumed lines.
state_of() { grep -E "^\[fullscreen\] wallpaper-$1 已(暂停|恢复)$" "$E2E_TMP/main.out" | tail -1 | sed 's/.* //'; }
# Waits for a monitor to reach a state.
wait_state() {
  local i
  for i in $(seq 1 300); do
    [[ "$(state_of "$1")" == "$2" ]] && return 0
    sleep 0.1
  done
  return 1
}
# A state held over three ticks of the watcher (2 s each).
holds() {
  local before
  before="$(count "^\[fullscreen\] ")"
  sleep 7
  [[ "$(state_of "$1")" == "$2" && "$(count "^\[fullscreen\] ")" == "$before" ]]
}

# ---- one wallpaper per monitor, with its own label, media, position and size ----
e2e_wait_log main '^\[wallpaper\] 已恢复 wallpaper-DUMMY0$' 90 && e2e_wait_log main '^\[wallpaper\] 已恢复 wallpaper-DUMMY1$' 90
check "both monitors restored" e2e_log_has main '^\[wallpaper\] 已恢复 wallpaper-DUMMY1$'
check "labels and monitors: DUMMY0 1920x1080 at 0,0" \
  e2e_log_has main '^\[wallpaper\] wallpaper-DUMMY0: monitor=Some\("DUMMY0"\) pos=\(0,0\) size=1920x1080 '
check "labels and monitors: DUMMY1 1280x1024 at 1920,0" \
  e2e_log_has main '^\[wallpaper\] wallpaper-DUMMY1: monitor=Some\("DUMMY1"\) pos=\(1920,0\) size=1280x1024 '
geometries=""
for i in $(seq 1 300); do
  geometries="$(for w in $(e2e_mapped_windows 'Morvelane Wallpaper'); do e2e_geometry "$w"; done | sort)"
  [[ "$geometries" == $'0 0 1920 1080\n1920 0 1280 1024' ]] && break
  sleep 0.1
done
check "one wallpaper window on each monitor at its position and size [$(echo $geometries)]" \
  test "$geometries" == $'0 0 1920 1080\n1920 0 1280 1024'
e2e_wait_log main '^\[wallpaper-debug\] \{.*"label":"wallpaper-DUMMY0".*"mode":"image"' 60
e2e_wait_log main '^\[wallpaper-debug\] \{.*"label":"wallpaper-DUMMY1".*"mode":"image"' 60
shown="" colours=no
for i in $(seq 1 100); do
  e2e_screenshot "$E2E_TMP/screen.png"
  shown="$(e2e_pixels "$E2E_TMP/screen.png" "960 540" "2560 512" | tr '\n' ' ')"
  read -r r0 g0 b0 r1 g1 b1 <<<"$shown"
  if e2e_near "$r0" "$g0" "$b0" 192 48 32 && e2e_near "$r1" "$g1" "$b1" 32 64 192; then colours=yes; break; fi
  sleep 0.3
done
check "each monitor shows its own wallpaper (red, blue): $shown" test "$colours" == yes

# ---- another program's full-screen window pauses only its monitor ----
wait_state DUMMY0 已恢复 && wait_state DUMMY1 已恢复
check "first tick: both monitors may play" test "$(state_of DUMMY0)$(state_of DUMMY1)" == 已恢复已恢复
x11_helper_start player '^window ' "$APP" --class Player --geometry 400x300+2100+100 || exit 1
x11_helper_say player fullscreen
check "a full-screen window on DUMMY1 pauses DUMMY1" wait_state DUMMY1 已暂停
check "... and not DUMMY0" test "$(count "$(paused_line DUMMY0)")" == 0
x11_helper_say player minimize
check "minimising it resumes DUMMY1" wait_state DUMMY1 已恢复
check "a minimised full-screen window pauses nothing" holds DUMMY1 已恢复
x11_helper_say player restore
check "restored, it pauses DUMMY1 again" wait_state DUMMY1 已暂停
x11_helper_say player "desktop 2"
check "moved to another workspace, it resumes DUMMY1" wait_state DUMMY1 已恢复
check "a full-screen window on another workspace pauses nothing" holds DUMMY1 已恢复
x11_helper_say player "desktop 0"
check "back on this workspace, it pauses DUMMY1" wait_state DUMMY1 已暂停
x11_helper_say player quit
check "closing it resumes DUMMY1" wait_state DUMMY1 已恢复
check "DUMMY0 was never paused by it" test "$(count "$(paused_line DUMMY0)")" == 0

# ---- an override-redirect window (a game or a screen locker past the window manager) ----
x11_helper_start locker '^window ' "$APP" --class Locker --geometry 1280x1024+1920+0 --override-redirect 1 || exit 1
check "an override-redirect window covering DUMMY1 pauses it under openbox" wait_state DUMMY1 已暂停
check "... and not DUMMY0" test "$(count "$(paused_line DUMMY0)")" == 0
x11_helper_say locker quit
check "closing it resumes DUMMY1" wait_state DUMMY1 已恢复

# ---- the user away: every monitor ----
for lock in saver locked; do
  x11_helper_say services "$lock on"
  check "$lock: DUMMY0 paused" wait_state DUMMY0 已暂停
  check "$lock: DUMMY1 paused" wait_state DUMMY1 已暂停
  x11_helper_say services "$lock off"
  check "$lock off: DUMMY0 resumes" wait_state DUMMY0 已恢复
  check "$lock off: DUMMY1 resumes" wait_state DUMMY1 已恢复
done

# ---- the program's own main window counts while it is on screen ----
e2e_start second "$PROGRAM"
e2e_wait_exit second 30 >/dev/null
main_wid="$(e2e_find_window Oriselle 30)"
x11_helper_start helper '^window ' "$APP" --class Helper --geometry 10x10+0+0 || exit 1
x11_helper_say helper minimize
x11_helper_say helper "fullscreen-of $main_wid"
check "the main window full screen pauses its monitor" wait_state DUMMY0 已暂停
x11_helper_say helper "minimize-of $main_wid"
check "minimised from outside, it no longer counts" wait_state DUMMY0 已恢复
e2e_start third "$PROGRAM"
e2e_wait_exit third 30 >/dev/null
check "shown again, full screen, it pauses its monitor again" wait_state DUMMY0 已暂停
xdotool windowunmap "$main_wid"
check "unmapped from outside, it no longer counts" wait_state DUMMY0 已恢复

# ---- the monitors as they are now ----
xrandr --addmode DUMMY1 1024x768
xrandr --output DUMMY1 --mode 1024x768 --pos 1920x0
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "1024/.*x768/.*+1920+0"'
x11_helper_start small '^window ' "$APP" --class Small --geometry 300x200+2000+100 || exit 1
x11_helper_say small fullscreen
check "after a layout change, a window covering the resized DUMMY1 pauses it" wait_state DUMMY1 已暂停
x11_helper_say small quit
wait_state DUMMY1 已恢复

check "no sanitizer report" e2e_sanitizer_clean main
e2e_stop main
if [[ $E2E_FAILURES -ne 0 ]]; then
  e2e_dump main services player
  grep '^\[fullscreen\]' "$E2E_TMP/main.out"
fi
exit $((E2E_FAILURES > 0))
