#!/usr/bin/env bash
# What a wallpaper window shows of its video when the frames go to the window directly (the
# program does so where there is no GPU) and when the engine paints them:
#   - a 16:9 still clip of four coloured quarters with red edges, and the same clip tagged as
#     turned a quarter (rotate=90), on a 4:3 screen: each shows as the page lays it out (cover:
#     the red edges cut off, the quarters where they belong, turned), in the same places both
#     ways;
#   - without MIT-SHM the engine paints the video itself;
#   - with the main window open beside the wallpaper: paused, a window put over part of it and
#     taken away leaves the frame drawn again there; an image applied after the video shows
#     (nothing of the video stays over it).
# Usage: video_window_test.sh PROGRAM PROBE_MODULE X_APP
source "$(dirname "$0")/lib.sh"
PROGRAM="$1" MODULE="$2" X_APP="$3"

e2e_setup_dirs
e2e_ident_dirs
export GST_DEBUG="orisellevideo:5" GST_DEBUG_NO_COLOR=1

# Quarters: green top left, blue top right, yellow bottom left, magenta bottom right; the
# outer 80 of 640 columns red.
quad="$E2E_TMP/quad.mp4" turned="$E2E_TMP/quad90.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=red:s=640x360:r=30:d=2" -vf \
  "drawbox=x=80:y=0:w=240:h=180:c=0x00ff00:t=fill,drawbox=x=320:y=0:w=240:h=180:c=0x0000ff:t=fill,drawbox=x=80:y=180:w=240:h=180:c=0xffff00:t=fill,drawbox=x=320:y=180:w=240:h=180:c=0xff00ff:t=fill" \
  -c:v libx264 -pix_fmt yuv420p -preset veryfast "$quad" || exit 1
ffmpeg -nostdin -v error -y -i "$quad" -c copy -metadata:s:v:0 rotate=90 "$turned" || exit 1
cp "$quad" "$E2E_GALLERY/quad.mp4"
cp "$turned" "$E2E_GALLERY/quad90.mp4"

GREEN="0 255 0" BLUE="0 0 255" YELLOW="255 255 0" MAGENTA="255 0 255" RED="255 0 0"
colour_name() {
  local r g b c
  read -r r g b <<<"$1"
  for c in GREEN BLUE YELLOW MAGENTA RED; do
    # shellcheck disable=SC2086
    e2e_near $r $g $b ${!c} 70 && { echo "$c"; return; }
  done
  echo "other($r,$g,$b)"
}
# Prints the colour names at the points, space-separated.
colours_at() {
  local file="$1" line out=""
  shift
  while read -r line; do out+="$(colour_name "$line") "; done < <(e2e_pixels "$file" "$@")
  echo "${out% }"
}
# Waits until the screen shows WANT at the points; prints what it showed last.
wait_colours() {
  local want="$1" seconds="$2" i got=""
  shift 2
  for i in $(seq 1 $((seconds * 4))); do
    e2e_screenshot "$E2E_TMP/shot.png"
    got="$(colours_at "$E2E_TMP/shot.png" "$@")"
    [[ "$got" == "$want" ]] && { echo "$got"; return 0; }
    sleep 0.25
  done
  echo "$got"
  return 1
}
presented() { grep -q "showing the video of" "$E2E_TMP/$1.err" 2>/dev/null; }

# ---- the layout, both ways, on 640x480 ----
e2e_start_xvfb 640x480x24 || exit 1
# Quarter centres, and points near the four edges (where the red edges would show if not cut).
points=("160 120" "480 120" "160 360" "480 360" "4 100" "636 100" "200 4" "200 476")
declare -A expected=(
  [quad]="GREEN BLUE YELLOW MAGENTA GREEN BLUE GREEN YELLOW"
  # Tagged rotate=90 by ffmpeg: shown turned a quarter counterclockwise, as ffmpeg's own
  # autorotation shows it (the right column on top, the top row to the left).
  [quad90]="BLUE MAGENTA GREEN YELLOW BLUE MAGENTA BLUE GREEN"
)
for clip in quad quad90; do
  e2e_write_assignment wallpaper-screen "$E2E_GALLERY/$clip.mp4"
  for direct in 1 0; do
    name="$clip-$direct"
    ORISELLE_DIRECT_VIDEO=$direct e2e_start "$name" "$PROGRAM" --hidden
    if got="$(wait_colours "${expected[$clip]}" 90 "${points[@]}")"; then
      e2e_pass "$clip, direct=$direct: $got"
    else
      e2e_fail "$clip, direct=$direct: the screen shows $got, not ${expected[$clip]}"
      e2e_dump "$name"
    fi
    if [[ $direct == 1 ]] && ! presented "$name"; then e2e_fail "$clip: the frames did not go to the window directly"; fi
    if [[ $direct == 0 ]] && presented "$name"; then e2e_fail "$clip: ORISELLE_DIRECT_VIDEO=0 still showed the frames directly"; fi
    e2e_running "$name" || e2e_fail "$name: the program ended"
    e2e_stop "$name"
    e2e_sanitizer_clean "$name" || { e2e_fail "$name: sanitizer report"; e2e_dump "$name"; }
  done
