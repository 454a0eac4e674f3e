import { onBeforeUnmount, onMounted } from 'vue'
import { createFocusTrap } from 'focus-trap'

// A layer that holds the page while it is shown: the dialogs and the menus. Everything
// beside it (the frame and any layer under it) is made inert, so it takes no focus, clicks
// or keys; focus moves into the layer and Tab / Shift+Tab go round inside it. When the layer
// goes, focus returns to where it was, and the layer under it takes over again.
//
// The layer's element must be a child of <body> (a teleported root), so that everything
// else on the page is one of its siblings.
//
//   useModalLayer(layerRef, { initialFocus, onEscape })
//     initialFocus: a function answering the element to focus first (default: the first
//                   element that takes focus; the layer itself when none does)
//     onEscape:     called on Escape; without it Escape does nothing
export function useModalLayer(layerRef, { initialFocus, onEscape } = {}) {
  let trap = null

  onMounted(() => {
    const el = layerRef.value
    if (!el) return
    if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1')
    trap = createFocusTrap(el, {
      isolateSubtrees: 'inert',
      initialFocus: () => initialFocus?.() ?? undefined,
      fallbackFocus: el,
      escapeDeactivates: (event) => {
        // An Escape that something inside already used (an open drop-down list) is its alone.
        if (!event?.defaultPrevented) onEscape?.()
        // The owner closes the layer, which ends the trap; Escape alone never does.
        return false
      },
      returnFocusOnDeactivate: true,
      // Pointer clicks outside cannot happen: everything outside is inert.
      allowOutsideClick: true,
      // The page has no layout in unit tests: take every element as shown there.
      tabbableOptions: { displayCheck: el.getClientRects().length > 0 ? 'full' : 'none' },
    })
    trap.activate()
  })

  onBeforeUnmount(() => {
    trap?.deactivate()
    trap = null
  })
}

// Arrow keys move the focus between the items of a menu (Tab does as well).
export function moveInMenu(event) {
  const keys = { ArrowDown: 1, ArrowUp: -1, Home: 'first', End: 'last' }
  const step = keys[event.key]
  if (step === undefined) return
  const items = [...event.currentTarget.querySelectorAll('.menu-item:not(:disabled)')]
  if (items.length === 0) return
  event.preventDefault()
  const at = items.indexOf(document.activeElement)
  let next
  if (step === 'first') next = 0
  else if (step === 'last') next = items.length - 1
  else next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length
  items[next].focus()
}
