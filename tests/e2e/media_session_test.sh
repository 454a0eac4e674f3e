#!/usr/bin/env bash
# No media player on the session bus: a video wallpaper (with a sound track, muted as always)
# restored at a hidden start, so the warm-up window's page runs too, on a private session bus of
# its own. While the wallpaper plays, no org.mpris.MediaPlayer2.* name may appear: panels, lock
# screens, media keys and playerctl would otherwise find the wallpaper as a player to pause.
# Usage: media_session_test.sh PROGRAM FRAME_PROBE
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
PROBE="$2"
SIZE=640x400

e2e_setup_dirs
E2E_XVFB_ARGS="-br" e2e_start_xvfb "${SIZE}x24" || exit 1
e2e_ident_dirs
dbus-daemon --session --nofork --nopidfile --address="unix:path=$E2E_TMP/session-bus" --print-address=3 \
  3>"$E2E_TMP/session-bus.address" >/dev/null 2>&1 &
bus=$!
trap 'kill $bus 2>/dev/null; wait $bus 2>/dev/null; e2e_cleanup' EXIT
for _ in $(seq 1 100); do [[ -s "$E2E_TMP/session-bus.address" ]] && break; sleep 0.1; done
DBUS_SESSION_BUS_ADDRESS="$(head -1 "$E2E_TMP/session-bus.address")"
export DBUS_SESSION_BUS_ADDRESS
names() { gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.ListNames; }
names >/dev/null || { e2e_fail "the private session bus does not answer"; exit 1; }

clip="$E2E_TMP/numbered.mp4"
media="$E2E_GALLERY/numbered-with-sound.mp4"
"$E2E_DIR/make_numbered_clip.sh" "$clip" 640 400 2 30 || exit 1
ffmpeg -nostdin -v error -y -i "$clip" -f lavfi -i "sine=frequency=440:duration=2" -c:v copy -c:a aac -shortest \
  "$media" || exit 1
e2e_write_assignment wallpaper-screen "$media"

e2e_start main "$PROGRAM" --hidden
# Every name on the bus, a few times a second, for as long as the wallpaper is watched.
( while :; do names >>"$E2E_TMP/names.txt" 2>&1; sleep 0.2; done ) &
poller=$!
probe=("$PROBE" --screen "$SIZE" --clip "$SIZE" --frames 60 --fps 30 --interval-ms 4)
if "${probe[@]}" --advancing 5 --seconds 120 >"$E2E_TMP/first.out"; then
  e2e_pass "the wallpaper plays"
  # Two loops' worth of frames more, then one more listing.
  "${probe[@]}" --advancing 60 --seconds 120 >"$E2E_TMP/more.out" || e2e_fail "the wallpaper stopped: $(cat "$E2E_TMP/more.out")"
else
  e2e_fail "the wallpaper did not play: $(cat "$E2E_TMP/first.out")"
fi
kill $poller 2>/dev/null
wait $poller 2>/dev/null
names >>"$E2E_TMP/names.txt" 2>&1
players="$(grep -o "'org\.mpris\.MediaPlayer2[^']*'" "$E2E_TMP/names.txt" | sort -u)"
if [[ -z "$players" ]]; then
  e2e_pass "no media player on the session bus ($(grep -c . "$E2E_TMP/names.txt") listings)"
else
  e2e_fail "media players on the session bus: $players"
fi
e2e_running main || e2e_fail "the program ended"
e2e_stop main
e2e_sanitizer_clean main || e2e_fail "sanitizer report on stderr"
[[ $E2E_FAILURES -ne 0 ]] && e2e_dump main
exit $((E2E_FAILURES > 0))
