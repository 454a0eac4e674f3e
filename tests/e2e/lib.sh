#!/usr/bin/env bash
# Harness for end-to-end tests of the real program under Xvfb. Source it, then:
#   e2e_setup_dirs                      private XDG folders in $E2E_TMP (removed at exit)
#   e2e_start_xvfb [WxHxD]              own Xvfb on a free display; exports DISPLAY ($E2E_XVFB_ARGS: more options)
#   e2e_await_display FILE PID TRIES    waits for an X server started with -displayfd; exports DISPLAY
#   e2e_start NAME CMD [ARGS...]        starts a process in the background (stdout $E2E_TMP/NAME.out)
#   e2e_wait_log NAME REGEX [SECONDS]   waits until NAME's output has a line matching REGEX
#   e2e_log_has NAME REGEX              whether NAME's output matches now
#   e2e_wait_exit NAME [SECONDS]        waits for NAME to end; prints its exit code
#   e2e_running NAME                    whether NAME still runs
#   e2e_find_window TITLE [SECONDS]     prints the id of a mapped window titled exactly TITLE
#   e2e_mapped_windows TITLE            prints the ids of mapped windows titled exactly TITLE
#   e2e_geometry WID                    prints "x y width height" of a window
#   e2e_close_request WID               sends WM_DELETE_WINDOW (as a window manager's close button does)
#   e2e_screenshot FILE [WID]           PNG of the screen or of one window
#   e2e_stop NAME                       ends a process started by e2e_start (TERM, then KILL)
#   e2e_finish NAME                     checks NAME still runs, stops it, checks its stderr, exits
#   e2e_fail MESSAGE / e2e_pass MESSAGE test results
set -uo pipefail

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
declare -gA E2E_PIDS=()
E2E_XVFB_PID=""
E2E_FAILURES=0

e2e_cleanup() {
  local name
  for name in "${!E2E_PIDS[@]}"; do e2e_stop "$name"; done
  if [[ -n "$E2E_XVFB_PID" ]]; then kill "$E2E_XVFB_PID" 2>/dev/null; wait "$E2E_XVFB_PID" 2>/dev/null; fi
  if [[ -n "${E2E_TMP:-}" && -z "${E2E_KEEP:-}" ]]; then rm -rf "$E2E_TMP"; fi
}

e2e_setup_dirs() {
  E2E_TMP="$(mktemp -d /tmp/oriselle-e2e.XXXXXX)"
  export XDG_CONFIG_HOME="$E2E_TMP/config" XDG_DATA_HOME="$E2E_TMP/data" XDG_CACHE_HOME="$E2E_TMP/cache"
  export XDG_RUNTIME_DIR="$E2E_TMP/run"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # No session bus here: keep GLib from trying to start one.
  export DBUS_SESSION_BUS_ADDRESS="disabled:"
  export NO_AT_BRIDGE=1
  trap e2e_cleanup EXIT
}

e2e_start_xvfb() {
  local screen="${1:-1280x1024x24}"
  # Xvfb picks a free display itself and writes its number, so parallel tests never share one.
  # -noreset: by default the server resets when its last client leaves, and a client that
  # connects meanwhile is refused ("cannot open display"); the check below is such a last client.
  # shellcheck disable=SC2086
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset ${E2E_XVFB_ARGS:-} 3>"$E2E_TMP/xvfb.display" >"$E2E_TMP/xvfb.log" 2>&1 &
  E2E_XVFB_PID=$!
  e2e_await_display "$E2E_TMP/xvfb.display" "$E2E_XVFB_PID" 100 && return 0
  echo "e2e: could not start Xvfb: $(cat "$E2E_TMP/xvfb.log")" >&2
  return 1
}

