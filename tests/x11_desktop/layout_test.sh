#!/usr/bin/env bash
# The whole program while the monitors change under it, on a real X session (Xorg's dummy driver,
# openbox): a second monitor set up while a hidden start is under way, or a second before it,
# gets its saved wallpaper; each wallpaper window follows its own monitor when the monitors swap
# places and when one changes its mode; a monitor switched off has its window hidden and its
# video released, and one switched on again (--auto, then back to its place) gets its wallpaper
# back.
# Usage: layout_test.sh PROGRAM
source "$(dirname "$0")/../e2e/lib.sh"
source "$(dirname "$0")/xorg_session.sh"
PROGRAM="$1"

e2e_setup_dirs
x11_start_xorg
x11_start_wm
x11_start_buses
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

convert -size 64x64 'xc:#c03020' "$E2E_GALLERY/red.png"
e2e_make_video "$E2E_GALLERY/blue.mp4" 320 240 4 25 25 "color=c=0x2040c0" || exit 1
printf '{"fullscreenPause": true, "wallpaperAssignments": {"wallpaper-DUMMY0": "%s", "wallpaper-DUMMY1": "%s"}, "storageRoot": null}\n' \
  "$E2E_GALLERY/red.png" "$E2E_GALLERY/blue.mp4" >"$E2E_SETTINGS"

# The rectangles of the mapped wallpaper windows, sorted, on one line.
geometries() {
  local w
  for w in $(e2e_mapped_windows 'Morvelane Wallpaper'); do e2e_geometry "$w"; done | sort | paste -sd ';'
}
# The monitors' rectangles as RandR reports them, in the same form.
monitor_geometries() {
  xrandr --listmonitors | awk 'NR > 1 { split($3, g, /[\/x+]/); print g[5], g[6], g[1], g[3] }' | sort | paste -sd ';'
}
# Waits until the wallpaper windows have exactly these rectangles.
wait_geometries() {
  local i
  for i in $(seq 1 300); do
    [[ "$(geometries)" == "$1" ]] && return 0
    sleep 0.1
  done
  echo "wallpaper windows: $(geometries); monitors: $(monitor_geometries)"
  return 1
}
# Whether a screenshot shows these colours at these points: "X Y" "R G B" pairs.
colours_match() {
  local file="$1" r g b
  shift
  while (($#)); do
    read -r r g b < <(e2e_pixels "$file" "$1")
    # shellcheck disable=SC2086
    e2e_near "$r" "$g" "$b" $2 || return 1
    shift 2
  done
}
# Waits until the screen shows them (60 s at most); says what it showed when it does not.
wait_colours() {
  local end=$((SECONDS + 60)) args=("$@") shown
  while ((SECONDS < end)); do
    e2e_screenshot "$E2E_TMP/screen.png"
    colours_match "$E2E_TMP/screen.png" "$@" && return 0
    sleep 0.3
  done
  shown="$(while ((${#args[@]})); do e2e_pixels "$E2E_TMP/screen.png" "${args[0]}"; args=("${args[@]:2}"); done | paste -sd ',')"
  echo "shown: $shown; wallpaper windows: $(geometries)"
  cp "$E2E_TMP/screen.png" "${TMPDIR:-/tmp}/oriselle-layout-screen.png" 2>/dev/null
  return 1
}
debug_lines() { x11_line_count main "^\[wallpaper-debug\] \{.*\"label\":\"wallpaper-DUMMY1\".*\"mode\":\"$1\""; }
wait_debug_more() {
  local mode="$1" n="$2" i
  for i in $(seq 1 300); do
    (($(debug_lines "$mode") > n)) && return 0
    sleep 0.1
  done
  return 1
}
RED="192 48 32"
BLUE="32 64 192"

# ---- monitors set up while a hidden start is under way, and one second before the next ----
# Xorg starts with DUMMY0 alone (1600x1200); the session sets both up as the program starts,
# here just as the restore looks at the monitors.
e2e_start first "$PROGRAM" --hidden
e2e_wait_log first '^\[wallpaper\] 恢复上次的壁纸分配' 90
x11_two_monitors
check "a monitor set up while the program starts gets its wallpaper" \
  e2e_wait_log first '^\[wallpaper\] 已恢复 wallpaper-DUMMY1$' 90
check "... and each window lies over its monitor" wait_geometries "0 0 1920 1080;1920 0 1280 1024"
check "... (the first program still runs)" e2e_running first
e2e_stop first
check "... without a sanitizer report" e2e_sanitizer_clean first
xrandr --output DUMMY1 --off
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 1"'
xrandr --output DUMMY1 --mode 1280x1024_dummy1 --pos 1920x0
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 2"'
sleep 1
e2e_start main "$PROGRAM" --hidden
check "a monitor set up a second before a start gets its wallpaper" \
  e2e_wait_log main '^\[wallpaper\] 已恢复 wallpaper-DUMMY1$' 90
check "... and so does the first one" e2e_log_has main '^\[wallpaper\] 已恢复 wallpaper-DUMMY0$'
check "each window over its monitor" wait_geometries "0 0 1920 1080;1920 0 1280 1024"
e2e_wait_log main '^\[wallpaper-debug\] \{.*"label":"wallpaper-DUMMY1".*"mode":"video"' 60
check "each monitor shows its own wallpaper" wait_colours "960 540" "$RED" "2560 512" "$BLUE"

# ---- the monitors swap places ----
xrandr --output DUMMY1 --pos 0x0 --output DUMMY0 --pos 1280x0
check "after a swap each window follows its monitor" wait_geometries "0 0 1280 1024;1280 0 1920 1080"
check "... and shows its own picture there" wait_colours "640 512" "$BLUE" "2240 540" "$RED"

# ---- a mode change ----
xrandr --addmode DUMMY1 1024x768
xrandr --output DUMMY1 --mode 1024x768
check "after a mode change the window has the new size" wait_geometries "0 0 1024 768;1280 0 1920 1080"
check "... and the picture fills it" wait_colours "1000 740" "$BLUE" "2240 540" "$RED"

# ---- switched off: hidden, its video released, its assignment kept ----
videos_before="$(debug_lines video)"
empty_before="$(debug_lines empty)"
xrandr --output DUMMY1 --off
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 1"'
check "a monitor switched off has its window hidden" wait_geometries "$(monitor_geometries)"
check "... and its page lets go of the video" wait_debug_more empty "$empty_before"
check "... its saved assignment stays" grep -q '"wallpaper-DUMMY1": "'"$E2E_GALLERY"'/blue.mp4"' "$E2E_SETTINGS"

# ---- switched on again: --auto puts it over the first monitor's corner, then back to its place ----
xrandr --output DUMMY1 --auto
x11_wait_for bash -c 'xrandr --listmonitors | grep -q "Monitors: 2"'
check "switched on again it gets its wallpaper back over the first monitor" wait_geometries "$(monitor_geometries)"
check "... and plays its video again" wait_debug_more video "$videos_before"
xrandr --output DUMMY1 --mode 1280x1024_dummy1 --pos 1920x0 --output DUMMY0 --pos 0x0
check "moved back, each window over its monitor" wait_geometries "0 0 1920 1080;1920 0 1280 1024"
check "... each with its own picture" wait_colours "960 540" "$RED" "2560 512" "$BLUE"

e2e_finish main
