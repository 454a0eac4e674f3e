#!/usr/bin/env bash
# Start-up restore of a saved wallpaper, the whole program under Xvfb:
#   video    a gallery MP4 assigned to the monitor fills it after start
#   image    a gallery PNG assigned to the monitor fills it after start
#   outside  an MP4 outside the asset scope: the asset channel refuses it, the monitor stays black
#            and the program runs on
#   cut      the restored MP4, once shown, is cut short in place: the program reports that the
#            wallpaper cannot play (not a silent freeze) and runs on
# Usage: restore_test.sh PROGRAM video|image|outside|cut
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
CASE="$2"
LABEL="wallpaper-screen"   # Xvfb's one RandR output is called "screen"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1
# The cut comes once our source element loops the clip itself (its log on stderr says when).
if [[ "$CASE" == cut ]]; then export GST_DEBUG=oriselleasset:5 GST_DEBUG_NO_COLOR=1; fi

# A solid colour, so any pixel of the monitor tells whether the media covers it.
case "$CASE" in
  video|cut)
    media="$E2E_GALLERY/green.mp4"
    e2e_make_video "$media" 320 240 2 25 25 "color=c=0x20c040" || exit 1
    want_mode=video want_rgb="32 192 64" ;;
  image)
    media="$E2E_GALLERY/red.png"
    convert -size 320x240 xc:'#d04020' "$media" || exit 1
    want_mode=image want_rgb="208 64 32" ;;
  outside)
    media="$E2E_TMP/outside/green.mp4"
    mkdir -p "$(dirname "$media")"
    e2e_make_video "$media" 320 240 2 25 25 "color=c=0x20c040" || exit 1
    want_mode=video want_rgb="0 0 0" ;;
  *) echo "unknown case $CASE"; exit 2 ;;
esac
e2e_write_assignment "$LABEL" "$media"

# Hidden, so no main window covers any part of the monitor.
e2e_start main "$PROGRAM" --hidden
if e2e_wait_log main "^\[wallpaper\] 已恢复 $LABEL\$" 60; then
  e2e_pass "$CASE: the saved assignment was restored"
else
  e2e_fail "$CASE: no restore of $LABEL"
fi

debug="^\[wallpaper-debug\] \{.*\"label\":\"$LABEL\".*\"mode\":\"$want_mode\""
case "$CASE" in
  video|cut)
    # The page reports again once the element has read the file's header.
    if e2e_wait_log main "$debug.*" 60 && e2e_wait_log main "^\[wallpaper-debug\] .*\"label\":\"$LABEL\".*\"intrinsic\":\"320x240\".*\"mode\":\"video\"" 60; then
      e2e_pass "video: the page reported mode video with the intrinsic size 320x240"
    else
      e2e_fail "video: no [wallpaper-debug] line with mode video and intrinsic 320x240"
    fi ;;
  image)
    if e2e_wait_log main "$debug" 60; then
      e2e_pass "image: the page reported mode image"
    else
      e2e_fail "image: no [wallpaper-debug] line with mode image"
    fi ;;
  outside)
    if e2e_wait_log main "$debug" 60 && e2e_wait_log main '^\[shell\] asset refused asset://localhost/.*outside%2Fgreen\.mp4$' 30; then
      e2e_pass "outside: the page asked for the video and the asset channel refused it"
    else
      e2e_fail "outside: no refused asset request for the video outside the scope"
    fi ;;
esac

# Points spread over the monitor, away from the warm-up window that peeks in at the bottom right.
points=("640 512" "120 120" "1200 120" "120 960" "1200 960")
ok=0 black_since=0
for attempt in $(seq 1 60); do
  e2e_screenshot "$E2E_TMP/screen.png"
  ok=1
  bad=""
  mapfile -t seen < <(e2e_pixels "$E2E_TMP/screen.png" "${points[@]}")
  for i in "${!points[@]}"; do
    # shellcheck disable=SC2086
    if ! e2e_near ${seen[$i]:-999 999 999} $want_rgb 40; then
      ok=0
      bad="$bad (${points[$i]/ /,})=${seen[$i]// /,}"
    fi
  done
  if [[ "$CASE" != outside ]]; then
    ((ok)) && break
  else
    # Under load the page may paint late (white until then); once black it must stay black
    # while the refused video is tried, and nothing may show through.
    if ((ok)); then
      ((black_since == 0)) && black_since=$attempt
      ((attempt - black_since >= 12)) && break
    elif ((black_since != 0)); then
      bad="$bad (after being black)"
      break
    fi
  fi
  sleep 0.25
done
if [[ "$CASE" == outside ]] && ((ok && attempt - black_since < 12)); then
  ok=0
  bad=" black only for the last $((attempt - black_since)) looks"
fi
if ((ok)); then
  e2e_pass "$CASE: the monitor shows rgb($want_rgb) all over"
else
  e2e_fail "$CASE: screen pixels differ from rgb($want_rgb):$bad"
fi

if [[ "$CASE" == cut ]]; then
  loops=0
  for i in $(seq 1 600); do
    loops=$(grep -c 'seeking back to the start' "$E2E_TMP/main.err" 2>/dev/null)
    ((loops >= 2)) && break
    sleep 0.1
  done
  ((loops >= 2)) || e2e_fail "cut: the source did not loop the clip twice"
  truncate -s 1000 "$media"
  if e2e_wait_log main "^\[wallpaper\] $LABEL 的视频无法播放（错误 [0-9]+）：.*/green\.mp4$" 60; then
    e2e_pass "cut: the program reported that the cut video cannot play"
  else
    e2e_fail "cut: no report within 60 s of the video being cut short"
  fi
fi
if [[ "$CASE" == outside ]]; then
  if e2e_log_has main '"intrinsic":"[1-9]'; then e2e_fail "outside: the page got a picture size"; fi
  sleep 1
fi
if e2e_running main; then
  e2e_pass "$CASE: the program runs on"
else
  e2e_fail "$CASE: the program ended (exit $(cat "$E2E_TMP/main.rc" 2>/dev/null))"
fi
e2e_stop main
e2e_sanitizer_clean main || e2e_fail "$CASE: sanitizer report on stderr"

if [[ $E2E_FAILURES -ne 0 ]]; then
  mkdir -p "${E2E_ARTIFACTS:-$E2E_TMP}" && cp "$E2E_TMP/screen.png" "${E2E_ARTIFACTS:-$E2E_TMP}/restore-$CASE-failed.png" 2>/dev/null
  e2e_dump main
fi
exit $((E2E_FAILURES > 0))
