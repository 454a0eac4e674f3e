#!/usr/bin/env bash
# Local files that would hang the program: settings.json is a FIFO, the registry file a link to
# /dev/zero, and the gallery's metadata side files are a FIFO and a link to /dev/zero. The program
# starts, the main page's gallery listing answers, and the start-up back-fill writes real side
# files in their place.
# Usage: local_files_test.sh PROGRAM
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

convert -size 64x48 xc:'#d04020' "$E2E_GALLERY/red.png" || exit 1
e2e_make_video "$E2E_GALLERY/fifo.mp4" 160 120 1 25 25 "testsrc" || exit 1
e2e_make_video "$E2E_GALLERY/zero.mp4" 160 120 1 25 25 "testsrc" || exit 1
mkdir -p "$E2E_GALLERY/.thumbs"
mkfifo "$E2E_GALLERY/.thumbs/fifo.mp4.json"
ln -s /dev/zero "$E2E_GALLERY/.thumbs/zero.mp4.json"
rm -f "$E2E_SETTINGS"
mkfifo "$E2E_SETTINGS"
ln -s /dev/zero "$(dirname "$E2E_SETTINGS")/registry.json"

e2e_start main "$PROGRAM"
if e2e_find_window Oriselle 60 >/dev/null; then
  e2e_pass "the program started with a FIFO as settings.json and /dev/zero as the registry file"
else
  e2e_fail "no main window was mapped"
fi
# The page shows the image card only once list_gallery has answered.
if e2e_wait_log main '^\[shell\] asset served asset://localhost/.*%2Fred\.png image/png$' 60; then
  e2e_pass "list_gallery answered with FIFO and /dev/zero side files"
else
  e2e_fail "the gallery never showed red.png"
fi
for name in fifo.mp4 zero.mp4; do
  if e2e_wait_log main "^\[gallery\] 补探测 ${name//./\\.}: 160x120\$" 60; then
    e2e_pass "the back-fill described $name"
  else
    e2e_fail "no back-fill line for $name"
  fi
  side="$E2E_GALLERY/.thumbs/$name.json"
  if [[ -f "$side" && ! -L "$side" && "$(cat "$side")" == *'"width":160'* ]]; then
    e2e_pass "$name.json is a real side file now"
  else
    e2e_fail "$name.json: $(ls -l "$side" 2>&1)"
  fi
done
[[ -p "$E2E_SETTINGS" ]] && e2e_pass "settings.json was only read, never written at start" ||
  e2e_fail "settings.json changed at start"

e2e_finish main
