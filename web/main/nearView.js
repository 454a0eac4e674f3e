import { onBeforeUnmount, reactive } from 'vue'

// Which gallery cards lie near the visible part of their scrolling grid.
//
// The web engine we ship on fetches every <img> at once, loading="lazy" or not,
// so the view itself decides when a thumbnail is fetched: a card is "seen" from
// the moment it comes within NEAR_MARGIN of the grid's visible area, and only a
// seen card shows its picture. It stays seen, so scrolling back never fetches
// again. The cards near view right now are also the ones whose missing
// thumbnails are made first.

export const NEAR_MARGIN = '320px 0px'

export function useNearView() {
  const seen = reactive(new Set())
  const near = new Set()
  const pathOf = new WeakMap()
  let observer = null
  let observedRoot = null

  function onChange(records) {
    for (const r of records) {
      const path = pathOf.get(r.target)
      if (path == null) continue
      if (r.isIntersecting) {
        near.add(path)
        seen.add(path)
      } else {
        near.delete(path)
      }
    }
  }

  function observerFor(root) {
    if (observer && observedRoot === root) return observer
    observer?.disconnect()
    observer = new IntersectionObserver(onChange, { root, rootMargin: NEAR_MARGIN })
    observedRoot = root
    return observer
  }

  // v-near="path" on each card; the card's parent is the scrolling grid.
  const vNear = {
    mounted(el, { value }) {
      if (typeof IntersectionObserver === 'undefined') {
        seen.add(value)
        return
      }
      pathOf.set(el, value)
      observerFor(el.parentElement).observe(el)
    },
    beforeUnmount(el) {
      const path = pathOf.get(el)
      if (path == null) return
      observer?.unobserve(el)
      near.delete(path)
    },
  }

  onBeforeUnmount(() => {
    observer?.disconnect()
    observer = null
    near.clear()
  })

  return { seen, isNear: (path) => near.has(path), vNear }
}
