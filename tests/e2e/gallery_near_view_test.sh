#!/usr/bin/env bash
# A gallery of 500 images: the main page fetches the pictures of the cards near view only (the
# web engine here ignores loading="lazy"), and fetches more as the grid scrolls.
# Usage: gallery_near_view_test.sh PROGRAM
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

ffmpeg -nostdin -v error -f lavfi -i "testsrc=s=160x90:r=25:d=20" -frames:v 500 "$E2E_GALLERY/img-%03d.jpg" || exit 1

served() { grep -c '^\[shell\] asset served asset://localhost/.*%2Fimg-[0-9]*\.jpg ' "$E2E_TMP/main.out"; }
# Waits until at least MIN pictures were served and no more came for 3 s; prints the count.
settled_count() {
  local min="$1" last=-1 now still=0 i
  for i in $(seq 1 600); do
    now="$(served)"
    if ((now >= min && now == last)); then
      still=$((still + 1))
      ((still >= 30)) && break
    else
      still=0
    fi
    last=$now
    sleep 0.1
  done
  echo "$now"
}

e2e_start main "$PROGRAM"
if ! wid="$(e2e_find_window Oriselle 60)"; then
  e2e_fail "no main window was mapped"
  e2e_dump main
  exit 1
fi

first="$(settled_count 6)"
echo "pictures fetched at first: $first of 500"
if ((first >= 6 && first < 60)); then
  e2e_pass "only the cards near view fetched their pictures ($first of 500)"
else
  e2e_fail "$first of 500 pictures were fetched before any scrolling"
fi
grep -o 'img-[0-9]*\.jpg ' "$E2E_TMP/main.out" | sort -u >"$E2E_TMP/first.txt"

read -r x y w h <<<"$(e2e_geometry "$wid")"
xdotool mousemove $((x + w / 2)) $((y + h / 2))
for i in $(seq 1 30); do xdotool click 5; done
later="$(settled_count $((first + 1)))"
echo "pictures fetched after scrolling: $later"
grep -o 'img-[0-9]*\.jpg ' "$E2E_TMP/main.out" | sort -u >"$E2E_TMP/later.txt"
fresh="$(comm -13 "$E2E_TMP/first.txt" "$E2E_TMP/later.txt" | wc -l)"
if ((later > first && later < 200 && fresh > 0)); then
  e2e_pass "scrolling fetched $fresh more pictures, not the whole gallery"
else
  e2e_fail "after scrolling $later pictures were fetched ($fresh new)"
fi

e2e_finish main
