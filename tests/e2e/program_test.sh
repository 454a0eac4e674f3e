#!/usr/bin/env bash
# End-to-end checks of the real program under Xvfb: the main window, the page and its policy,
# the bridge, close-to-hide, the single instance, the hidden start and the asset scope.
# Usage: program_test.sh PROGRAM ASSET_PROBE REAL_PAGES(ON|OFF)
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
PROBE="$2"
REAL_PAGES="${3:-OFF}"
IDENT="com.morvelane.app"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
export ORISELLE_SHELL_TRACE=1
# A panel's system tray, so that closing hides the window into it (without a tray a close
# minimises instead: no_tray_test.sh).
trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 >"$E2E_TMP/trayer.out" 2>&1 &
trayer_pid=$!
trap 'kill $trayer_pid 2>/dev/null; e2e_cleanup' EXIT
# Windows titled Oriselle but for the docked tray icon (which bears the tooltip as its title).
e2e_mapped_windows() {
  local id w
  for id in $(xdotool search --onlyvisible --name "^${1}\$" 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable" || continue
    read -r _ _ w _ <<<"$(e2e_geometry "$id")"
    ((w >= 100)) && echo "$id"
  done
}

# ---- a normal start ----
e2e_start main "$PROGRAM"
if wid="$(e2e_find_window Oriselle 60)"; then
  read -r x y w h <<<"$(e2e_geometry "$wid")"
  if [[ "$w" == 860 && "$h" == 600 && "$x" == 210 && "$y" == 212 ]]; then
    e2e_pass "main window 860x600 centred"
  else
    e2e_fail "main window geometry $x $y $w $h (want 210 212 860 600)"
  fi
else
  e2e_fail "no window titled Oriselle was mapped"
  wid=""
fi
if e2e_wait_log main '^\[shell\] page loaded main: oriselle://localhost/index.html$' 30; then
  e2e_pass "main page loaded"
else
  e2e_fail "main page did not load"
fi
if e2e_log_has main "^\[shell\] page /index.html 200 text/html Content-Security-Policy: default-src 'self'; "; then
  e2e_pass "index.html served with its Content-Security-Policy header"
else
  e2e_fail "no Content-Security-Policy header on index.html"
fi
if [[ "$REAL_PAGES" == ON ]]; then
  if e2e_wait_log main '^\[shell\] bridge call main: ' 30; then
    e2e_pass "the main page reached the native side through the bridge"
  else
    e2e_fail "no bridge call from the main page"
  fi
else
  echo "SKIP: bridge call (the placeholder pages make none)"
fi

# ---- the asset scope, through the channel the video element uses ----
socket="$XDG_RUNTIME_DIR/$IDENT/asset-${E2E_PIDS[main]}.sock"
mkdir -p "$XDG_DATA_HOME/$IDENT/wallpapers"
printf 'png' >"$XDG_DATA_HOME/$IDENT/wallpapers/in.png"
printf 'png' >"$E2E_TMP/outside.png"
url_of() { printf 'asset://localhost/%s' "$(printf '%s' "$1" | sed 's|/|%2F|g')"; }
inside="$("$PROBE" "$socket" "$(url_of "$XDG_DATA_HOME/$IDENT/wallpapers/in.png")")"
outside="$("$PROBE" "$socket" "$(url_of "$E2E_TMP/outside.png")")"
escape="$("$PROBE" "$socket" "$(url_of "$XDG_DATA_HOME/$IDENT/wallpapers/../../outside.png")")"
if [[ "$inside" == granted && "$outside" == refused && "$escape" == refused ]]; then
  e2e_pass "asset inside the scope granted, outside refused"
else
  e2e_fail "asset channel: inside=$inside outside=$outside escape=$escape"
fi

# ---- a close request hides the window; the process stays ----
if [[ -n "$wid" ]]; then
  e2e_wait_log main '^\[shell\] tray shown by a host$' 30 || e2e_fail "the icon never docked in the tray"
  e2e_close_request "$wid"
  sleep 2
  if [[ -z "$(e2e_mapped_windows Oriselle)" ]] && e2e_running main; then
    e2e_pass "close request hid the main window and the program runs on"
  else
    e2e_fail "after a close request: mapped=[$(e2e_mapped_windows Oriselle)] running=$(e2e_running main && echo yes || echo no)"
  fi
fi

# ---- a second start shows the first instance's window and ends ----
e2e_start second "$PROGRAM"
code="$(e2e_wait_exit second 30)"
if [[ "$code" == 0 ]]; then e2e_pass "second start exited 0"; else e2e_fail "second start exit: $code"; fi
if e2e_find_window Oriselle 10 >/dev/null; then
  e2e_pass "second start showed the running instance's window"
else
  e2e_fail "second start did not show the main window"
fi
if e2e_log_has second '^\[shell\] page '; then e2e_fail "the second start served pages"; fi
e2e_stop main

# ---- a hidden start maps no main window ----
e2e_start hidden "$PROGRAM" --hidden
if e2e_wait_log hidden '^\[shell\] tray created main-tray$' 60; then
  sleep 3
  if [[ -z "$(e2e_mapped_windows Oriselle)" ]]; then
    e2e_pass "hidden start mapped no main window"
  else
    e2e_fail "hidden start mapped the main window"
  fi
  if [[ "$REAL_PAGES" == ON ]]; then
    if e2e_wait_log hidden '^\[wallpaper-debug\] \{.*"label":"warmup"' 30; then
      e2e_pass "the warm-up window's page reported through the bridge"
    else
      e2e_fail "no [wallpaper-debug] line from the warm-up window"
    fi
  fi
  e2e_start hidden2 "$PROGRAM" --hidden
  code="$(e2e_wait_exit hidden2 30)"
  sleep 1
  if [[ "$code" == 0 && -z "$(e2e_mapped_windows Oriselle)" ]]; then
    e2e_pass "second hidden start ended and changed nothing"
  else
    e2e_fail "second hidden start: exit=$code mapped=[$(e2e_mapped_windows Oriselle)]"
  fi
else
  e2e_fail "hidden start did not finish its start-up"
fi
e2e_stop hidden

if [[ $E2E_FAILURES -ne 0 ]]; then
  for f in "$E2E_TMP"/*.out; do echo "--- $f"; tail -40 "$f"; done
  for f in "$E2E_TMP"/*.err; do echo "--- $f"; grep -v '^ALSA\|^AL lib' "$f" | tail -15; done
fi
exit $((E2E_FAILURES > 0))
