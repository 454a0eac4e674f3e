#!/usr/bin/env bash
# The whole program under one window manager on a real X session (Xorg's dummy driver):
# - with no other window, both wallpapers play: the window manager's frames around the program's
#   own windows cover nothing;
# - an override-redirect window over both monitors (a screen locker) pauses both;
# - a monitor switched off and on again at another place, or with --auto, and a storm of changes
#   with a third monitor, leave each shown window where its monitor is now, as the X server has
#   the window after mapping, with its picture reaching the monitor's last rows;
# - with GDK_SCALE=2 and a monitor at an odd position, the window covers every pixel of it.
# Usage: wm_desktop_test.sh PROGRAM X_APP WM   (WM: openbox, icewm, fluxbox, ... or none)
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/xorg_session.sh"
PROGRAM="$1"
APP="$2"
WM="$3"

e2e_setup_dirs
x11_start_xorg
x11_two_monitors
x11_start_wm "$WM"
x11_start_buses
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

# A plain colour with a white square going across it: the corners show the colour, and the
# picture changes with every frame while the video plays.
make_moving_video() {
  ffmpeg -nostdin -v error -y -f lavfi -i "color=c=$2:s=320x240:r=25:d=4" -f lavfi -i "color=c=white:s=40x40:r=25:d=4" \
    -filter_complex "[0][1]overlay=x='mod(t*160,280)':y=100" -c:v libx264 -pix_fmt yuv420p -preset veryfast \
    -x264-params keyint=25:min-keyint=25:scenecut=0 "$1"
}
make_moving_video "$E2E_GALLERY/red.mp4" 0xc03020 || exit 1
make_moving_video "$E2E_GALLERY/blue.mp4" 0x2040c0 || exit 1
make_moving_video "$E2E_GALLERY/green.mp4" 0x30b040 || exit 1
printf '{"fullscreenPause": true, "wallpaperAssignments": {"wallpaper-DUMMY0": "%s", "wallpaper-DUMMY1": "%s", "wallpaper-DUMMY2": "%s"}, "storageRoot": null}\n' \
  "$E2E_GALLERY/red.mp4" "$E2E_GALLERY/blue.mp4" "$E2E_GALLERY/green.mp4" >"$E2E_SETTINGS"
RED="192 48 32"
BLUE="32 64 192"
GREEN="48 176 64"