# Waits for an X server started with -displayfd to answer: FILE receives the display number,
# PID is the server, TRIES tenths of a second at most. Exports DISPLAY on success.
e2e_await_display() {
  local file="$1" pid="$2" tries="$3" i number
  for i in $(seq 1 "$tries"); do
    number="$(tr -dc '0-9' <"$file" 2>/dev/null)"
    if [[ -n "$number" ]] && DISPLAY=":$number" xwininfo -root >/dev/null 2>&1; then
      export DISPLAY=":$number"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

e2e_start() {
  local name="$1" i
  shift
  rm -f "$E2E_TMP/$name.pid" "$E2E_TMP/$name.rc"
  # The inner pid is the program's own (so signals reach it); the outer shell keeps its exit code.
  ( "$@" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" &
    echo $! >"$E2E_TMP/$name.pid"
    wait $!
    echo $? >"$E2E_TMP/$name.rc" ) &
  for i in $(seq 1 100); do [[ -s "$E2E_TMP/$name.pid" ]] && break; sleep 0.02; done
  E2E_PIDS[$name]="$(cat "$E2E_TMP/$name.pid")"
}

e2e_log_has() { grep -qE -- "$2" "$E2E_TMP/$1.out" 2>/dev/null; }

e2e_wait_log() {
  local name="$1" regex="$2" seconds="${3:-30}" i
  for i in $(seq 1 $((seconds * 10))); do
    e2e_log_has "$name" "$regex" && return 0
    sleep 0.1
  done
  return 1
}

e2e_running() { [[ -n "${E2E_PIDS[$1]:-}" ]] && kill -0 "${E2E_PIDS[$1]}" 2>/dev/null; }

e2e_wait_exit() {
  local name="$1" seconds="${2:-30}" i
  for i in $(seq 1 $((seconds * 10))); do
    if [[ -s "$E2E_TMP/$name.rc" ]]; then
      cat "$E2E_TMP/$name.rc"
      return 0
    fi
    sleep 0.1
  done
  echo timeout
  return 1
}

e2e_mapped_windows() {
  local title="$1" id
  for id in $(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null); do
    if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then echo "$id"; fi
  done
}

e2e_find_window() {
  local title="$1" seconds="${2:-30}" i ids
  for i in $(seq 1 $((seconds * 10))); do
    ids="$(e2e_mapped_windows "$title")"
    if [[ -n "$ids" ]]; then echo "$ids" | head -1; return 0; fi
    sleep 0.1
  done
  return 1
}

e2e_geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'
}

e2e_close_request() { "${E2E_XCLOSE:-$E2E_DIR/xclose}" "$1"; }

e2e_screenshot() {
  if [[ -n "${2:-}" ]]; then import -window "$2" "$1"; else import -window root "$1"; fi
}

e2e_stop() {
  local name="$1" pid="${E2E_PIDS[$1]:-}" i
  [[ -z "$pid" ]] && return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  for i in $(seq 1 30); do [[ -s "$E2E_TMP/$name.rc" ]] && break; sleep 0.1; done
  unset "E2E_PIDS[$name]"
}

e2e_pass() { echo "PASS: $*"; }
e2e_fail() {
  echo "FAIL: $*"
  E2E_FAILURES=$((E2E_FAILURES + 1))
}

# ---- helpers for the scenario tests: gallery files, settings, generated media, pixels ----
#   e2e_ident_dirs                      exports E2E_GALLERY (default storage's wallpapers/) and E2E_SETTINGS
#   e2e_write_assignment LABEL PATH     writes settings.json assigning PATH to LABEL
#   e2e_make_video FILE W H SECONDS FPS KEYINT SOURCE   H.264 MP4 from a lavfi source ("color=c=0x20c040")
#   e2e_pixels FILE "X Y"...            prints "r g b" (0-255) of each point, one line each
#   e2e_near R G B R2 G2 B2 [TOL]       whether two colours differ by at most TOL in each channel
#   e2e_colour_count FILE X Y W H COLOUR FUZZ%   pixels of a region within FUZZ% of COLOUR
#   e2e_wait_file FILE [SECONDS]        waits until FILE exists and is not empty
#   e2e_sanitizer_clean NAME            whether NAME's stderr holds no sanitizer report
#   e2e_dump NAME...                    prints the tails of the named outputs (after a failure)
#   e2e_page_probe MODULE PROGRAM       loads the page probe module into PROGRAM's main window
#                                       (export before starting it); then:
#   js SCRIPT                           prints the JSON value of SCRIPT run in the main page
#   js_until SCRIPT [SECONDS]           waits until SCRIPT answers true
E2E_IDENT="com.morvelane.app"
# A sanitizer build of the program leaks in GTK / WebKit at exit; only real errors matter here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# A sanitizer report names where it happened.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

e2e_ident_dirs() {
  export E2E_GALLERY="$XDG_DATA_HOME/$E2E_IDENT/wallpapers"
  export E2E_SETTINGS="$XDG_CONFIG_HOME/$E2E_IDENT/settings.json"
  mkdir -p "$E2E_GALLERY" "$(dirname "$E2E_SETTINGS")"
}

