#!/usr/bin/env bash
# Runs the GTK shell driver under Xvfb with private XDG folders and a generated test video.
set -euo pipefail
driver="$1"
source "$(dirname "$0")/../e2e/lib.sh"
e2e_setup_dirs
video_args=()
if command -v ffmpeg >/dev/null; then
  ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=30 -t 3 -c:v libx264 -pix_fmt yuv420p \
    -movflags +faststart "$E2E_TMP/clip.mp4" && video_args=(--video "$E2E_TMP/clip.mp4")
fi
e2e_start_xvfb
status=0
timeout 120 "$driver" "${video_args[@]}" >"$E2E_TMP/driver.log" 2>"$E2E_TMP/driver.err" || status=$?
cat "$E2E_TMP/driver.log"
if [[ $status -ne 0 ]]; then tail -30 "$E2E_TMP/driver.err"; fi
exit $status
