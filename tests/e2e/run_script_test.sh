#!/usr/bin/env bash
# scripts/run.sh without a display, twice with one temporary HOME: the first starts Oriselle
# under Xvfb with a session bus of its own and says how to stop it; the second says that an
# instance was already running and was shown (the running one maps its main window), and ends
# leaving nothing behind; the printed stop command of the first ends everything it started
# (Xvfb, dbus-run-session, dbus-daemon, at-spi-bus-launcher, the program).
# Usage: run_script_test.sh PROGRAM
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
RUN="${E2E_RUN_SCRIPT:-$(cd "$(dirname "$0")/../.." && pwd)/scripts/run.sh}"

e2e_setup_dirs
home="$E2E_TMP/home"
mkdir -p "$home"
# As from a terminal of a desktop-less machine: no display, no bus; accessibility as usual.
run_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u NO_AT_BRIDGE
  -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME
  HOME="$home" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" ORISELLE_SHELL_TRACE=1
  ORISELLE_RUN_SKIP_BUILD=1 ORISELLE_RUN_PROGRAM="$PROGRAM")
# Every process that run.sh started carries this HOME.
ours() {
  local f
  for f in /proc/[0-9]*/environ; do
    grep -qzx "HOME=$home" "$f" 2>/dev/null && ps -o pid=,comm= -p "$(basename "$(dirname "$f")")"
  done
}

# Whatever a failing run.sh leaves goes when the test ends.
trap 'e2e_cleanup; for pid in $(ours | awk "{print \$1}"); do kill -KILL "$pid" 2>/dev/null; done' EXIT

e2e_start first "${run_env[@]}" bash "$RUN" --hidden
# The line that says where the program runs and how to stop it.
where='^\[run\] .*display (:[0-9]+)[ ;].* kill ([0-9]+)$'
if ! e2e_wait_log first "$where" 60; then
  e2e_fail "the first run.sh did not say where the program runs and how to stop it"
  e2e_dump first
  exit 1
fi
read -r display stop_pid <<<"$(grep -E "$where" "$E2E_TMP/first.out" | sed -E "s/$where/\1 \2/")"
xauthority="$(sed -nE 's/^\[run\] a picture of the screen: DISPLAY=\S+ XAUTHORITY=(\S+) .*/\1/p' "$E2E_TMP/first.out")"
check() { if "${@:2}"; then e2e_pass "$1"; else e2e_fail "$1"; fi; }
check "the hidden start finished" e2e_wait_log first '^\[shell\] tray created main-tray$' 90
main_mapped() { DISPLAY="$display" XAUTHORITY="$xauthority" e2e_mapped_windows Oriselle | grep -q .; }
no_main() { ! main_mapped; }
main_appears() {
  local i
  for i in $(seq 1 300); do main_mapped && return 0; sleep 0.1; done
  return 1
}
check "... with no main window" no_main

e2e_start second "${run_env[@]}" bash "$RUN"
code="$(e2e_wait_exit second 90)"
check "the second run.sh ends by itself with 0 (got $code)" test "$code" == 0
check "... saying that an instance was already running and was shown" \
  e2e_log_has second '^\[run\] Oriselle was already running: the running instance was shown, and this start has ended$'
check "... and the program said it handed over" e2e_log_has second '^\[shell\] 程序已在运行：已把这次启动交给正在运行的实例$'
check "the running instance shows its main window" main_appears
unset "E2E_PIDS[second]"

before="$(ours | awk '{print $2}' | sort | tr '\n' ' ')"
echo "started by the first run.sh: $before"
started() { [[ "$before" == *dbus-daemon* && "$before" == *Xvfb* && "$before" == *oriselle* ]]; }
check "the first run.sh started Xvfb, a session bus and the program" started
kill "$stop_pid"
code="$(e2e_wait_exit first 60)"
unset "E2E_PIDS[first]"
check "the printed kill ends the first run.sh" test "$code" != timeout
check "... the program quit as its tray's quit does" e2e_log_has first '^\[shell\] end requested by a signal$'
left="$(ours)"
check "... and nothing it started is left: '$left'" test -z "$left"
((E2E_FAILURES == 0)) || e2e_dump first second
exit $((E2E_FAILURES > 0))
