#!/usr/bin/env bash
# Numbered clips with a sound track as the wallpaper, read back from the screen by frame_probe,
# with an audio server on a null sink (PulseAudio, or PipeWire with its PulseAudio server) or with
# none. The wallpaper plays muted; a sound track must neither end a loop early nor slow the
# picture. Per clip, STARTS hidden starts, each watched for a few whole loops:
#   - no loop cut short (every loop reaches the clip's last frames before it starts over);
#   - no step back (within a loop, at a loop's head, at the first play);
#   - the picture keeps pace: distinct frames per second at least half the clip's rate (a start
#     paced by the audio server showed 3 to 15);
#   - over the starts together, every frame number showed.
# Clips: 4 s at 30 fps with a mono AAC track, and 8 s (240 frames) with a stereo 48 kHz AAC track,
# STARTS starts each; then one start each of other sound tracks users' files carry: Opus in a VP9
# WebM, 5.1 AC-3 lasting 2 s longer than the picture, MP3 ending 2 s before it.
# Usage: sound_track_test.sh PROGRAM FRAME_PROBE AUDIO [STARTS]   (AUDIO: pulse, pipewire or none)
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
PROBE="$2"
AUDIO="$3"
STARTS="${4:-3}"
LABEL="wallpaper-screen"
SIZE=640x400
FPS=30

e2e_setup_dirs
E2E_XVFB_ARGS="-br" e2e_start_xvfb "${SIZE}x24" || exit 1
e2e_ident_dirs
# No client may start a sound server of its own.
printf 'autospawn = no\n' >"$E2E_TMP/client.conf"
export PULSE_CLIENTCONFIG="$E2E_TMP/client.conf"
unset PULSE_SERVER
pulse=""
case "$AUDIO" in
  pulse)
    mkdir -p "$E2E_TMP/pulse"
    HOME="$E2E_TMP/pulse" XDG_RUNTIME_DIR="$E2E_TMP/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
      --use-pid-file=no --system=false --log-target=stderr --load="module-null-sink sink_name=wallpaper_null" \
      --load="module-native-protocol-unix socket=$E2E_TMP/pulse/native auth-anonymous=1" \
      >"$E2E_TMP/pulse.log" 2>&1 &
    pulse=$!
    trap 'kill $pulse 2>/dev/null; wait $pulse 2>/dev/null; e2e_cleanup' EXIT
    export PULSE_SERVER="unix:$E2E_TMP/pulse/native"
    for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    if pactl info 2>/dev/null | grep -q '^Default Sink: wallpaper_null'; then
      e2e_pass "PulseAudio answers, its default sink the null sink"
    else
      e2e_fail "PulseAudio did not start: $(tail -3 "$E2E_TMP/pulse.log")"
      exit 1
    fi
    ;;
  pipewire)
    # PipeWire with WirePlumber and its PulseAudio server, on a session bus of their own (the
    # program gets none), a null sink the default one.
    for tool in pipewire wireplumber pipewire-pulse; do
      command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    pw="$E2E_TMP/pw"
    mkdir -p "$pw" && chmod 700 "$pw"
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$pw/bus" >/dev/null 2>&1 &
    pw_pids=($!)
    pw_env=(env XDG_RUNTIME_DIR="$pw" DBUS_SESSION_BUS_ADDRESS="unix:path=$pw/bus" PIPEWIRE_RUNTIME_DIR="$pw")
    for _ in $(seq 1 100); do [[ -S "$pw/bus" ]] && break; sleep 0.1; done
    "${pw_env[@]}" pipewire >"$E2E_TMP/pipewire.log" 2>&1 &
    pw_pids+=($!)
    for _ in $(seq 1 100); do [[ -S "$pw/pipewire-0" ]] && break; sleep 0.1; done
    "${pw_env[@]}" wireplumber >"$E2E_TMP/wireplumber.log" 2>&1 &
    pw_pids+=($!)
    "${pw_env[@]}" pipewire-pulse >"$E2E_TMP/pipewire-pulse.log" 2>&1 &
    pw_pids+=($!)
    trap 'kill "${pw_pids[@]}" 2>/dev/null; wait "${pw_pids[@]}" 2>/dev/null; e2e_cleanup' EXIT
    export PULSE_SERVER="unix:$pw/pulse/native"
    for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl load-module module-null-sink sink_name=wallpaper_null >/dev/null
    sink_is_null() { pactl set-default-sink wallpaper_null 2>/dev/null; pactl info 2>/dev/null | grep -q '^Default Sink: wallpaper_null'; }
    for _ in $(seq 1 100); do sink_is_null && break; sleep 0.1; done
    if sink_is_null; then
      e2e_pass "PipeWire's PulseAudio server answers, its default sink the null sink"
    else
      e2e_fail "PipeWire did not start: $(tail -3 "$E2E_TMP/pipewire.log" "$E2E_TMP/pipewire-pulse.log")"
      exit 1
    fi
    ;;
  none) ;;
  *) echo "AUDIO must be pulse, pipewire or none" >&2; exit 2 ;;
