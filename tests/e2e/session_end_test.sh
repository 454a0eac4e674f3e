#!/usr/bin/env bash
# The end of a session: SIGTERM, SIGINT and SIGHUP end the program as the tray's quit entry does
# (the wallpaper leaves the desktop layer, exit code 0), and nothing it made in the temp and
# runtime folders stays: not the last-resort runtime folder (no XDG_RUNTIME_DIR, another user
# holding the fixed name in the temp folder, the cache unusable), not its sockets. Then the same
# with XDG_RUNTIME_DIR: the fixed folder stays, empty. Last, a session that ends by taking the X
# server away, in both kinds of folder: the process ends and leaves nothing behind either.
# Usage: session_end_test.sh PROGRAM
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
LABEL="wallpaper-screen"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1
media="$E2E_GALLERY/red.png"
convert -size 320x240 xc:'#d04020' "$media" || exit 1
e2e_write_assignment "$LABEL" "$media"
xdg_runtime="$XDG_RUNTIME_DIR"
unset XDG_RUNTIME_DIR
export XDG_CACHE_HOME="$E2E_TMP/cache-file"
printf 'not a folder' >"$XDG_CACHE_HOME"
export TMPDIR="$E2E_TMP/tmp"
mkdir -p "$TMPDIR" && chmod 1777 "$TMPDIR"
fixed="$TMPDIR/$E2E_IDENT-$(id -u)"
mkdir "$fixed"
if [[ $(id -u) == 0 ]]; then chown 4242:4242 "$fixed"; else chmod 777 "$fixed"; fi

temp_contents() { find "$TMPDIR" -mindepth 1 | sort | tr '\n' ' '; }
before="$(temp_contents)"

# Starts the program hidden with the wallpaper, sends SIGNAL once it is in the desktop layer, and
# checks the end. NAME SIGNAL
end_by_signal() {
  local name="$1" signal="$2" code
  e2e_start "$name" "$PROGRAM" --hidden
  if ! e2e_wait_log "$name" "^\[shell\] native state $LABEL: .* visible=true layer=true\$" 90; then
    e2e_fail "$signal: the wallpaper never went into the desktop layer"
    e2e_dump "$name"
    return
  fi
  local pid="${E2E_PIDS[$name]}"
  socket="$(find "$TMPDIR" "${XDG_RUNTIME_DIR:-$TMPDIR}" -name "asset-$pid.sock" -type s | head -1)"
  [[ -n "$socket" ]] && e2e_pass "$signal: running, with its asset socket $socket" || e2e_fail "$signal: no asset socket"
  kill "-$signal" "$pid"
  local code="$(e2e_wait_exit "$name" 60)"
  unset "E2E_PIDS[$name]"
  [[ "$code" == 0 ]] && e2e_pass "$signal: exit code 0" || { e2e_fail "$signal: exit code '$code'"; e2e_dump "$name"; }
  e2e_log_has "$name" '^\[shell\] end requested by a signal$' &&
    e2e_log_has "$name" "^\[shell\] native state $LABEL: .* layer=false\$" &&
    e2e_pass "$signal: the wallpaper left the desktop layer first, as the tray's quit does" ||
    e2e_fail "$signal: no quit path in the log"
  e2e_sanitizer_clean "$name" || e2e_fail "$signal: sanitizer report"
}

for signal in TERM INT HUP; do
  end_by_signal "last-$signal" "$signal"
  [[ "$socket" == "$fixed"-??????/asset-*.sock ]] || e2e_fail "$signal: the socket was not in a last-resort folder"
  now="$(temp_contents)"
  [[ "$now" == "$before" ]] && e2e_pass "$signal: the temp folder holds what it held before: $before" ||
    e2e_fail "$signal: the temp folder holds $now (before: $before)"
done

# ---- a fixed runtime folder: it stays, with nothing of this start left in it ----
export XDG_RUNTIME_DIR="$xdg_runtime"
end_by_signal fixed TERM
left="$(find "$XDG_RUNTIME_DIR" -mindepth 1 | sort | tr '\n' ' ')"
[[ "$left" == "$XDG_RUNTIME_DIR/$E2E_IDENT " ]] && e2e_pass "TERM: the fixed runtime folder is empty" ||
  e2e_fail "TERM: the runtime folder holds $left"

# ---- the X server goes away first: GDK ends the process, this start's files go first ----
end_by_display_loss() {
  local name="$1" code
  e2e_start "$name" "$PROGRAM" --hidden
  if ! e2e_wait_log "$name" "^\[shell\] native state $LABEL: .* visible=true layer=true\$" 90; then
    e2e_fail "$name: the wallpaper never went into the desktop layer"
    e2e_dump "$name"
    return
  fi
  kill "$E2E_XVFB_PID"
  code="$(e2e_wait_exit "$name" 60)"
  unset "E2E_PIDS[$name]"
  [[ "$code" != timeout ]] && e2e_pass "$name: the X server gone, the program ended (exit code $code)" ||
    e2e_fail "$name: the program did not end when the X server went away"
  e2e_start_xvfb 1280x1024x24 || exit 1
}
end_by_display_loss display-fixed
left="$(find "$XDG_RUNTIME_DIR" -mindepth 1 | sort | tr '\n' ' ')"
[[ "$left" == "$XDG_RUNTIME_DIR/$E2E_IDENT " ]] && e2e_pass "display lost: the fixed runtime folder is empty" ||
  e2e_fail "display lost: the runtime folder holds $left"
unset XDG_RUNTIME_DIR
end_by_display_loss display-last
now="$(temp_contents)"
[[ "$now" == "$before" ]] && e2e_pass "display lost: the temp folder holds what it held before: $before" ||
  e2e_fail "display lost: the temp folder holds $now (before: $before)"
exit $((E2E_FAILURES > 0))
