#!/usr/bin/env bash
# The main page in the real program and its engine, driven with real keys and pointer: the
# dialogs and menus keep the focus (Tab and Shift+Tab go round inside them), Escape closes the
# menus and the optimize dialog, a card opens its menu from the keyboard, a double click on
# "开始优化" starts one job, a video that cannot be probed shows as unreadable, not as being
# probed, and is refused when it is applied; every call the page posts is answered with its id.
# Usage: main_page_test.sh PROGRAM PROBE_MODULE
source "$(dirname "$0")/lib.sh"
PROGRAM="$1"
MODULE="$2"

e2e_setup_dirs
e2e_start_xvfb 1280x1024x24 || exit 1
e2e_ident_dirs
export ORISELLE_SHELL_TRACE=1

e2e_make_video "$E2E_GALLERY/clip.mp4" 640 360 2 25 25 testsrc || exit 1
# 200 KiB that no demuxer takes for anything: fixed bytes, since FFmpeg's sniffing takes some
# random files for raw H.263 or lyrics (27 of 2,000 files from /dev/urandom here).
seq 1 1000000 | gzip -n -1 | head -c 204800 >"$E2E_GALLERY/broken.mp4"
: >"$E2E_GALLERY/empty.mp4"

# The page's side: scripts run in the main window's page by the probe module.
e2e_page_probe "$MODULE" "$PROGRAM"
key() { xdotool key --clearmodifiers "$@"; }
focus_name='(document.activeElement?.dataset?.test ?? document.activeElement?.tagName)'
bridge_calls() { grep -c "^\[shell\] bridge call main: $1\$" "$E2E_TMP/main.out"; }

e2e_start main "$PROGRAM"
if ! wid="$(e2e_find_window Oriselle 60)"; then
  e2e_fail "no main window was mapped"
  e2e_finish main
fi
xdotool windowfocus --sync "$wid"
read -r wx wy _ _ <<<"$(e2e_geometry "$wid")"
# Clicks at a point of the page given in CSS pixels: COUNT clicks of BUTTON.
click_at() { xdotool mousemove --sync $((wx + $1)) $((wy + $2)) click --repeat "${4:-1}" --delay 60 "${3:-1}"; }
# The centre of the first element matching a selector, as "x y".
centre() { js "(() => { const r = document.querySelector('$1').getBoundingClientRect(); return (r.x + r.width / 2 | 0) + ' ' + (r.y + r.height / 2 | 0) })()" | tr -d '"'; }

# ---- the cards, once the back-fill has tried the two unreadable files ----
card_tag='(n) => [...document.querySelectorAll("[data-test=card]")].find((c) => c.getAttribute("aria-label") === n)?.querySelector(".tag")?.textContent'
if js_until "[\"broken.mp4\", \"empty.mp4\"].every((n) => ($card_tag)(n) === '无法读取视频规格')" 90; then
  e2e_pass "the files that could not be probed show 无法读取视频规格"
else
  e2e_fail "the unreadable files show $(js "[($card_tag)('broken.mp4'), ($card_tag)('empty.mp4')]")"
fi
if [[ "$(js "($card_tag)('clip.mp4')")" == '"640×360 · 25fps"' ]]; then
  e2e_pass "the readable video shows its size and rate"
else
  e2e_fail "clip.mp4 shows $(js "($card_tag)('clip.mp4')")"
fi

# Tab N times (then Shift+Tab N times): the focus must stay in LAYER; prints what it visited.
tab_round() {
  local layer="$1" n="$2" seen="" k name
  for k in Tab shift+Tab; do
    for _ in $(seq 1 "$n"); do
      key "$k"
      if [[ "$(js "!!document.activeElement?.closest('$layer')")" != true ]]; then
        echo "left the layer for $(js "$focus_name")"
        return 1
      fi
      name="$(js "$focus_name" | tr -d '"')"
      seen+="$name "
    done
  done
  echo "$seen"
}

# ---- the card menu from the keyboard, Tab inside it, Escape ----
js "document.querySelector('[data-test=card][aria-label=\"clip.mp4\"]').focus()" >/dev/null
key shift+F10
if js_until "document.activeElement?.dataset.test === 'apply-all'" 10; then
  e2e_pass "Shift+F10 on a card opens its menu with the focus on the first item"
