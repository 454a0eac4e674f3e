#!/usr/bin/env bash
# The pause soak, run by hand: the bursts of tests/e2e/pause_resume_test.sh (the tray's pause
# entry at random gaps under a second, one of them at a loop's end, a covering window, the
# screen saver) for ten minutes or as long as asked, on the benchmark build. Prints one line
# per burst and the number of bursts after which the picture did not go on.
# Usage: bench/playback/pause_soak.sh [--minutes M] [--seed S] [--build DIR]
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
minutes=10 seed=22 build="$root/build/bench"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --minutes) minutes="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --build) build="$2"; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
bins=("$build/app/oriselle" "$build/bench/frame_probe" "$build/bench/playback_x_app" "$build/bench/playback_session_services")
for f in "${bins[@]}"; do
  [[ -x "$f" ]] || { echo "missing $f: cmake --preset bench && cmake --build --preset bench" >&2; exit 2; }
done
exec bash "$root/tests/e2e/pause_resume_test.sh" "${bins[@]}" --minutes "$minutes" --seed "$seed"
