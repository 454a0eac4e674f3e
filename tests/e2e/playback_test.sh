#!/usr/bin/env bash
# A numbered clip restored as the wallpaper at a hidden start, read back from the screen by
# frame_probe while it loops:
#   - from the window's mapping to its first frame nothing light shows (the root is black, so a
#     light capture can only be the wallpaper window before its page painted);
#   - over several whole loops every frame number of the clip shows, and the numbers only go
#     forward: no older frame within a loop, no loop that starts over after its first frames, and
#     none at the first play.
# A capture can miss a frame on a loaded machine and the engine may drop one under load, so
# "every frame" is checked over the loops together, watching for up to 100 s until each frame
# number has shown in one of them: a frame that never shows in any loop is one the player skips
# every time (such as the clip's end before the restart).
# Usage: playback_test.sh PROGRAM FRAME_PROBE
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
PROBE="$2"
LABEL="wallpaper-screen"
SIZE=640x400
FRAMES=60
LOOPS=4
SECONDS_MAX=100

e2e_setup_dirs
E2E_XVFB_ARGS="-br" e2e_start_xvfb "${SIZE}x24" || exit 1
e2e_ident_dirs
media="$E2E_GALLERY/numbered.mp4"
"$E2E_DIR/make_numbered_clip.sh" "$media" 640 400 2 30 || exit 1
e2e_write_assignment "$LABEL" "$media"

e2e_start main "$PROGRAM" --hidden
"$PROBE" --screen "$SIZE" --clip "$SIZE" --frames "$FRAMES" --fps 30 --interval-ms 4 --first-timeout 90 \
  --loops "$LOOPS" --until-all-seen --seconds "$SECONDS_MAX" --trace "$E2E_TMP/frames.txt" >"$E2E_TMP/probe.out" 2>&1
cat "$E2E_TMP/probe.out" | grep -v '^loop[0-9]' | sed 's/^/  probe: /'
value() { sed -n "s/^$1=//p" "$E2E_TMP/probe.out" | head -1; }

if [[ "$(value first_frame_ms)" =~ ^[0-9]+$ ]]; then
  e2e_pass "the wallpaper showed its first frame"
  if [[ "$(value light_samples)" == 0 ]]; then
    e2e_pass "nothing light before the first frame ($(value dark_samples) dark captures, brightest $(value max_luma_before))"
  else
    e2e_fail "$(value light_samples) light captures before the first frame (brightest $(value max_luma_before) of 255)"
  fi
  loops="$(value loops)"
  if ((loops >= LOOPS)); then
    e2e_pass "$loops whole loops seen"
  else
    e2e_fail "only ${loops:-0} whole loops seen in $SECONDS_MAX s"
  fi
  if [[ "$(value never_seen)" == - ]]; then
    e2e_pass "every frame number 0-$((FRAMES - 1)) showed"
  else
    e2e_fail "frames that never showed in $loops loops: $(value never_seen)"
  fi
  back="$(value backwards)" restarted="$(value backwards_at_restart)" at_start="$(value backwards_at_start)"
  if [[ "$back" == 0 && "$restarted" == 0 && "$at_start" == 0 ]]; then
    e2e_pass "no step backwards: within loops, loops started over, at the first play"
  else
    e2e_fail "steps backwards: within loops $back, loops started over in their first frames $restarted, at the first play $at_start"
  fi
else
  e2e_fail "no frame of the clip showed"
fi
e2e_running main || e2e_fail "the program ended"
e2e_stop main
e2e_sanitizer_clean main || e2e_fail "sanitizer report on stderr"
if [[ $E2E_FAILURES -ne 0 ]]; then
  grep '^loop[0-9]' "$E2E_TMP/probe.out"
  e2e_dump main
fi
exit $((E2E_FAILURES > 0))
