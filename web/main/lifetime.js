import { onBeforeUnmount } from 'vue'

// Listeners that live as long as the calling component. A registration that
// completes after the component has gone is removed at once.
export function useScopedListeners() {
  let disposed = false
  const unlisteners = []

  function drop(unlisten) {
    Promise.resolve()
      .then(unlisten)
      .catch(() => {})
  }

  function add(register, event, handler) {
    return register(event, handler)
      .then((unlisten) => {
        if (disposed) drop(unlisten)
        else unlisteners.push(unlisten)
      })
      .catch(() => {})
  }

  onBeforeUnmount(() => {
    disposed = true
    unlisteners.splice(0).forEach(drop)
  })

  return { add }
}