geometries() {
  local w
  for w in $(e2e_mapped_windows 'Morvelane Wallpaper'); do e2e_geometry "$w"; done | sort | paste -sd ';'
}
monitor_geometries() {
  xrandr --listmonitors | awk 'NR > 1 { split($3, g, /[\/x+]/); print g[5], g[6], g[1], g[3] }' | sort | paste -sd ';'
}
wait_geometries() {
  local i
  for i in $(seq 1 300); do
    [[ "$(geometries)" == "$1" ]] && return 0
    sleep 0.1
  done
  echo "wallpaper windows: $(geometries); monitors: $(monitor_geometries)"
  return 1
}
# Every monitor lies inside a mapped wallpaper window (none of its pixels left uncovered).
monitors_covered() {
  local windows monitor
  windows="$(geometries | tr ';' '\n')"
  while read -r mx my mw mh; do
    awk -v mx="$mx" -v my="$my" -v mw="$mw" -v mh="$mh" \
      '{ if ($1 <= mx && $2 <= my && $1 + $3 >= mx + mw && $2 + $4 >= my + mh) found = 1 } END { exit !found }' \
      <<<"$windows" || return 1
  done < <(monitor_geometries | tr ';' '\n')
}
wait_covered() {
  local i
  for i in $(seq 1 300); do
    monitors_covered && return 0
    sleep 0.1
  done
  echo "wallpaper windows: $(geometries); monitors: $(monitor_geometries)"
  return 1
}
# Waits until the screen shows these colours at these points ("X Y" "R G B" pairs).
wait_colours() {
  local end=$((SECONDS + 60)) args=("$@") ok r g b
  while ((SECONDS < end)); do
    e2e_screenshot "$E2E_TMP/screen.png"
    ok=yes
    set -- "${args[@]}"
    while (($#)); do
      read -r r g b < <(e2e_pixels "$E2E_TMP/screen.png" "$1")
      # shellcheck disable=SC2086
      e2e_near "$r" "$g" "$b" $2 || { ok=no; break; }
      shift 2
    done
    [[ $ok == yes ]] && return 0
    sleep 0.3
  done
  set -- "${args[@]}"
  echo "shown: $(while (($#)); do e2e_pixels "$E2E_TMP/screen.png" "$1"; shift 2; done | paste -sd ',')"
  return 1
}
# Whether the picture in a region (WxH+X+Y) changes: two screenshots half a second apart, up to
# ten tries. A paused video shows the same frame every time.
plays() {
  local i diff
  for i in $(seq 1 10); do
    import -window root -crop "$1" +repage "$E2E_TMP/a.png"
    sleep 0.5
    import -window root -crop "$1" +repage "$E2E_TMP/b.png"
    diff="$(compare -metric AE -fuzz 10% "$E2E_TMP/a.png" "$E2E_TMP/b.png" null: 2>&1 | cut -d' ' -f1)"
    [[ "$diff" =~ ^[0-9]+$ ]] && ((diff > 200)) && return 0
  done
  echo "the picture in $1 did not change (differing pixels: $diff)"
  return 1
}
# ctwm (4.0.3) keeps to the screen size it started with (it follows no RandR change: 3200 x 1080
# here) and keeps a window asked for beyond it at least partly inside it: the window of a monitor
# added at x 3200 lies at x 3184. Where a check needs a window past that width, ctwm gets only
# the wait for a window on each monitor.
one_window_a_monitor() {
  [[ "$(geometries | tr ';' '\n' | grep -c .)" == "$(monitor_geometries | tr ';' '\n' | grep -c .)" ]]
}
check_past_start_width() {
  if [[ "$WM" == ctwm ]]; then
    x11_wait_for one_window_a_monitor
    echo "SKIP: $1 (ctwm places no window past the screen width it started with)"
  else
    check "$@"
  fi
}
state_of() { grep -E "^\[fullscreen\] wallpaper-$1 已(暂停|恢复)$" "$E2E_TMP/main.out" | tail -1 | sed 's/.* //'; }
wait_state() {
  local i
  for i in $(seq 1 300); do
    [[ "$(state_of "$1")" == "$2" ]] && return 0
    sleep 0.1
  done
  return 1
}

# ---- alone on the desktop, both wallpapers play ----
e2e_start main "$PROGRAM" --hidden
e2e_wait_log main '^\[wallpaper\] 已恢复 wallpaper-DUMMY1$' 90
check "[$WM] both monitors restored" e2e_log_has main '^\[wallpaper\] 已恢复 wallpaper-DUMMY0$'
check "[$WM] each window over its monitor" wait_geometries "0 0 1920 1080;1920 0 1280 1024"
e2e_wait_log main '^\[fullscreen\] wallpaper-DUMMY1 ' 60
sleep 5  # two more ticks of the watcher
check "[$WM] nothing paused by the window manager's frames" \
  test "$(grep -c '已暂停' "$E2E_TMP/main.out")$(state_of DUMMY0)$(state_of DUMMY1)" == 0已恢复已恢复
check "[$WM] the video plays on DUMMY0" plays 1600x900+160+90
check "[$WM] the video plays on DUMMY1" plays 1100x900+2010+60

# ---- an override-redirect window over both monitors pauses both ----
x11_helper_start locker '^window ' "$APP" --class Locker --geometry 3200x1080+0+0 --override-redirect 1 || exit 1
check "[$WM] a locker over both monitors pauses DUMMY0" wait_state DUMMY0 已暂停
check "[$WM] ... and DUMMY1" wait_state DUMMY1 已暂停
x11_helper_stop locker
check "[$WM] closing it resumes DUMMY0" wait_state DUMMY0 已恢复
check "[$WM] ... and DUMMY1" wait_state DUMMY1 已恢复

# ---- a monitor switched off and on again at another place ----
xrandr --output DUMMY1 --off
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 1"'
check "[$WM] switched off, its window is hidden" wait_geometries "0 0 1920 1080"
xrandr --output DUMMY1 --mode 1280x1024_dummy1 --pos 1920x56
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 2"'
check "[$WM] on again 56 rows lower, its window is there" wait_geometries "0 0 1920 1080;1920 56 1280 1024"
check "[$WM] ... and its picture reaches the monitor's last row" wait_colours "1925 1075" "$BLUE" "3195 1075" "$BLUE" "2560 60" "$BLUE"

xrandr --output DUMMY1 --off
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 1"'
wait_geometries "0 0 1920 1080" >/dev/null
xrandr --output DUMMY1 --auto
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 2"'
check "[$WM] --off then --auto: each window where its monitor is" wait_geometries "$(monitor_geometries)"
xrandr --output DUMMY1 --mode 1280x1024_dummy1 --pos 1920x0 --output DUMMY0 --pos 0x0
check "[$WM] moved back, each window over its monitor" wait_geometries "0 0 1920 1080;1920 0 1280 1024"

# ---- a storm: a third monitor, then ten changes 70 ms apart ----
xrandr --addmode DUMMY2 1280x1024_dummy1
xrandr --output DUMMY2 --mode 1280x1024_dummy1 --pos 3200x0
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 3"'
check_past_start_width "[$WM] a third monitor gets its wallpaper" wait_geometries "0 0 1920 1080;1920 0 1280 1024;3200 0 1280 1024"
storm=(
  "--output DUMMY2 --off"
  "--output DUMMY1 --pos 3200x0"
  "--output DUMMY2 --mode 1280x1024_dummy1 --pos 1920x0"
  "--output DUMMY1 --off"
  "--output DUMMY2 --off"
  "--output DUMMY1 --mode 1280x1024_dummy1 --pos 1920x40"
  "--output DUMMY2 --mode 1280x1024_dummy1 --pos 3200x0"
  "--output DUMMY2 --off"
  "--output DUMMY1 --pos 3200x0"
  "--output DUMMY2 --mode 1280x1024_dummy1 --pos 1920x0"
)
for change in "${storm[@]}"; do
  # shellcheck disable=SC2086
  xrandr $change
  sleep 0.07
done
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 3"'
check_past_start_width "[$WM] after the storm each window where its monitor is" \
  wait_geometries "0 0 1920 1080;1920 0 1280 1024;3200 0 1280 1024"
check "[$WM] ... each with its own picture" wait_colours "960 200" "$RED" "1925 1020" "$GREEN" "3205 1020" "$BLUE"
check "[$WM] ... playing on DUMMY0" plays 1600x900+160+90
check "[$WM] ... on DUMMY2" plays 1100x900+2010+60
check "[$WM] ... and on DUMMY1" plays 1100x900+3290+60
check "[$WM] no sanitizer report" e2e_sanitizer_clean main
e2e_stop main
[[ $E2E_FAILURES -ne 0 ]] && e2e_dump main

# ---- GDK_SCALE=2, a monitor at an odd position ----
xrandr --output DUMMY2 --off --output DUMMY1 --mode 1280x1024_dummy1 --pos 1921x1
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 2"'
GDK_SCALE=2 e2e_start scaled "$PROGRAM" --hidden
e2e_wait_log scaled '^\[wallpaper\] 已恢复 wallpaper-DUMMY1$' 90
check "[$WM] GDK_SCALE=2: every monitor pixel covered by its window" wait_covered
check "[$WM] ... up to the last column and row of DUMMY1" \
  wait_colours "3200 1024" "$BLUE" "3200 5" "$BLUE" "1925 1024" "$BLUE" "1921 1" "$BLUE"
e2e_finish scaled
