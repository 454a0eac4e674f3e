#!/usr/bin/env bash
# Metadata back-fill at start: videos in the gallery without a .json side file get one, with the
# keyframe warning for a file whose only keyframe is its first frame.
# Usage: backfill_test.sh PROGRAM
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs

# 10 s at 25 fps with one keyframe at 0 ms: the tail without a keyframe is the whole 10 s.
e2e_make_video "$E2E_GALLERY/one-keyframe.mp4" 320 240 10 25 1000 "color=c=0x3060a0" || exit 1
# 3 s at 30 fps with a keyframe every second.
e2e_make_video "$E2E_GALLERY/regular.mp4" 160 120 3 30 30 "testsrc" || exit 1

e2e_start main "$PROGRAM" --hidden
for name in one-keyframe.mp4 regular.mp4; do
  if e2e_wait_log main "^\[gallery\] 补探测 ${name//./\\.}: [0-9]+x[0-9]+\$" 60; then
    e2e_pass "back-fill logged $name"
  else
    e2e_fail "no back-fill line for $name"
  fi
done

# The side file is complete once its line is printed; read each one whole.
risky="$(cat "$E2E_GALLERY/.thumbs/one-keyframe.mp4.json" 2>/dev/null)"
regular="$(cat "$E2E_GALLERY/.thumbs/regular.mp4.json" 2>/dev/null)"
if [[ "$risky" == *'"kfRisk":"编码结构异常：片尾约 10 秒没有关键帧"'* && "$risky" == *'"width":320'* && "$risky" == *'"durationMs":10000'* ]]; then
  e2e_pass "one-keyframe.mp4.json warns of 10 s without a keyframe"
else
  e2e_fail "one-keyframe.mp4.json: ${risky:-missing}"
fi
fields_ok=1
for field in '"width":160' '"height":120' '"fpsNum":30' '"fpsDen":1' '"durationMs":3000'; do
  [[ "$regular" == *"$field"* ]] || fields_ok=0
done
if ((fields_ok)) && [[ "$regular" != *kfRisk* ]]; then
  e2e_pass "regular.mp4.json holds size, frame rate and duration and no warning"
else
  e2e_fail "regular.mp4.json: ${regular:-missing}"
fi

e2e_finish main
