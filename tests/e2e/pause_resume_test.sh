#!/usr/bin/env bash
# Pause and resume across loop ends: a 2-s numbered clip as the wallpaper, and in bursts what a
# user's desktop does to it: the tray's pause entry chosen 12 times at random gaps under a
# second (ending resumed), the first time right at a loop's end (the last frame but one on
# screen, then up to 60 ms), every second
# burst a window covering the monitor for a few seconds (the full-screen pause), every third the
# screen saver on for a few seconds. After each burst the picture must go on to other frames: a
# wallpaper that stays on one frame is frozen.
# The tray is driven over its menu on a private session bus, through a stand-in
# StatusNotifierWatcher; the gaps come from a fixed seed, so a run can be repeated.
# Usage: pause_resume_test.sh PROGRAM FRAME_PROBE X_APP SESSION_SERVICES [--bursts N | --minutes M] [--seed S]
source "$(dirname "$0")/lib.sh"
source "$E2E_DIR/../x11_desktop/xorg_session.sh"
PROGRAM="$1" PROBE="$2" X_APP="$3" SERVICES="$4"
shift 4
bursts=8 minutes="" seed=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bursts) bursts="$2"; shift ;;
    --minutes) minutes="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
W=640 H=400

e2e_setup_dirs
trap x11_cleanup EXIT
E2E_XVFB_ARGS="-br" e2e_start_xvfb "${W}x${H}x24" || exit 1
x11_start_buses
e2e_ident_dirs
media="$E2E_GALLERY/numbered.mp4"
"$E2E_DIR/make_numbered_clip.sh" "$media" "$W" "$H" 2 30 || exit 1
e2e_write_assignment wallpaper-screen "$media"

x11_helper_start services '^ready$' "$SERVICES" --watcher --saver || exit 1
e2e_start main "$PROGRAM" --hidden
if ! e2e_wait_log services '^registered ' 120; then
  e2e_fail "the tray did not register with the watcher"
  e2e_dump main
  exit 1
fi
item="$(grep -m1 '^registered ' "$E2E_TMP/services.out" | cut -d' ' -f2)"
menu() { gdbus call --session --dest "$item" --object-path /MenuBar --method "$@"; }
pause_id="$(menu com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -oE "\(([0-9]+), \{'label': <'暂停壁纸'>" | grep -oE '[0-9]+' | head -1)"
[[ -n "$pause_id" ]] || { e2e_fail "no pause entry in the tray menu"; exit 1; }
choose_pause() { menu com.canonical.dbusmenu.Event -- "$pause_id" clicked '<0>' 0 >/dev/null; }
pause_label() { menu com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' | grep -oE "'label': <'(暂停壁纸|恢复播放)'>" | head -1; }

probe=("$PROBE" --screen "${W}x${H}" --clip "${W}x${H}" --frames 60 --fps 30 --interval-ms 4)
if ! "${probe[@]}" --advancing 5 --seconds 120 >"$E2E_TMP/first.out"; then
  e2e_fail "the wallpaper did not play: $(tr '\n' ' ' <"$E2E_TMP/first.out")"
  e2e_dump main
  exit 1
fi

RANDOM="$seed"
gap() { printf '%d.%03d' 0 $((RANDOM % 880 + 20)); }
hold() { printf '%d.%d' $((RANDOM % 3 + 2)) $((RANDOM % 10)); }
deadline=""
[[ -n "$minutes" ]] && deadline=$((SECONDS + minutes * 60))
frozen=0 done_bursts=0
for ((b = 1; ; b++)); do
  if [[ -n "$deadline" ]]; then ((SECONDS < deadline)) || break; else ((b <= bursts)) || break; fi
  "${probe[@]}" --until-frame 58 --seconds 10 >/dev/null
  sleep "$(printf '0.%03d' $((RANDOM % 60)))"
  for i in $(seq 1 12); do
    choose_pause
    sleep "$(gap)"
  done
  if ((b % 2 == 0)); then
    x11_helper_start cover '^window ' "$X_APP" --geometry "${W}x${H}+0+0" || e2e_fail "no covering window"
    sleep "$(hold)"
    x11_helper_stop cover
  fi
  if ((b % 3 == 0)); then
    x11_helper_say services "saver on"
    sleep "$(hold)"
    x11_helper_say services "saver off"
  fi
  label="$(pause_label)"
  [[ "$label" == *暂停壁纸* ]] || e2e_fail "burst $b: the tray says $label, not 暂停壁纸"
  if "${probe[@]}" --advancing 10 --seconds 45 >"$E2E_TMP/burst.out"; then
    echo "burst $b: playing ($(tr '\n' ' ' <"$E2E_TMP/burst.out"))"
  else
    frozen=$((frozen + 1))
    e2e_fail "burst $b: frozen ($(tr '\n' ' ' <"$E2E_TMP/burst.out"))"
    e2e_screenshot "$E2E_TMP/frozen-$b.png"
  fi
  done_bursts=$b
done
echo "bursts=$done_bursts frozen=$frozen"
((frozen == 0)) && e2e_pass "the picture went on after each of $done_bursts bursts"
e2e_running main || e2e_fail "the program ended"
e2e_stop main
e2e_sanitizer_clean main || e2e_fail "sanitizer report on stderr"
[[ $E2E_FAILURES -ne 0 ]] && e2e_dump main services
exit $((E2E_FAILURES > 0))
