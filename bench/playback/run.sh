#!/usr/bin/env bash
# Playback benchmark, run by hand: the program's wallpaper against a bare WebKitGTK view of our
# own (the same page markup from file://, at the monitor's size) and against the stock
# MiniBrowser of the installed WebKit (full screen, the same page), all playing the same
# numbered clip on one Xvfb of their own. Sides alternate (the order reverses every other
# round; an even number of rounds), medians over the rounds.
#
# Per side and round: the time from process start to the first frame on screen (the program
# with --hidden and a saved assignment, as at log-in), then, after a warm-up, the frames shown in
# each loop, steps back, the rate of distinct frames, the restart hold, CPU per minute of the
# process tree and of the X server, RSS and PSS; then, for the program and the bare view, the
# same CPU figures with the video paused (the program: its main window put over the whole
# monitor, so the full-screen watcher pauses the wallpaper; the bare view: video.pause()).
# Each round also measures, over the same time:
#   floor    decode and conversion to RGB alone: ffmpeg -re, looping the clip, to bgra, no output
#   probe    what the frame probe's own reading of the screen costs the X server (nothing playing);
#            the X server figures of the sides include it, and it is printed apart
#
# Usage: bench/playback/run.sh [--rounds N] [--seconds S] [--paused-seconds S] [--paused-settle S]
#                              [--size WxH] [--clip WxH] [--build DIR] [--busy N] [--soak SECONDS]
#                              [--sides "SIDE..."] [--keep]
#   --sides    the sides watched, in round order (default: program baseline minibrowser):
#              program      the program as it comes (its wallpaper composited)
#              program_nc   the program with compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1)
#              baseline     the bare view
#              minibrowser  the stock MiniBrowser as it comes (composited)
#              minibrowser_nc  the stock MiniBrowser with WEBKIT_DISABLE_COMPOSITING_MODE=1
#              SIDE+VAR=VALUE[+VAR=VALUE...]  a side run with these variables set (to try an
#                           engine or GL setting: program+LP_NUM_THREADS=2)
#              floor and probe always run as well.
#   --paused-seconds 0  no paused measurement.
#   --paused-settle S  seconds between the pause and its measurement (default 15): the program's
#              main window, just shown to pause it, draws its page for the first few seconds.
#   --busy N   N busy loops run (at normal priority) for the whole measurement: a loaded desktop.
#   --soak S   instead of rounds: the program alone for S seconds (3600 for an hour), RSS, PSS and
#              CPU printed every 30 s, with the RSS slope in MB per hour at the end.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
rounds=4 seconds=30 paused_seconds=30 paused_settle=15 size=1280x800 clip=1280x800 build="$root/build/bench" soak=0 keep=""
busy=0
watched=(program baseline minibrowser)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --paused-seconds) paused_seconds="$2"; shift ;;
    --paused-settle) paused_settle="$2"; shift ;;
    --size) size="$2"; shift ;;
    --clip) clip="$2"; shift ;;
    --build) build="$2"; shift ;;
    --busy) busy="$2"; shift ;;
    --soak) soak="$2"; shift ;;
    --sides) read -r -a watched <<<"$2"; shift ;;
    --keep) keep=1 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
((rounds % 2 == 0)) || { echo "--rounds must be even" >&2; exit 2; }
program="$build/app/oriselle"
probe="$build/bench/frame_probe"
baseline="$build/bench/playback_baseline_view"
minibrowser="$(pkg-config --variable=libdir webkit2gtk-4.1 2>/dev/null)/webkit2gtk-4.1/MiniBrowser"
for f in "$program" "$probe" "$baseline"; do
  [[ -x "$f" ]] || { echo "missing $f: cmake --preset bench && cmake --build --preset bench" >&2; exit 2; }
done
[[ -x "$minibrowser" ]] || { echo "missing $minibrowser (libwebkit2gtk-4.1-0 ships it)" >&2; exit 2; }
width="${size%x*}" height="${size#*x}"
fps=30 frames=120

tmp="$(mktemp -d /tmp/oriselle-playback.XXXXXX)"
xvfb=""
busy_pids=()
cleanup() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null; done
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  [[ -z "$keep" ]] && rm -rf "$tmp"
}
trap cleanup EXIT

export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_CONFIG_HOME/com.morvelane.app" "$XDG_DATA_HOME/com.morvelane.app/wallpapers" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="disabled:" NO_AT_BRIDGE=1

# One clip in the program's gallery; the other sides play the same file.
media="$XDG_DATA_HOME/com.morvelane.app/wallpapers/numbered.mp4"
"$root/tests/e2e/make_numbered_clip.sh" "$media" "${clip%x*}" "${clip#*x}" 4 "$fps" || exit 1
printf '{"fullscreenPause": true, "wallpaperAssignments": {"wallpaper-screen": "%s"}, "storageRoot": null}\n' \
  "$media" >"$XDG_CONFIG_HOME/com.morvelane.app/settings.json"
