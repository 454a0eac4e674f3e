#!/usr/bin/env bash
# A soak of the real program under Xvfb and openbox, driven the way a user drives it: imports
# through the real file chooser (Ctrl+L, a path, Enter), the new card clicked right after, storage
# moves chosen through the real folder chooser and refused (the target holds a non-empty
# wallpapers folder) followed by a minute of idling, the optimize and repair dialogs, the page
# menu, the move's question answered No, the main window closed and brought back by a second
# start, and, with INSPECTOR=1, WebKit's inspector of the main page opened as a window
# (ORISELLE_DEVTOOLS; the page probe opens it, as the page's own menu replaces WebKit's). Each dialog is left
# open for a while first (3, 15 or 32 s in turn): a user takes time over a chooser, and WebKit
# drops its script context for replies after 10 s without use. Nothing asks the page anything
# while a dialog is open. Core dumps are kept; a run that ends the program, leaves a core or a
# sanitizer report fails. Not part of ctest (it runs for as long as it is told).
# Usage: real_flows_soak.sh PROGRAM PROBE_MODULE SECONDS
source "$(dirname "$0")/lib.sh"
PROGRAM="$(realpath "$1")"
MODULE="$(realpath "$2")"
DURATION="${3:-600}"
export E2E_XCLOSE="${E2E_XCLOSE:-$(dirname "$MODULE")/e2e_xclose}"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
openbox >"$E2E_TMP/openbox.log" 2>&1 &
wm_pid=$!
trap 'kill $wm_pid 2>/dev/null; e2e_cleanup' EXIT
e2e_ident_dirs
# Home too: a chooser's Home place, and anything chosen there by mistake, stay private.
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"
export ORISELLE_SHELL_TRACE=1
[[ "${INSPECTOR:-0}" == 1 ]] && export ORISELLE_DEVTOOLS=1

