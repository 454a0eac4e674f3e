#!/usr/bin/env bash
# The main window's gallery: a storage folder with two videos and an image shows three cards,
# the thumbnail queue makes the two video covers, and the Chinese texts render as glyphs.
# Usage: gallery_test.sh PROGRAM ARTIFACT_DIR
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
ARTIFACTS="$2"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1
mkdir -p "$ARTIFACTS"
shot="$ARTIFACTS/gallery-main-window.png"
rm -f "$shot"

if [[ -z "$(fc-list :lang=zh family 2>/dev/null)" ]]; then
  e2e_fail "no font with Chinese glyphs installed (fonts-wqy-microhei)"
fi

# Solid colours, so each card's cover can be found in the screenshot.
e2e_make_video "$E2E_GALLERY/blue.mp4" 320 240 2 25 25 "color=c=0x2050d0" || exit 1
e2e_make_video "$E2E_GALLERY/bars.mp4" 320 240 2 25 25 "testsrc" || exit 1
convert -size 320x240 xc:'#d04020' "$E2E_GALLERY/red.png" || exit 1

e2e_start main "$PROGRAM"
if ! wid="$(e2e_find_window Oriselle 60)"; then
  e2e_fail "no main window was mapped"
  e2e_dump main
  exit 1
fi
for name in blue.mp4 bars.mp4; do
  if e2e_wait_file "$E2E_GALLERY/.thumbs/$name.jpg" 60 &&
    e2e_wait_log main "^\[shell\] asset served asset://localhost/.*%2F\.thumbs%2F${name//./\\.}\.jpg image/jpeg\$" 30; then
    e2e_pass "the thumbnail of $name was made and shown"
  else
    e2e_fail "no thumbnail of $name in .thumbs/ or on the page"
  fi
done
if e2e_wait_log main '^\[shell\] asset served asset://localhost/.*%2Fred\.png image/png$' 30; then
  e2e_pass "the image card loaded red.png"
else
  e2e_fail "the image card did not load red.png"
fi

# Window-relative regions of the layout: the cards' row and the subtitle under the title.
covers_shown() {
  local blue red yellow
  blue="$(e2e_colour_count "$1" 0 100 860 250 '#2050d0' 12%)"
  red="$(e2e_colour_count "$1" 0 100 860 250 '#d04020' 12%)"
  yellow="$(e2e_colour_count "$1" 0 100 860 250 "#e0e020" 15%)"  # a bar of the test pattern
  ((blue > 20000 && red > 20000 && yellow > 1000))
}
ok=0
for attempt in $(seq 1 40); do
  e2e_screenshot "$shot" "$wid"
  if covers_shown "$shot"; then ok=1; break; fi
  sleep 0.25
done
if ((ok)); then
  e2e_pass "the blue, red and test-pattern covers show in the cards"
else
  e2e_fail "the covers are not in the screenshot (blue $(e2e_colour_count "$shot" 0 100 860 250 '#2050d0' 12%), red $(e2e_colour_count "$shot" 0 100 860 250 '#d04020' 12%) pixels)"
fi

colours="$(convert "$shot" -format '%k' info: 2>/dev/null || echo 0)"
if ((colours > 200)); then
  e2e_pass "the screenshot is not blank ($colours colours)"
else
  e2e_fail "the screenshot looks blank ($colours colours)"
fi

# The subtitle (grey Chinese text on the dark page): glyph strokes are light, the page is dark.
region="260x20+24+48"
light="$(convert "$shot" -crop "$region" +repage -colorspace Gray -threshold 45% -format '%[fx:int(mean*w*h+0.5)]' info:)"
dark="$(convert "$shot" -crop "$region" +repage -colorspace Gray -negate -threshold 80% -format '%[fx:int(mean*w*h+0.5)]' info:)"
echo "subtitle region: $light light, $dark dark pixels"
if ((light > 100 && dark > 1000)); then
  e2e_pass "the Chinese subtitle region holds text strokes on the dark page"
else
  e2e_fail "the Chinese subtitle region is not text ($light light, $dark dark pixels)"
fi
echo "screenshot kept as $shot"

e2e_finish main
