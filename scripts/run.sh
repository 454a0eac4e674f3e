#!/usr/bin/env bash
# Sets up, builds and starts Oriselle on the current display; without a display it starts the
# program under Xvfb with a session bus of its own, says so, and ends all of that again when
# the program ends or when it is stopped (Ctrl+C here, or kill of this script).
# ORISELLE_RUN_SKIP_BUILD=1 skips set-up and build; ORISELLE_RUN_PROGRAM names another build of
# the program (the tests use both).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${ORISELLE_RUN_SKIP_BUILD:-}" ]; then
  scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target oriselle
fi
program="${ORISELLE_RUN_PROGRAM:-build/release/app/oriselle}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
echo "[run] no display found: starting Oriselle under Xvfb (virtual screen 1920x1080)"

# What the program prints when another instance of it runs: it handed its command line over and
# ended (platform/shell/gtk/gtk_shell.cpp).
handed_over='^\[shell\] 程序已在运行：已把这次启动交给正在运行的实例$'

# Xvfb, the session bus (dbus-run-session, its dbus-daemon, and what that starts, such as
# at-spi-bus-launcher with its own bus) and the program run in a session of their own: one
# process group that can be ended as a whole, and that Ctrl+C here does not reach directly.
exec 3< <(exec setsid xvfb-run -a -s "-screen 0 1920x1080x24" sh -c '
  echo "[run-stack] $(ps -o pgid= $$) $DISPLAY $XAUTHORITY"
  exec dbus-run-session -- sh -c "echo \"[run-stack] program \$\$\"; exec \"\$0\" \"\$@\"" "$0" "$@"' \
  "$program" "$@" 2>&1)
group="" program_pid="" shown=0

# Asks the program to end as its tray's quit does, waits for it, then ends the rest of the group.
stop_all() {
  local i
  trap - INT TERM HUP
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -TERM "$program_pid" 2>/dev/null || true
    # Its last lines still come through while it ends (10 s at most).
    for i in $(seq 1 100); do
      while IFS= read -r -t 0.1 line <&3; do printf '%s\n' "$line"; done
      kill -0 "$program_pid" 2>/dev/null || break
    done
  fi
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    for i in $(seq 1 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null || true
  fi
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP

while IFS= read -r line <&3; do
  case "$line" in
    "[run-stack] program "*)
      program_pid="${line#"[run-stack] program "}"
      ;;
    "[run-stack] "*)
      read -r group display xauthority <<<"${line#"[run-stack] "}"
      echo "[run] display $display; stop Oriselle and everything started here with Ctrl+C here or: kill $$"
      echo "[run] a picture of the screen: DISPLAY=$display XAUTHORITY=$xauthority import -window root oriselle.png"
      ;;
    *)
      printf '%s\n' "$line"
      if [[ "$line" =~ $handed_over ]]; then shown=1; fi
      ;;
  esac
done
# The program ended (by its quit entry, or after handing over): what it leaves of the session goes.
stop_all
if [ "$shown" = 1 ]; then
  echo "[run] Oriselle was already running: the running instance was shown, and this start has ended"
fi
