#!/usr/bin/env bash
# A soak of the real program with its pages open to WebKit's inspector server: each run starts
# the program with a session bus of its own and an empty gallery, imports eleven files (videos
# and pictures) through the main page's bridge while polling the page, then polls the page in
# every way inspector_poll.mjs knows for SECONDS. Core dumps are on (the sanitizer build keeps
# them too); a run that ends the program, or leaves a sanitizer report or a core, fails.
# Not part of ctest (it runs for as long as it is told); the numbers it prints are the record.
# Usage: inspector_soak.sh PROGRAM RUNS SECONDS
source "$(dirname "$0")/lib.sh"
PROGRAM="$(realpath "$1")"
RUNS="${2:-5}"
SECONDS_PER_RUN="${3:-60}"
POLL="$(cd "$(dirname "$0")" && pwd)/inspector_poll.mjs"
export WS_MODULE="$(cd "$(dirname "$0")/../../web/node_modules/ws" && pwd)"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
export ORISELLE_SHELL_TRACE=1
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$E2E_TMP/bus.address" >"$E2E_TMP/bus.log" 2>&1 &
bus_pid=$!
trap 'kill $bus_pid 2>/dev/null; e2e_cleanup' EXIT
for i in $(seq 1 100); do [[ -s "$E2E_TMP/bus.address" ]] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$E2E_TMP/bus.address")"

# Eleven files to import: six videos of different shapes, five pictures.
media="$E2E_TMP/media"
mkdir -p "$media"
i=0
for spec in "320 240 2 30 30 testsrc" "640 360 3 25 50 testsrc2" "1280 720 2 30 10 smptebars" \
            "480 480 1 24 24 rgbtestsrc" "854 480 2 60 120 testsrc" "1920 1080 1 30 30 smptehdbars"; do
  read -r w h s fps key src <<<"$spec"
  i=$((i + 1))
  e2e_make_video "$media/clip-$i.mp4" "$w" "$h" "$s" "$fps" "$key" "$src" || exit 1
done
for colour in red green blue orange purple; do convert -size 640x400 "xc:$colour" "$media/still-$colour.png"; done
ls "$media"/* >"$E2E_TMP/files.txt"

ulimit -c unlimited
export ASAN_OPTIONS="detect_leaks=0:disable_coredump=0:abort_on_error=1"
crashes=0
for run in $(seq 1 "$RUNS"); do
  rm -rf "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$E2E_TMP/cores-$run"
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  name="run-$run"
  (cd "$E2E_TMP/cores-$run" && e2e_start "$name" env ORISELLE_DEVTOOLS=1 WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$PROGRAM")
  E2E_PIDS[$name]="$(cat "$E2E_TMP/$name.pid")"
  if ! e2e_wait_log "$name" '^\[shell\] page loaded main: oriselle://localhost/index\.html$' 120; then
    e2e_fail "run $run: the main page did not load"
    e2e_dump "$name"
    e2e_stop "$name"
    continue
  fi
  outcome="$(cd "$E2E_TMP" && timeout $((SECONDS_PER_RUN + 300)) node "$POLL" "$port" "$E2E_TMP/files.txt" "$SECONDS_PER_RUN" mixed 2>&1)"
  alive=yes
  e2e_running "$name" || alive="no (exit $(cat "$E2E_TMP/$name.rc" 2>/dev/null))"
  cores="$(ls "$E2E_TMP/cores-$run" 2>/dev/null | tr '\n' ' ')"
  echo "run $run: $(echo "$outcome" | tr '\n' ' ') alive=$alive cores=[${cores}]"
  if [[ $alive != yes ]] || [[ -n "$cores" ]] || ! e2e_sanitizer_clean "$name" || grep -q 'SEGV' "$E2E_TMP/$name.err"; then
    crashes=$((crashes + 1))
    e2e_fail "run $run crashed"
    e2e_dump "$name"
    [[ -n "${E2E_ARTIFACTS:-}" ]] && mkdir -p "$E2E_ARTIFACTS" && cp -r "$E2E_TMP/cores-$run" "$E2E_TMP/$name.err" "$E2E_ARTIFACTS/" 2>/dev/null
  fi
  e2e_stop "$name"
done
echo "runs: $RUNS, $SECONDS_PER_RUN s of polling each, crashes: $crashes"
exit $((E2E_FAILURES > 0))