else
  e2e_fail "Shift+F10 did not open the card menu (focus on $(js "$focus_name"))"
fi
if seen="$(tab_round '[data-test=card-menu-layer]' 7)"; then
  e2e_pass "Tab and Shift+Tab go round inside the card menu: $seen"
else
  e2e_fail "the card menu let the focus go: $seen"
fi
key Escape
if js_until "!document.querySelector('[data-test=card-menu]') && document.activeElement?.getAttribute('aria-label') === 'clip.mp4'" 10; then
  e2e_pass "Escape closes the card menu and gives the focus back to the card"
else
  e2e_fail "after Escape: menu $(js "!!document.querySelector('[data-test=card-menu]')"), focus on $(js "$focus_name")"
fi

# ---- the page menu: right click on the header, Escape ----
read -r hx hy <<<"$(centre '.subtitle')"
click_at "$hx" "$hy" 3
if js_until "document.activeElement?.dataset.test === 'menu-pause'" 10; then
  e2e_pass "the page menu opens with the focus inside"
else
  e2e_fail "no page menu with the focus (focus on $(js "$focus_name"))"
fi
if seen="$(tab_round '[data-test=page-menu-layer]' 3)"; then
  e2e_pass "Tab and Shift+Tab go round inside the page menu: $seen"
else
  e2e_fail "the page menu let the focus go: $seen"
fi
key Escape
if js_until "!document.querySelector('[data-test=page-menu]')" 10; then
  e2e_pass "Escape closes the page menu"
else
  e2e_fail "Escape left the page menu open"
fi

# ---- the page menu opened from a button by the keyboard gives the focus back to it ----
js "document.querySelector('[data-test=header-settings]').focus()" >/dev/null
key Menu
js_until "document.activeElement?.dataset.test === 'menu-pause'" 10 || e2e_fail "the menu key on 设置 opened no page menu"
key Escape
if js_until "!document.querySelector('[data-test=page-menu]') && document.activeElement?.dataset.test === 'header-settings'" 10; then
  e2e_pass "Escape closes the page menu and gives the focus back to the button it was opened from"
else
  e2e_fail "after Escape the focus is on $(js "$focus_name")"
fi

# ---- messages the page's script could send that are no well-formed call: each is answered ----
# Raw posts beside the page's own calls; the page's answer function is wrapped to see them.
js "(() => {
  const it = window.__ORISELLE_INTERNALS__, own = it.answer
  window.__e2eAnswers = {}
  it.answer = (id, ok, payload) => { window.__e2eAnswers[id] = [ok, payload]; return own(id, ok, payload) }
  it.post('{\"id\":981,\"cmd\":\"list_gallery\",')
  it.post('{\"id\":982,\"cmd\":\"get_user_paused\",\"args\":{\"a\":\"\ud800\"}}')
  it.post('{\"id\":983,\"cmd\":\"get_user_paused\",\"args\":{\"n\":1e400}}')
  it.post('{\"id\":984,\"cmd\":\"get_user_paused\",\"args\":' + '['.repeat(20000000))
  return true
})()" >/dev/null
answers='JSON.stringify([981, 982, 983, 984].map((id) => window.__e2eAnswers?.[id] ?? null))'
if js_until "[981, 982, 983, 984].every((id) => window.__e2eAnswers?.[id])" 30; then
  got="$(js "$answers")"
  if [[ "$got" == '"[[false,\"无效的调用\"],[true,false],[false,\"无效的调用\"],[false,\"无效的调用：消息超过 4 MiB\"]]"' ]]; then
    e2e_pass "a call cut short, one with a raw lone surrogate, one with 1e400 and one of 20 MB are each answered with their id: $got"
  else
    e2e_fail "the malformed calls were answered so: $got"
  fi
else
  e2e_fail "not every malformed call was answered with its id: $(js "$answers")"
fi

