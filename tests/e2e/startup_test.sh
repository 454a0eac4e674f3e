#!/usr/bin/env bash
# The real program starts again and again with a session bus of its own (dbus-daemon), with and
# without its pages open to the inspector, and every start must come up: the main page loads.
# A start that hangs is caught by the wait running out; its threads are printed with gdb.
# Usage: startup_test.sh PROGRAM [STARTS_PER_MODE]   (E2E_STARTS overrides the count)
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
STARTS="${E2E_STARTS:-${2:-10}}"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$E2E_TMP/bus.address" >"$E2E_TMP/bus.log" 2>&1 &
bus_pid=$!
trap 'kill $bus_pid 2>/dev/null; e2e_cleanup' EXIT
for i in $(seq 1 100); do [[ -s "$E2E_TMP/bus.address" ]] && break; sleep 0.1; done
DBUS_SESSION_BUS_ADDRESS="$(head -1 "$E2E_TMP/bus.address")"
[[ -n "$DBUS_SESSION_BUS_ADDRESS" ]] || { e2e_fail "the session bus did not start"; exit 1; }
export DBUS_SESSION_BUS_ADDRESS

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One start: waits for the main page, then ends the program. Prints the reason of a failure.
one_start() {
  local name="$1"
  if ! e2e_wait_log "$name" '^\[shell\] page loaded main: oriselle://localhost/index\.html$' 120; then
    echo "no main page within 120 s; the threads that wait in GLib's type system or on a bus:"
    gdb -p "${E2E_PIDS[$name]}" -batch -ex "thread apply all bt 16" 2>/dev/null >"$E2E_TMP/$name.threads"
    awk '/^Thread /{if (keep) printf "%s", block; block=$0 "\n"; keep=0; next}
         /^#/{block=block $0 "\n"; if ($0 ~ /g_once_init|g_type_|g_bus_get|class_ref|website_data_manager|g_rec_mutex/) keep=1}
         END{if (keep) printf "%s", block}' "$E2E_TMP/$name.threads" | cut -c1-200 | head -120
    [[ -n "${E2E_ARTIFACTS:-}" ]] && mkdir -p "$E2E_ARTIFACTS" && cp "$E2E_TMP/$name.threads" "$E2E_ARTIFACTS/startup-$name.threads"
    return 1
  fi
  if [[ -n "${port:-}" ]] && [[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" != 200 ]]; then
    echo "the inspector's server did not answer on port $port"
    return 1
  fi
  return 0
}

declare -A came_up=()
for mode in plain inspector; do
  came_up[$mode]=0
  for i in $(seq 1 "$STARTS"); do
    name="$mode-$i"
    port=""
    if [[ $mode == inspector ]]; then
      port="$(free_port)"
      e2e_start "$name" env ORISELLE_DEVTOOLS=1 WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$PROGRAM"
    else
      e2e_start "$name" "$PROGRAM"
    fi
    if why="$(one_start "$name")"; then
      came_up[$mode]=$((came_up[$mode] + 1))
    else
      e2e_fail "start $i ($mode): $why"
      e2e_dump "$name"
    fi
    e2e_sanitizer_clean "$name" || e2e_fail "start $i ($mode): sanitizer report"
    e2e_stop "$name"
  done
  echo "$mode: ${came_up[$mode]} of $STARTS starts came up"
done
((came_up[plain] == STARTS && came_up[inspector] == STARTS)) && e2e_pass "every start came up, with and without the inspector"
exit $((E2E_FAILURES > 0))