cat >"$tmp/page.html" <<EOF
<!doctype html><html><head><meta charset="utf-8"><style>
*{margin:0;padding:0}html,body{background:#000;overflow:hidden}
video{position:fixed;inset:0;width:100%;height:100%;object-fit:cover}
</style></head><body><video src="file://$media" autoplay muted loop playsinline></video></body></html>
EOF
# The stock MiniBrowser, full screen; with no window manager to honour that, its window is put
# over the screen as soon as it shows.
cat >"$tmp/minibrowser.sh" <<EOF
#!/usr/bin/env bash
( xdotool search --sync --onlyvisible --class MiniBrowser windowmove 0 0 windowsize $width $height >/dev/null 2>&1 ) &
exec "$minibrowser" --full-screen "file://$tmp/page.html"
EOF
chmod +x "$tmp/minibrowser.sh"

# A black root, so anything light before the first frame comes from the side under test.
Xvfb -displayfd 3 -screen 0 "${size}x24" -br -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(tr -dc 0-9 <"$tmp/display")"
probe_args=(--screen "$size" --clip "$clip" --frames "$frames" --fps "$fps" --xserver "$xvfb")

command_of() {
  if [[ "$1" == *+* ]]; then
    local -a vars
    IFS=+ read -r -a vars <<<"${1#*+}"
    command_of "${1%%+*}"
    cmd=(env "${vars[@]}" "${cmd[@]}")
    return
  fi
  case "$1" in
    program) cmd=("$program" --hidden) ;;
    program_nc) cmd=(env WEBKIT_DISABLE_COMPOSITING_MODE=1 "$program" --hidden) ;;
    baseline) cmd=("$baseline" "$tmp/page.html" "$width" "$height") ;;
    minibrowser) cmd=("$tmp/minibrowser.sh") ;;
    minibrowser_nc) cmd=(env WEBKIT_DISABLE_COMPOSITING_MODE=1 "$tmp/minibrowser.sh") ;;
    *) echo "unknown side $1" >&2; exit 2 ;;
  esac
}

# Pauses side $1 whose process is $2.
pause_side() {
  if [[ "${1%%+*}" == baseline ]]; then
    kill -USR1 "$2"
    return
  fi
  # A second start shows the main window; over the whole monitor it pauses the wallpaper.
  "$program" >/dev/null 2>&1
  local wid="" i
  for i in $(seq 100); do
    wid="$(xdotool search --onlyvisible --name '^Oriselle$' 2>/dev/null | head -1)"
    [[ -n "$wid" ]] && break
    sleep 0.1
  done
  [[ -n "$wid" ]] || { echo "no main window" >&2; return 1; }
  xdotool windowmove "$wid" 0 0 windowsize "$wid" "$width" "$height"
}

stop_tree() {
  kill -TERM -- "-$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null
  sleep 1
}

# One measurement of side $1 into $2.*: start, playing, paused.
measure() {
  local side="$1" out="$2" cmd pid
  case "$side" in
    floor)
      "$probe" --cpu-only --seconds "$seconds" -- ffmpeg -nostdin -v error -re -stream_loop -1 -i "$media" \
        -vf format=bgra -f null - >"$out.play" 2>"$out.err"
      return ;;
    probe)
      "$probe" "${probe_args[@]}" --x-cost --seconds "$seconds" >"$out.play" 2>"$out.err"
      return ;;
  esac
  command_of "$side"
  "$probe" "${probe_args[@]}" --warmup 5 --seconds "$seconds" --keep --trace "$out.trace" -- "${cmd[@]}" \
    >"$out.play" 2>"$out.err"
  pid="$(sed -n 's/^pid=//p' "$out.play")"
  [[ -n "$pid" ]] || return 1
  if [[ "$side" != minibrowser* ]] && ((paused_seconds > 0)); then
    pause_side "$side" "$pid"
    sleep "$paused_settle"
    "$probe" "${probe_args[@]}" --pid "$pid" --seconds "$paused_seconds" --cpu-only >"$out.paused" 2>>"$out.err"
  fi
  stop_tree "$pid"
}

value() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -1; }

# Every process a side started must be gone once it is measured: one left running (as the floor's
# ffmpeg once was) loads every later round. It is counted, named and ended.
left_running=0
check_gone() {
  local side="$1" out="$2" pid left
  pid="$(value "$out.play" pid)"
  [[ -n "$pid" ]] || return 0
  # Zombies are gone already, only not yet reaped.
  left="$(ps -e -o pid=,pgid=,stat=,args= | awk -v g="$pid" '$2 == g && $3 !~ /^Z/')"
  [[ -z "$left" ]] && return 0
  left_running=$((left_running + $(grep -c . <<<"$left")))
  echo "$side left running: $left" >&2
  kill -KILL -- "-$pid" 2>/dev/null
}

