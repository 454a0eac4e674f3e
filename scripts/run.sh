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
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$program" "$@"
