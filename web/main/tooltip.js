import { reactive } from 'vue'

// Tooltips drawn by the page for the long explanations. The web view's own tooltip stays on
// screen after its element has gone (until the pointer moves) and may reach past the window's
// edge; this one goes with its element, on a click, on leaving it and on Escape, and is kept
// inside the window by the tooltip element (Tooltip.vue).
//
//   v-tip="text"   shows `text` under (or over) the element while the pointer rests on it or
//                  it has the keyboard focus; nothing for an empty text.

export const SHOW_DELAY_MS = 500

export const tip = reactive({ text: '', anchor: null, owner: null })

let timer = null
let describedId = 0

function cancelTimer() {
  if (timer) {
    clearTimeout(timer)
    timer = null
  }
}

function show(el) {
  cancelTimer()
  const text = el.__tipText
  if (!text || !el.isConnected) return
  tip.text = text
  tip.anchor = el.getBoundingClientRect()
  tip.owner = el
}

export function hideTip(el = null) {
  cancelTimer()
  if (el && tip.owner !== el) return
  tip.text = ''
  tip.anchor = null
  tip.owner = null
}

function later(el) {
  cancelTimer()
  timer = setTimeout(() => show(el), SHOW_DELAY_MS)
}

export const vTip = {
  mounted(el, { value }) {
    el.__tipText = value || ''
    el.__tipId = `tip-${++describedId}`
    el.__tipHandlers = {
      pointerenter: () => later(el),
      pointerleave: () => hideTip(el),
      focus: () => later(el),
      blur: () => hideTip(el),
      pointerdown: () => hideTip(el),
      click: () => hideTip(el),
      keydown: (e) => {
        if (e.key === 'Escape') hideTip(el)
      },
    }
    for (const [name, handler] of Object.entries(el.__tipHandlers)) el.addEventListener(name, handler)
    if (value) el.setAttribute('aria-description', value)
  },
  updated(el, { value }) {
    el.__tipText = value || ''
    if (value) el.setAttribute('aria-description', value)
    else el.removeAttribute('aria-description')
    if (tip.owner === el) {
      if (value) tip.text = value
      else hideTip(el)
    }
  },
  beforeUnmount(el) {
    for (const [name, handler] of Object.entries(el.__tipHandlers ?? {})) el.removeEventListener(name, handler)
    hideTip(el)
  },
}