done
kill "$E2E_XVFB_PID" 2>/dev/null
wait "$E2E_XVFB_PID" 2>/dev/null

# ---- an X server without MIT-SHM: the engine paints ----
E2E_XVFB_ARGS="-extension MIT-SHM" e2e_start_xvfb 640x480x24 || exit 1
e2e_write_assignment wallpaper-screen "$E2E_GALLERY/quad.mp4"
ORISELLE_DIRECT_VIDEO=1 e2e_start noshm "$PROGRAM" --hidden
if got="$(wait_colours "${expected[quad]}" 90 "${points[@]}")"; then
  e2e_pass "without MIT-SHM the video shows: $got"
else
  e2e_fail "without MIT-SHM the screen shows $got"
  e2e_dump noshm
fi
presented noshm && e2e_fail "without MIT-SHM the frames were still sent to the window"
e2e_stop noshm
kill "$E2E_XVFB_PID" 2>/dev/null
wait "$E2E_XVFB_PID" 2>/dev/null

# ---- beside the main window: paused and uncovered, then an image after the video ----
# No backing store: what a window uncovers is drawn again only by its own client.
E2E_XVFB_ARGS="-bs" e2e_start_xvfb 1920x1080x24 || exit 1
convert -size 640x360 "xc:#20c0c0" "$E2E_GALLERY/teal.png" || exit 1
e2e_write_assignment wallpaper-screen "$E2E_GALLERY/quad.mp4"
e2e_page_probe "$MODULE" "$PROGRAM"
ORISELLE_DIRECT_VIDEO=1 ORISELLE_SHELL_TRACE=1 e2e_start main "$PROGRAM"
e2e_find_window Oriselle 60 >/dev/null || { e2e_fail "no main window"; e2e_finish main; }
# The main window (860x600) sits in the middle; these points are the wallpaper's, one per quarter.
wall=("400 200" "1520 200" "400 880" "1520 880")
if got="$(wait_colours "GREEN BLUE YELLOW MAGENTA" 90 "${wall[@]}")"; then
  e2e_pass "the wallpaper plays beside the main window: $got"
else
  e2e_fail "beside the main window the wallpaper shows $got"
fi
js "document.querySelector('[data-test=header-settings]').focus()" >/dev/null
xdotool key --clearmodifiers Menu
js_until "!!document.querySelector('[data-test=menu-pause]')" 20 || e2e_fail "no page menu"
paused_frames() { grep -c "a frame at .* while paused" "$E2E_TMP/main.err"; }
before="$(paused_frames)"
js "document.querySelector('[data-test=menu-pause]').click()" >/dev/null
e2e_wait_log main '^\[shell\] bridge call main: set_user_paused' 20 || e2e_fail "the page menu did not pause"
for _ in $(seq 1 100); do (($(paused_frames) > before)) && break; sleep 0.2; done
(($(paused_frames) > before)) || e2e_fail "the video did not pause"
# A window over the top left quarter, then gone: the paused frame is drawn there again.
x11_app_in="$E2E_TMP/app.in"
mkfifo "$x11_app_in"
"$X_APP" --geometry 500x300+100+50 <"$x11_app_in" >"$E2E_TMP/app.out" 2>&1 &
app_pid=$!
exec 8>"$x11_app_in"
e2e_wait_log app '^window ' 30 || e2e_fail "the covering window did not show"
sleep 0.5
echo quit >&8
exec 8>&-
wait "$app_pid" 2>/dev/null
if got="$(wait_colours "GREEN GREEN" 10 "300 100" "500 300")"; then
  e2e_pass "paused, the part a window uncovered shows the frame again: $got"
else
  e2e_fail "paused, the uncovered part shows $got"
fi
# The image after the video.
js "document.querySelector('[data-test=card][aria-label=\"teal.png\"]')?.click()" >/dev/null
TEAL="32 192 192"
teal_all() {
  local shot="$E2E_TMP/shot.png" line
  e2e_screenshot "$shot"
  while read -r line; do
    # shellcheck disable=SC2086
    e2e_near $line $TEAL 40 || return 1
  done < <(e2e_pixels "$shot" "${wall[@]}")
}
# Once the page shows the image, the video's picture must not linger over it (the removed video
# element would keep it until the script engine collects it).
e2e_wait_log main '^\[wallpaper-debug\] .*"label":"wallpaper-screen".*"mode":"image"' 60 || e2e_fail "the page did not show the image"
shown=""
for _ in $(seq 1 20); do teal_all && { shown=1; break; }; sleep 0.25; done
if [[ -n "$shown" ]]; then
  e2e_pass "the image applied after the video shows, with nothing of the video over it"
else
  e2e_fail "after applying the image the wallpaper shows $(colours_at "$E2E_TMP/shot.png" "${wall[@]}")"
fi
e2e_finish main
