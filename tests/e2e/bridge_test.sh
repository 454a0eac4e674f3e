#!/usr/bin/env bash
# End-to-end checks of the page bridge's edges on the real program under Xvfb: links and files
# dropped on the main window (the way a browser or file manager drops them) leave the main page
# in place, and the page they name, which would call the program's commands, never loads; the
# files that dead starts left in the runtime folder are gone after a start.
# Usage: bridge_test.sh PROGRAM XDND_DROP
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
XDND="$2"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

# ---- what dead starts left in the runtime folder ----
run="$XDG_RUNTIME_DIR/$E2E_IDENT"
mkdir -p "$run" && chmod 700 "$run"
sleep 0 &
dead=$!
wait "$dead"
printf 'png' >"$run/tray-icon-$dead.png"
perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 1) or die' \
  "$run/asset-$dead.sock"
printf 'png' >"$run/tray-icon-$$.png"  # this script's own pid: alive

# ---- a gallery file, and a page elsewhere that would remove it if it ever got to call ----
keep="$E2E_GALLERY/keep.png"
convert -size 64x64 xc:'#3060c0' "$keep"
page_script() {
  cat <<EOF
<!doctype html><html><body style="margin:0;background:#ff00ff;width:100vw;height:100vh">
<script>
  fetch("$1/loaded").catch(function () {});
  var call = JSON.stringify({ id: 1, cmd: "remove_wallpaper", args: { path: "$keep" } });
  try { window.__ORISELLE_INTERNALS__.post(call); fetch("$1/posted"); } catch (e) {}
  try { window.webkit.messageHandlers.oriselle.postMessage(call); fetch("$1/posted"); } catch (e) {}
</script></body></html>
EOF
}
node -e '
  const http = require("http"), fs = require("fs");
  const [log, portFile, page] = process.argv.slice(1);
  const server = http.createServer((req, res) => {
    fs.appendFileSync(log, req.url + "\n");
    res.writeHead(200, { "Content-Type": "text/html", "Access-Control-Allow-Origin": "*" });
    res.end(fs.readFileSync(page));
  });
  server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
' "$E2E_TMP/remote.log" "$E2E_TMP/remote.port" "$E2E_TMP/remote.html" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; e2e_cleanup' EXIT
e2e_wait_file "$E2E_TMP/remote.port" 20 || { e2e_fail "the remote page's server did not start"; exit 1; }
origin="http://127.0.0.1:$(cat "$E2E_TMP/remote.port")"
page_script "$origin" >"$E2E_TMP/remote.html"
page_script "$origin" >"$E2E_TMP/dropped.html"
touch "$E2E_TMP/remote.log"

e2e_start main "$PROGRAM"
wid="$(e2e_find_window Oriselle 120)" || { e2e_fail "no main window"; e2e_dump main; exit 1; }
e2e_wait_log main '^\[shell\] page loaded main: oriselle://localhost/index.html$' 120 || e2e_fail "main page did not load"

if [[ ! -e "$run/tray-icon-$dead.png" && ! -e "$run/asset-$dead.sock" && -e "$run/tray-icon-$$.png" &&
      -S "$run/asset-${E2E_PIDS[main]}.sock" ]]; then
  e2e_pass "a dead start's runtime files were removed; a live one's and our own stay"
else
  e2e_fail "runtime folder after start: $(ls "$run" | tr '\n' ' ')"
fi

# ---- drops ----
read -r x y w h <<<"$(e2e_geometry "$wid")"
cx=$((x + w / 2)) cy=$((y + h / 2))
declare -a outcomes=()
for uri in "$origin/remote.html" "file://$E2E_TMP/dropped.html"; do
  for mode in "" --force; do
    outcomes+=("$uri ${mode:-polite}: $("$XDND" "$wid" "$cx" "$cy" "$uri" $mode)")
  done
done
printf '  %s\n' "${outcomes[@]}"
if printf '%s\n' "${outcomes[@]}" | grep -qE ': (accepted|.*fetched)'; then
  e2e_fail "the window took a drop"
else
  e2e_pass "the main window takes no drop of a link or a file"
fi
# A page that had loaded would have reported at once; give it time to, should it have.
for i in $(seq 1 50); do
  if [[ -s "$E2E_TMP/remote.log" ]] || e2e_log_has main '^\[shell\] page committed main: [^o]'; then break; fi
  sleep 0.1
done
if [[ ! -s "$E2E_TMP/remote.log" ]] && ! e2e_log_has main '^\[shell\] page committed main: [^o]' &&
   [[ "$(grep -c '^\[shell\] page committed main:' "$E2E_TMP/main.out")" == 1 ]]; then
  e2e_pass "the dropped link and file did not replace the main page"
else
  e2e_fail "a drop navigated: requests [$(tr '\n' ' ' <"$E2E_TMP/remote.log")]; $(grep '^\[shell\] page committed main:' "$E2E_TMP/main.out" | tr '\n' ' ')"
fi
if [[ -f "$keep" ]]; then e2e_pass "the gallery file is still there"; else e2e_fail "the gallery file was removed"; fi
e2e_screenshot "$E2E_TMP/after.png" "$wid"
magenta="$(e2e_colour_count "$E2E_TMP/after.png" 0 0 "$w" "$h" '#ff00ff' 10%)"
if [[ "$magenta" == 0 ]]; then
  e2e_pass "the main window still shows the program's page"
else
  e2e_fail "the main window shows the dropped page ($magenta pixels)"
  [[ -n "${E2E_ARTIFACTS:-}" ]] && mkdir -p "$E2E_ARTIFACTS" && cp "$E2E_TMP/after.png" "$E2E_ARTIFACTS/bridge-drop.png"
fi
e2e_sanitizer_clean main || e2e_fail "sanitizer report"
((E2E_FAILURES == 0)) || e2e_dump main
exit $((E2E_FAILURES > 0))