e2e_write_assignment() {
  printf '{"fullscreenPause": true, "wallpaperAssignments": {"%s": "%s"}, "storageRoot": null}\n' \
    "$1" "$2" >"$E2E_SETTINGS"
}

e2e_make_video() {
  local file="$1" w="$2" h="$3" seconds="$4" fps="$5" keyint="$6" source="$7" sep=":"
  [[ "$source" == *=* ]] || sep="="
  ffmpeg -nostdin -v error -y -f lavfi -i "${source}${sep}s=${w}x${h}:r=${fps}:d=${seconds}" \
    -c:v libx264 -pix_fmt yuv420p -preset veryfast \
    -x264-params "keyint=${keyint}:min-keyint=${keyint}:scenecut=0" "$file"
}

e2e_pixels() {
  local file="$1" p px py fmt=""
  shift
  for p in "$@"; do
    read -r px py <<<"$p"
    fmt+="%[fx:int(255*p{$px,$py}.r+0.5)] %[fx:int(255*p{$px,$py}.g+0.5)] %[fx:int(255*p{$px,$py}.b+0.5)]\n"
  done
  convert "$file" -format "$fmt" info:
}

e2e_near() {
  local tol="${7:-40}" d
  for d in $(($1 - $4)) $(($2 - $5)) $(($3 - $6)); do
    ((d < 0)) && d=$((-d))
    ((d > tol)) && return 1
  done
  return 0
}

e2e_colour_count() {
  local file="$1" x="$2" y="$3" w="$4" h="$5" colour="$6" fuzz="$7"
  convert "$file" -crop "${w}x${h}+${x}+${y}" +repage -alpha off -fuzz "$fuzz" \
    -fill black +opaque "$colour" -fill white -opaque "$colour" \
    -format "%[fx:int(mean*w*h+0.5)]" info:
}

e2e_wait_file() {
  local i
  for i in $(seq 1 $((${2:-30} * 10))); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

e2e_sanitizer_clean() { ! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$E2E_TMP/$1.err" 2>/dev/null; }

# The common end of a scenario with one program NAME: it must still run, then it is stopped,
# its stderr must hold no sanitizer report, and on any failure its output is shown. Exits.
e2e_finish() {
  local name="$1"
  e2e_running "$name" || e2e_fail "the program ended (exit $(cat "$E2E_TMP/$name.rc" 2>/dev/null))"
  e2e_stop "$name"
  e2e_sanitizer_clean "$name" || e2e_fail "sanitizer report on stderr"
  [[ $E2E_FAILURES -ne 0 ]] && e2e_dump "$name"
  exit $((E2E_FAILURES > 0))
}

e2e_dump() {
  local name
  for name in "$@"; do
    echo "--- $name stdout"
    grep -v '^\[shell\] page /' "$E2E_TMP/$name.out" 2>/dev/null | tail -150
    echo "--- $name stderr"
    grep -v '^ALSA\|^AL lib\|^$' "$E2E_TMP/$name.err" 2>/dev/null | tail -15
    if ! e2e_sanitizer_clean "$name"; then
      echo "--- $name sanitizer report"
      grep -m1 -A60 -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$E2E_TMP/$name.err"
    fi
  done
}

e2e_page_probe() {
  mkfifo "$E2E_TMP/probe.in"
  : >"$E2E_TMP/probe.out"
  exec 7<>"$E2E_TMP/probe.in"
  export GTK_MODULES="$1" ORI_PAGE_PROBE_IN="$E2E_TMP/probe.in" ORI_PAGE_PROBE_OUT="$E2E_TMP/probe.out"
  ORI_PAGE_PROBE_PROGRAM="$(basename "$2")"
  export ORI_PAGE_PROBE_PROGRAM
}

# (Called in $(...), so the request's id cannot come from a counter of this shell.)
js() {
  local id="$(date +%s%N)$RANDOM" i line
  printf '%s %s\n' "$id" "$1" >&7
  for i in $(seq 1 300); do
    if line="$(grep -m1 "^$id " "$E2E_TMP/probe.out")"; then
      echo "${line#* }"
      return 0
    fi
    sleep 0.05
  done
  echo "!no answer"
  return 1
}

js_until() {
  local i
  for i in $(seq 1 $((${2:-30} * 5))); do
    [[ "$(js "$1")" == true ]] && return 0
    sleep 0.2
  done
  return 1
}
