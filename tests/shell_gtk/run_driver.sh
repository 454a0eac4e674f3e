#!/usr/bin/env bash
# Runs the GTK shell driver under Xvfb with private XDG folders and a generated test video.
# Arguments after the driver go to it (--late-answers ROUNDS).
set -euo pipefail
driver="$1"
shift
source "$(dirname "$0")/../e2e/lib.sh"
e2e_setup_dirs
video_args=()
if command -v ffmpeg >/dev/null; then
  ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=30 -t 3 -c:v libx264 -pix_fmt yuv420p \
    -movflags +faststart "$E2E_TMP/clip.mp4" && video_args=(--video "$E2E_TMP/clip.mp4")
fi
# The system's handler for tel: links, in the private folders: it writes what it was given.
mkdir -p "$XDG_DATA_HOME/applications"
printf '#!/bin/sh\nprintf %%s "$1" >"%s/opened.tmp" && mv "%s/opened.tmp" "%s/opened.txt"\n' \
  "$E2E_TMP" "$E2E_TMP" "$E2E_TMP" >"$E2E_TMP/tel-handler.sh"
chmod +x "$E2E_TMP/tel-handler.sh"
printf '[Desktop Entry]\nType=Application\nName=tel handler\nExec=%s %%u\nMimeType=x-scheme-handler/tel;\nNoDisplay=true\n' \
  "$E2E_TMP/tel-handler.sh" >"$XDG_DATA_HOME/applications/oriselle-test-tel.desktop"
# And for folders: it writes the folder it was given.
printf '#!/bin/sh\nprintf %%s "$1" >"%s/revealed.tmp" && mv "%s/revealed.tmp" "%s/revealed.txt"\n' \
  "$E2E_TMP" "$E2E_TMP" "$E2E_TMP" >"$E2E_TMP/folder-handler.sh"
chmod +x "$E2E_TMP/folder-handler.sh"
printf '[Desktop Entry]\nType=Application\nName=folder handler\nExec=%s %%f\nMimeType=inode/directory;\nNoDisplay=true\n' \
  "$E2E_TMP/folder-handler.sh" >"$XDG_DATA_HOME/applications/oriselle-test-folder.desktop"
printf '[Default Applications]\nx-scheme-handler/tel=oriselle-test-tel.desktop\ninode/directory=oriselle-test-folder.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
e2e_start_xvfb
status=0
timeout 270 "$driver" "$@" "${video_args[@]}" --opened "$E2E_TMP/opened.txt" --revealed "$E2E_TMP/revealed.txt" >"$E2E_TMP/driver.log" 2>"$E2E_TMP/driver.err" || status=$?
cat "$E2E_TMP/driver.log"
if [[ $status -ne 0 ]]; then tail -30 "$E2E_TMP/driver.err"; fi
exit $status