# ---- a video that cannot be read is not applied ----
for name in broken.mp4 empty.mp4; do
  read -r bx by <<<"$(centre "[data-test=card][aria-label=\"$name\"]")"
  click_at "$bx" "$by"
  status='document.querySelector("[data-test=status]")?.textContent ?? ""'
  if js_until "($status).includes('无法读取视频「$name」')" 30; then
    e2e_pass "clicking $name answers in words: $(js "$status")"
  else
    e2e_fail "clicking $name shows the status $(js "$status")"
  fi
  if [[ "$(js "[...document.querySelectorAll('[data-test=card][aria-label=\"$name\"] .tag')].some((t) => t.textContent.includes('使用中'))")" == false ]] &&
    ! grep -qs "$name" "$E2E_SETTINGS"; then
    e2e_pass "$name is not shown as in use and settings.json assigns nothing"
  else
    e2e_fail "$name was assigned: $(cat "$E2E_SETTINGS" 2>/dev/null)"
  fi
done
if e2e_log_has main '^\[shell\] page committed wallpaper-'; then
  e2e_fail "a wallpaper window was built for an unreadable video"
else
  e2e_pass "no wallpaper window was built"
fi

# ---- the optimize dialog: Tab inside; then a double click on its start button ----
js "document.querySelector('[data-test=card][aria-label=\"clip.mp4\"]').focus()" >/dev/null
key Menu
js_until "!!document.querySelector('[data-test=optimize]')" 10 || e2e_fail "the menu key did not open the card menu"
js "document.querySelector('[data-test=optimize]').click()" >/dev/null
if js_until "!!document.activeElement?.closest('[data-test=optimize-layer]')" 10; then
  e2e_pass "the optimize dialog takes the focus"
else
  e2e_fail "the optimize dialog did not take the focus ($(js "$focus_name"))"
fi
if seen="$(tab_round '[data-test=optimize-layer]' 6)"; then
  e2e_pass "Tab and Shift+Tab go round inside the optimize dialog: $seen"
else
  e2e_fail "the optimize dialog let the focus go: $seen"
fi
# What a user did: Tab four times and Enter. The view stays, and so does the dialog.
for _ in 1 2 3 4; do key Tab; done
key Return
key Escape  # closes the drop-down list that Enter opened; the dialog stays
js_until "!document.querySelector('.dropdown-list')" 10 || e2e_fail "a drop-down list stayed open"
if [[ "$(js "document.querySelector('h1').textContent === 'Oriselle' && !!document.querySelector('[data-test=optimize-dialog]') && !document.querySelector('.settings-view')")" == true ]]; then
  e2e_pass "Tab, Tab, Tab, Tab, Enter leaves the view and the dialog as they were"
else
  e2e_fail "after Tab ×4 and Enter: $(js "[document.querySelector('h1').textContent, !!document.querySelector('[data-test=optimize-dialog]')]")"
fi

read -r sx sy <<<"$(centre '[data-test=opt-start]')"
click_at "$sx" "$sy" 1 2
if js_until "!!document.querySelector('[data-test=progress-note], [data-test=done-text], [data-test=error-text]')" 30 &&
  [[ "$(js "!!document.querySelector('[data-test=error-text]')")" == false ]]; then
  e2e_pass "a double click on 开始优化 shows the job, not a refusal"
else
  e2e_fail "after the double click the dialog shows $(js "document.querySelector('[data-test=optimize-dialog]')?.innerText")"
fi
if js_until "!!document.querySelector('[data-test=done-text]')" 120; then
  e2e_pass "the job ran to its end in the dialog"
else
  e2e_fail "the job did not end in the dialog: $(js "document.querySelector('[data-test=optimize-dialog]')?.innerText")"
fi
key Escape
if js_until "!document.querySelector('[data-test=optimize-dialog]')" 10; then
  e2e_pass "Escape closes the finished job's dialog, as a click outside does"
else
  e2e_fail "Escape left the optimize dialog open: $(js "document.querySelector('[data-test=optimize-dialog]')?.innerText")"
fi
starts="$(bridge_calls optimize_start)"
cancels="$(bridge_calls optimize_cancel)"
if [[ "$starts" == 1 && "$cancels" == 0 ]]; then
  e2e_pass "the double click started one job and cancelled none"
else
  e2e_fail "the double click made $starts optimize_start and $cancels optimize_cancel calls"
fi

e2e_finish main