# Files to import, in turn: pictures, videos, one video with no keyframe near its end (repair).
media="$E2E_TMP/media"
mkdir -p "$media"
e2e_make_video "$media/risky.mp4" 320 240 10 25 1000 "color=c=0x3060a0" || exit 1
e2e_make_video "$media/clip.mp4" 640 360 2 25 25 testsrc || exit 1
e2e_make_video "$media/wide.mp4" 854 480 2 30 30 testsrc2 || exit 1
for colour in red green blue orange purple teal; do convert -size 640x400 "xc:$colour" "$media/still-$colour.png"; done
mapfile -t files < <(ls "$media"/*)
# A target that the move refuses: its wallpapers folder is not empty.
busy="$E2E_TMP/busy-target"
mkdir -p "$busy/wallpapers"
convert -size 16x16 xc:gray "$busy/wallpapers/someone-elses.png"

e2e_page_probe "$MODULE" "$PROGRAM"

ulimit -c unlimited
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:disable_coredump=0"
mkdir -p "$E2E_TMP/cores"
start_program() {
  (cd "$E2E_TMP/cores" && e2e_start "$1" "$PROGRAM")
  E2E_PIDS[$1]="$(cat "$E2E_TMP/$1.pid")"
}
start_program main
wid="$(e2e_find_window Oriselle 120)" || { e2e_fail "no main window"; e2e_dump main; exit 1; }
js_until "!!document.querySelector('[data-test=header-add]')" 60 || e2e_fail "the main page did not come up"

declare -A count=()
note() { count[$1]=$((${count[$1]:-0} + 1)); }
waits=(3 15 32)
turn=0
# Sets WAIT to the next of the waits.
next_wait() {
  WAIT="${waits[$((turn % ${#waits[@]}))]}"
  turn=$((turn + 1))
}
where() { read -r wx wy _ _ <<<"$(e2e_geometry "$wid")"; }
# The centre of the first element matching a selector, in screen pixels ("" when there is none).
centre() {
  local at
  at="$(js "(() => { const e = document.querySelector('$1'); if (!e) return ''; const r = e.getBoundingClientRect(); return (r.x + r.width / 2 | 0) + ' ' + (r.y + r.height / 2 | 0) })()" | tr -d '"')"
  [[ -z "$at" || "$at" == !* ]] && return 1
  where
  read -r cx cy <<<"$at"
  echo "$((wx + cx)) $((wy + cy))"
}
click() {
  local at
  at="$(centre "$1")" || return 1
  xdotool mousemove --sync $at click "${2:-1}"
}
alive() { e2e_running main; }
focus_main() { xdotool windowactivate --sync "$wid" 2>/dev/null; xdotool windowfocus --sync "$wid" 2>/dev/null; }
# Answers an open chooser titled TITLE with PATH after WAIT seconds, as a user types it: Ctrl+L,
# the path, Delete (the entry's own completion of it) and Enter. A folder chooser starts in its
# list of recent places, where the entry leads nowhere: its Home place is chosen first.
choose() {
  local title="$1" path="$2" wait="$3" folder="${4:-}" cid i x y
  cid="$(e2e_find_window "$title" 30)" || return 1
  sleep "$wait"
  xdotool windowactivate --sync "$cid" 2>/dev/null
  xdotool windowfocus --sync "$cid" 2>/dev/null
  sleep 0.3
  if [[ -n "$folder" ]]; then
    read -r x y _ _ <<<"$(e2e_geometry "$cid")"
    xdotool mousemove --sync $((x + 55)) $((y + 59)) click 1
    sleep 1
  fi
  xdotool key --clearmodifiers ctrl+l
  sleep 0.3
  xdotool type --delay 15 "$path"
  sleep 0.7
  xdotool key Delete
  sleep 0.2
  xdotool key Return
  for i in $(seq 1 100); do e2e_mapped_windows "$title" | grep -q . || return 0; sleep 0.1; done
  return 1
}
# Answers the open message box titled TITLE after WAIT seconds: KEY alt+y (yes) or Escape (no).
answer_box() {
  local title="$1" key="$2" wait="$3" bid
  bid="$(e2e_find_window "$title" 30)" || return 1
  sleep "$wait"
  xdotool windowactivate --sync "$bid" 2>/dev/null
  xdotool windowfocus --sync "$bid" 2>/dev/null
  sleep 0.3
  xdotool key --clearmodifiers "$key"
}

import_one() {
  local file="$1" name
  name="$(basename "$file")"
  focus_main
  click '[data-test=header-add]' || click '[data-test=empty-add]' || return 1
  next_wait
  if ! choose 打开 "$file" "$WAIT"; then
    e2e_fail "import of $name: the chooser did not take the file"
    xdotool key Escape
    return 1
  fi
  note "import (chooser open ${WAIT}s)"
  # The card, clicked as soon as it is there.
  if js_until "[...document.querySelectorAll('[data-test=card]')].some((c) => c.getAttribute('aria-label') === '$name')" 120; then
    click "[data-test=card][aria-label=\"$name\"]" && note "card click right after import"
  else
    e2e_fail "no card for $name"
  fi
  js_until "!document.querySelector('[data-test=import-dialog]')" 120
}

refused_move() {
  local wait1 wait2
  focus_main
  click '[data-test=header-settings]' || return 1
  js_until "!!document.querySelector('[data-test=change-storage]')" 20 || return 1
  click '[data-test=change-storage]' || return 1
  next_wait
  wait1=$WAIT
  answer_box 更改存储位置 alt+y "$wait1" || { e2e_fail "the move's question did not open"; return 1; }
  next_wait
  wait2=$WAIT
  if ! choose 选择新的存储位置 "$busy" "$wait2" folder; then
    e2e_fail "the folder chooser did not take $busy"
    xdotool key Escape
    return 1
  fi
  if js_until "(document.querySelector('[data-test=status]')?.textContent ?? '').includes('迁移失败')" 60; then
    note "refused move (question ${wait1}s, folder chooser ${wait2}s)"
  else
    e2e_fail "the move was not refused: $(js "document.querySelector('[data-test=status]')?.textContent")"
  fi
  click '[data-test=header-back]'
  # Idle, as after the first crash: nothing touches the program for a minute.
  sleep 65
  note "idle 65 s after a refused move"
}

dialogs() {
  focus_main
  # Wallpapers off (the chips' ✕), so that a video's optimize entry is offered.
  for _ in 1 2 3; do
    click '[data-test=chip-clear]' || break
    note "wallpaper cleared"
    sleep 1
  done
  # The page menu, then the optimize and repair dialogs from card menus.
  click '.subtitle' 3 && sleep 0.5 && xdotool key Escape && note "page menu"
  if click '[data-test=card][aria-label="clip.mp4"] [data-test=more]'; then
    sleep 0.5
    click '[data-test=optimize]' && js_until "!!document.querySelector('[data-test=optimize-dialog]')" 20 &&
      note "optimize dialog"
    xdotool key Escape
    sleep 0.5
  fi
  if click '[data-test=card][aria-label="risky.mp4"] [data-test=more]'; then
    sleep 0.5
    click '[data-test=repair]' && js_until "!!document.querySelector('[data-test=repair-warning]')" 20 &&
      note "repair dialog"
    xdotool key Escape
    sleep 0.5
  fi
  # The move's question, answered No after a while.
  click '[data-test=header-settings]' && js_until "!!document.querySelector('[data-test=change-storage]')" 20 &&
    click '[data-test=change-storage]' && next_wait && answer_box 更改存储位置 Escape "$WAIT" &&
    note "message box answered no (${WAIT}s)"
  sleep 0.5
  click '[data-test=header-back]'
}

close_and_second_start() {
  e2e_close_request "$wid"
  sleep 2
  start_program "second-$turn"
  e2e_wait_exit "second-$turn" 60 >/dev/null
  if wid="$(e2e_find_window Oriselle 30)"; then note "window closed, second start"; else e2e_fail "the window did not come back"; fi
  js_until "!!document.querySelector('[data-test=header-add]')" 30
}

open_inspector() {
  [[ "$(js '!inspector')" == true ]] && note "inspector opened"
  sleep 3
  xdotool search --onlyvisible --name 'Web Inspector' >/dev/null 2>&1 && note "inspector window mapped"
}

began=$SECONDS
round=0
next_file=0
[[ "${INSPECTOR:-0}" == 1 ]] && open_inspector
while ((SECONDS - began < DURATION)) && alive; do
  round=$((round + 1))
  for _ in 1 2; do
    import_one "${files[$((next_file % ${#files[@]}))]}"
    next_file=$((next_file + 1))
    alive || break 2
  done
  dialogs
  alive || break
  refused_move
  alive || break
  ((round % 2 == 0)) && close_and_second_start
  [[ "${INSPECTOR:-0}" == 1 ]] && ((round % 3 == 0)) && open_inspector
done
elapsed=$((SECONDS - began))
state=alive
alive || state="ended (exit $(cat "$E2E_TMP/main.rc" 2>/dev/null))"
cores="$(ls "$E2E_TMP/cores" 2>/dev/null | tr '\n' ' ')"
echo "rounds $round in ${elapsed}s, program $state, cores [${cores}]"
for k in "${!count[@]}"; do echo "  $k: ${count[$k]}"; done | sort
if [[ $state != alive || -n "$cores" ]] || ! e2e_sanitizer_clean main || grep -q 'SEGV' "$E2E_TMP/main.err"; then
  e2e_fail "the program crashed"
  grep -n -A40 'ERROR: AddressSanitizer\|SEGV' "$E2E_TMP/main.err" | head -80
  if [[ -n "${E2E_ARTIFACTS:-}" ]]; then
    mkdir -p "$E2E_ARTIFACTS" && cp -r "$E2E_TMP/cores" "$E2E_TMP/main.err" "$E2E_TMP/main.out" "$E2E_ARTIFACTS/"
  fi
fi
e2e_stop main
exit $((E2E_FAILURES > 0))