median() { sort -g | awk '{v[NR]=$1} END{if(NR==0){print "-"; exit} if(NR%2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }

# Every side sees the same GStreamer plugin set (and so shares one plugin registry cache), and one
# unmeasured start of each fills the page cache and the program's gallery side files.
export GST_PLUGIN_PATH="$build/gst-plugins${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
for side in "${watched[@]}"; do
  command_of "$side"
  "$probe" "${probe_args[@]}" --seconds 3 -- "${cmd[@]}" >"$tmp/warm-$side.out" 2>&1
done

if ((soak > 0)); then
  echo "soak: the program for ${soak} s, every 30 s"
  "$probe" "${probe_args[@]}" --warmup 5 --seconds "$soak" --soak-interval 30 -- "$program" --hidden | tee "$tmp/soak.out"
  # Least-squares slope of RSS over time, after the first two minutes.
  awk '/^soak /{split($2,t,"=");split($3,r,"="); if(t[2]>=120){n++;sx+=t[2];sy+=r[2];sxx+=t[2]*t[2];sxy+=t[2]*r[2]}}
       END{if(n>1){s=(n*sxy-sx*sy)/(n*sxx-sx*sx); printf "rss_slope_mb_per_hour=%.2f (%d samples)\n", s*3600, n}}' "$tmp/soak.out"
  exit 0
fi

for ((i = 0; i < busy; i++)); do
  ( while :; do :; done ) &
  busy_pids+=($!)
done
echo "busy loops: $busy; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
sides=("${watched[@]}" floor probe)
for r in $(seq 1 "$rounds"); do
  if ((r % 2)); then order=("${sides[@]}"); else order=(); for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[i]}"); done; fi
  for side in "${order[@]}"; do
    echo "round $r: $side (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    cut -d' ' -f1 /proc/loadavg >"$tmp/$side-$r.load"
    measure "$side" "$tmp/$side-$r"
    check_gone "$side" "$tmp/$side-$r"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# Median over the rounds of KEY in the outputs ending in SUFFIX, one row per key.
median_rows() {
  local suffix="$1" prefix="$2" key side r row
  shift 2
  for key in "$@"; do
    row=()
    for side in "${watched[@]}"; do
      row+=("$(for r in $(seq 1 "$rounds"); do value "$tmp/$side-$r.$suffix" "$key"; done | grep -v '^none$' | median)")
    done
    printf '%-26s' "$prefix$key"; printf ' %14s' "${row[@]}"; echo
  done
}
# Tree + X server CPU per round, and its median.
sum_median() {
  local side="$1" r
  for r in $(seq 1 "$rounds"); do
    awk -v a="$(value "$tmp/$side-$r.play" tree_cpu_per_min)" -v b="$(value "$tmp/$side-$r.play" xserver_cpu_per_min)" \
      'BEGIN{if(a!=""&&b!="") print a+b}'
  done | median
}
printf '%-26s' measure; printf ' %14s' "${watched[@]}"; echo
median_rows play "" first_frame_ms light_samples frames_per_loop fps restart_hold_ms restart_hold_max_ms \
  tree_cpu_per_min xserver_cpu_per_min rss_mb pss_mb
printf '%-26s' tree_plus_xserver; for side in "${watched[@]}"; do printf ' %14s' "$(sum_median "$side")"; done; echo
# CPU of tree + X server per distinct frame shown, in milliseconds (median over the rounds).
printf '%-26s' cpu_ms_per_frame
for side in "${watched[@]}"; do
  printf ' %14s' "$(for r in $(seq 1 "$rounds"); do
    awk -v a="$(value "$tmp/$side-$r.play" tree_cpu_per_min)" -v b="$(value "$tmp/$side-$r.play" xserver_cpu_per_min)" \
      -v f="$(value "$tmp/$side-$r.play" fps)" 'BEGIN{if(a!=""&&b!=""&&f>0) printf "%.2f\n", (a+b)/60/f*1000}'
  done | median)"
done
echo
median_rows paused paused_ tree_cpu_per_min xserver_cpu_per_min
echo "floor (ffmpeg decode to bgra), tree_cpu_per_min: $(for r in $(seq 1 "$rounds"); do value "$tmp/floor-$r.play" tree_cpu_per_min; done | median)"
echo "the probe's own reading, xserver_cpu_per_min: $(for r in $(seq 1 "$rounds"); do value "$tmp/probe-$r.play" xserver_cpu_per_min; done | median)"
echo "load average during the sides (median): $(cat "$tmp"/*-*.load | median)"
echo "processes the sides left running: $left_running"
echo "per round (frames never seen, steps back: within loops / loops started over / at the first play):"
for side in "${watched[@]}"; do
  for r in $(seq 1 "$rounds"); do
    printf '  %-11s %d: load=%s never_seen=%s backwards=%s restarted=%s at_start=%s loops=%s\n' "$side" "$r" \
      "$(cat "$tmp/$side-$r.load")" "$(value "$tmp/$side-$r.play" never_seen)" "$(value "$tmp/$side-$r.play" backwards)" \
      "$(value "$tmp/$side-$r.play" backwards_at_restart)" "$(value "$tmp/$side-$r.play" backwards_at_start)" \
      "$(value "$tmp/$side-$r.play" loops)"
  done
done
if [[ -n "$keep" ]]; then echo "outputs kept in $tmp"; fi