esac

# name seconds channels rate frames loops-to-watch audio-codec container audio-seconds starts
clips=("mono4 4 1 44100 120 3 aac mp4 4 $STARTS" "stereo8 8 2 48000 240 2 aac mp4 8 $STARTS"
  "opus4 4 2 48000 120 3 libopus webm 4 1" "ac3long 4 6 48000 120 3 ac3 mp4 6 1"
  "mp3short 4 2 44100 120 3 libmp3lame mp4 2 1")
for row in "${clips[@]}"; do
  read -r name seconds channels rate frames loops codec container audio_seconds starts <<<"$row"
  silent="$E2E_TMP/$name-silent.mp4"
  media="$E2E_GALLERY/$name.$container"
  "$E2E_DIR/make_numbered_clip.sh" "$silent" 640 400 "$seconds" "$FPS" || exit 1
  video=(-c:v copy)
  [[ "$container" == webm ]] && video=(-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 1M -g "$FPS")
  # A track as long as the picture ends with it, as the issue's clips were made.
  length=()
  [[ "$audio_seconds" == "$seconds" ]] && length=(-shortest)
  ffmpeg -nostdin -v error -y -i "$silent" -f lavfi -i "sine=frequency=440:duration=$audio_seconds:sample_rate=$rate" \
    "${video[@]}" -c:a "$codec" -ac "$channels" -ar "$rate" "${length[@]}" "$media" || exit 1
  e2e_write_assignment "$LABEL" "$media"
  never_all=""
  for start in $(seq 1 "$starts"); do
    out="$E2E_TMP/$name-$start.out"
    e2e_start main "$PROGRAM" --hidden
    "$PROBE" --screen "$SIZE" --clip "$SIZE" --frames "$frames" --fps "$FPS" --interval-ms 4 --first-timeout 90 \
      --loops "$loops" --seconds $((seconds * (loops + 3))) >"$out" 2>&1
    value() { sed -n "s/^$1=//p" "$out" | head -1; }
    what="$name, $AUDIO, start $start"
    if [[ ! "$(value first_frame_ms)" =~ ^[0-9]+$ ]]; then
      e2e_fail "$what: no frame of the clip showed"
    else
      got="$(value loops)" short="$(value short_loops)" fps="$(value fps)"
      back="$(value backwards)" restarted="$(value backwards_at_restart)" at_start="$(value backwards_at_start)"
      if ((got >= loops)); then e2e_pass "$what: $got whole loops"; else e2e_fail "$what: only ${got:-0} whole loops"; fi
      if [[ "$short" == 0 ]]; then
        e2e_pass "$what: no loop cut short"
      else
        e2e_fail "$what: loops cut short (their last frames): $short"
      fi
      if [[ "$back" == 0 && "$restarted" == 0 && "$at_start" == 0 ]]; then
        e2e_pass "$what: no step back"
      else
        e2e_fail "$what: steps back: within loops $back, at a loop's head $restarted, at the first play $at_start"
      fi
      if awk -v f="$fps" -v r="$FPS" 'BEGIN{exit !(f >= r / 2)}'; then
        e2e_pass "$what: $fps distinct frames a second"
      else
        e2e_fail "$what: only $fps distinct frames a second"
      fi
      # A sound track longer than the picture must not hold the loop's last frame until it ends.
      if ((audio_seconds > seconds)); then
        hold="$(value restart_hold_max_ms)"
        if awk -v h="$hold" -v l=$(((audio_seconds - seconds) * 500)) 'BEGIN{exit !(h < l)}'; then
          e2e_pass "$what: the last frame held at most $hold ms at a loop's end"
        else
          e2e_fail "$what: the last frame held $hold ms at a loop's end: the loop waits for the sound"
        fi
      fi
      never_all+="$(value never_seen | tr ',' ' ') "
      [[ $E2E_FAILURES -ne 0 ]] && grep '^loop[0-9]' "$out" | head -8
    fi
    e2e_running main || e2e_fail "$what: the program ended"
    e2e_stop main
    e2e_sanitizer_clean main || e2e_fail "$what: sanitizer report on stderr"
  done
  # A frame missing in every start is one the player skips every time.
  missing="$(for f in $never_all; do echo "$f"; done | grep -v '^-$\|^all$' | sort -n | uniq -c |
    awk -v n="$starts" '$1 == n {printf "%s ", $2}')"
  # Checked over several starts only: one loaded start may miss a frame now and then.
  if ((starts < 2)); then
    :
  elif [[ -z "$missing" ]]; then
    e2e_pass "$name, $AUDIO: every frame number 0-$((frames - 1)) showed over the starts"
  else
    e2e_fail "$name, $AUDIO: frames that never showed: $missing"
  fi
done
if [[ $E2E_FAILURES -ne 0 ]]; then e2e_dump main; fi
exit $((E2E_FAILURES > 0))
