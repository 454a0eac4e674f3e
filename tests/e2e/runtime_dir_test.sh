#!/usr/bin/env bash
# Single instance without $XDG_RUNTIME_DIR, in a private temp folder (TMPDIR) where another user
# took the fixed folder name, with a home folder so long that the socket paths in its cache do
# not fit a socket address: every start finds the same runtime folder, a second start hands
# over to the first, the video channel answers on its long path, and no folder is left in the
# temp folder. Then with the cache unusable too: the last resort is one folder, reused, and the
# single instance still holds.
# Usage: runtime_dir_test.sh PROGRAM ASSET_PROBE
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
PROBE="$2"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1
unset XDG_RUNTIME_DIR XDG_CACHE_HOME
export TMPDIR="$E2E_TMP/tmp"
mkdir -p "$TMPDIR" && chmod 1777 "$TMPDIR"
export HOME="$E2E_TMP/home/$(printf 'a-home-folder-whose-path-is-long-%.0s' 1 2 3)"
mkdir -p "$HOME" && chmod 700 "$HOME"
fixed="$TMPDIR/$E2E_IDENT-$(id -u)"
mkdir "$fixed"
if [[ $(id -u) == 0 ]]; then chown 4242:4242 "$fixed"; else chmod 777 "$fixed"; fi
run="$HOME/.cache/$E2E_IDENT/run"
echo "cache runtime folder: ${#run} characters; the asset socket path: $((${#run} + 22))"

temp_folders() { find "$TMPDIR" -mindepth 1 -maxdepth 1 -name "$E2E_IDENT-*" | sort | tr '\n' ' '; }
before="$(temp_folders)"

e2e_start first "$PROGRAM"
e2e_wait_log first '^\[shell\] page loaded main: oriselle://localhost/index\.html$' 120 || { e2e_fail "no main page"; e2e_dump first; exit 1; }
if [[ -S "$run/instance.sock" && -S "$run/asset-${E2E_PIDS[first]}.sock" ]]; then
  e2e_pass "the runtime folder is the one in the cache: $run"
else
  e2e_fail "runtime folder: $(ls -la "$run" 2>&1 | tr '\n' ' ')"
fi
echo "temp folders: $before / $(temp_folders)"
for i in 1 2; do
  e2e_start "second-$i" "$PROGRAM" --hidden
  code="$(e2e_wait_exit "second-$i" 60)"
  if [[ "$code" == 0 ]] && e2e_running first; then
    e2e_pass "start $((i + 1)) handed over to the first and ended"
  else
    e2e_fail "start $((i + 1)) ended with '$code'; the first $(e2e_running first && echo runs || echo ended)"
    e2e_dump "second-$i"
  fi
done
[[ "$(temp_folders)" == "$before" ]] && e2e_pass "no folder was made in the temp folder" ||
  e2e_fail "temp folders now: $(temp_folders) (before: $before)"
touch "$XDG_DATA_HOME/$E2E_IDENT/wallpapers/in.png"
url="asset://localhost/$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$XDG_DATA_HOME/$E2E_IDENT/wallpapers/in.png")"
[[ "$("$PROBE" "$run/asset-${E2E_PIDS[first]}.sock" "$url")" == granted ]] &&
  e2e_pass "the video channel answers on its long path" || e2e_fail "the video channel did not answer"
e2e_stop first
e2e_sanitizer_clean first || e2e_fail "sanitizer report (first)"

# ---- the cache is unusable too: the last resort ----
rm -rf "$HOME/.cache" && printf 'not a folder' >"$HOME/.cache"
last=""
for round in 1 2; do
  e2e_start "last-$round" "$PROGRAM"
  e2e_wait_log "last-$round" '^\[shell\] page loaded main: oriselle://localhost/index\.html$' 120 ||
    { e2e_fail "round $round: no main page"; e2e_dump "last-$round"; break; }
  now="$(temp_folders)"
  [[ $round == 1 ]] && last="$now"
  if [[ "$now" == "$last" && $(wc -w <<<"$now") == 2 ]]; then
    e2e_pass "round $round: the last resort is the same one folder beside the foreign one: $now"
  else
    e2e_fail "round $round: temp folders $now (first round: $last)"
  fi
  e2e_start "again-$round" "$PROGRAM" --hidden
  code="$(e2e_wait_exit "again-$round" 60)"
  [[ "$code" == 0 ]] && e2e_running "last-$round" && e2e_pass "round $round: a second start handed over" ||
    { e2e_fail "round $round: a second start ended with '$code'"; e2e_dump "again-$round"; }
  # Killed outright (a crash): its folder stays for the next round to reuse. (SIGTERM would
  # end it cleanly, folder and all.)
  kill -KILL "${E2E_PIDS[last-$round]}"
  e2e_wait_exit "last-$round" 30 >/dev/null
  unset "E2E_PIDS[last-$round]"
  e2e_sanitizer_clean "last-$round" || e2e_fail "sanitizer report (round $round)"
done
((E2E_FAILURES == 0)) || e2e_dump first
exit $((E2E_FAILURES > 0))
