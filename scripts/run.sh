#!/usr/bin/env bash
# Sets up, builds and starts Oriselle on the current display; without a display it starts the
# program under Xvfb and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target oriselle
program=build/release/app/oriselle
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
echo "[run] no display found: starting Oriselle under Xvfb (virtual screen 1920x1080)"
# Says where the program runs, so that it can be looked at and stopped from another terminal.
exec xvfb-run -a -s "-screen 0 1920x1080x24" sh -c '
  echo "[run] Oriselle runs on display $DISPLAY as process $$; stop it with Ctrl+C here or: kill $$"
  echo "[run] a picture of the screen: DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY import -window root oriselle.png"
  exec dbus-run-session -- "$0" "$@"' "$program" "$@"
