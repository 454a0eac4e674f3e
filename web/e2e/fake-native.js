// Injected into every page before its scripts: plays the native half of the
// bridge from fixtures. Tests drive it through window.__fake.
;(() => {
  const G = 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\wallpapers'
  const thumbs = `${G}\\.thumbs`
  const meta = (width, height, extra = {}) => ({ width, height, fpsNum: 30, fpsDen: 1, durationMs: 12000, ...extra })
  // "?items=N" opens the gallery with N entries instead: images, and every third
  // a video without a thumbnail yet.
  const items = Number(new URLSearchParams(location.search).get('items')) || 0
  const many = Array.from({ length: items }, (_, i) => {
    const name = `item-${String(i).padStart(3, '0')}.${i % 3 === 2 ? 'mp4' : 'jpg'}`
    const path = `${G}\\${name}`
    return i % 3 === 2
      ? { name, path, kind: 'video', sizeBytes: 1048576, modifiedMs: items - i, thumbPath: null, meta: meta(1280, 720) }
      : { name, path, kind: 'image', sizeBytes: 204800, modifiedMs: items - i, thumbPath: path }
  })
  const state = {
    entries: items ? many : [
      { name: 'a.mp4', path: `${G}\\a.mp4`, kind: 'video', sizeBytes: 5242880, modifiedMs: 3, thumbPath: null, meta: meta(1920, 1080) },
      { name: 'big.mp4', path: `${G}\\big.mp4`, kind: 'video', sizeBytes: 1610612736, modifiedMs: 2, thumbPath: null, meta: meta(3840, 2160, { fpsNum: 60 }) },
      { name: 'c.jpg', path: `${G}\\c.jpg`, kind: 'image', sizeBytes: 204800, modifiedMs: 1, thumbPath: `${G}\\c.jpg` },
    ],
    settings: {
      fullscreenPause: true,
      wallpaperAssignments: {},
      storageRoot: null,
      resolvedWallpapersDir: G,
      defaultStorageRoot: 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app',
      defaultDirsExist: true,
      customStorageActive: false,
    },
    backupDir: 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\backup',
    screens: [
      { label: 'wallpaper-DISPLAY1', name: '\\\\.\\DISPLAY1', width: 1920, height: 1080, wallpaperPath: null },
      { label: 'wallpaper-DISPLAY2', name: '\\\\.\\DISPLAY2', width: 2560, height: 1440, wallpaperPath: null },
    ],
    userPaused: false,
    picked: null,
    optimizeDelay: 0,
    // An import of a path in state.importable adds that entry to the gallery.
    importable: {},
    media: { path: `${G}\\a.mp4`, kind: 'video', fullscreenPaused: false, userPaused: false },
    calls: [],
    emitted: [],
    nextListener: 1,
  }

  const handlers = {
    list_gallery: () => structuredClone(state.entries),
    get_screens: () => structuredClone(state.screens),
    get_settings: () => structuredClone(state.settings),
    get_backup_dir: () => state.backupDir,
    // Moves the root when the test releases it.
    migrate_storage: ({ newRoot }) =>
      held('migrate_storage').then(() => {
        Object.assign(state.settings, {
          storageRoot: newRoot,
          resolvedWallpapersDir: `${newRoot}\\wallpapers`,
          customStorageActive: true,
        })
        state.backupDir = `${newRoot}\\backup`
        return { warning: null }
      }),
    get_user_paused: () => state.userPaused,
    get_last_attach_error: () => null,
    get_wallpaper_media: () => state.media,
    generate_thumbnail: ({ path }) => `${thumbs}\\${path.split('\\').pop()}.jpg`,
    set_wallpaper_on: ({ path, label }) => {
      for (const s of state.screens) if (label == null || s.label === label) s.wallpaperPath = path
      return null
    },
    unset_wallpaper_on: ({ label }) => {
      for (const s of state.screens) if (label == null || s.label === label) s.wallpaperPath = null
      return null
    },
    remove_wallpaper: ({ path }) => {
      state.entries = state.entries.filter((e) => e.path !== path)
      return null
    },
    // Answers after state.optimizeDelay ms, as the native side does after its checks and probe.
    optimize_start: () => new Promise((resolve) => setTimeout(() => resolve(null), state.optimizeDelay)),
    optimize_cancel: () => null,
    'app|version': () => '0.2.6',
    'event|listen': () => state.nextListener++,
    'event|unlisten': () => null,
    'event|emit': ({ event, payload }) => {
      state.emitted.push({ event, payload })
      return null
    },
    'autostart|is_enabled': () => false,
    'dialog|open': () => state.picked ?? null,
    'dialog|ask': () => true,
    // A copy of a file from D:\\素材 fails for want of space; any other copy never
    // ends, which keeps the import dialog up.
    add_wallpaper: ({ source }) => {
      if (source.startsWith('D:\\素材\\')) return Promise.reject('复制素材失败: 磁盘空间不足 (os error 28)')
      const item = state.importable[source]
      if (!item) return new Promise(() => {})
      state.entries.unshift(item)
      return item
    },
  }

  const releases = {}
  function held(cmd) {
    return new Promise((resolve) => {
      releases[cmd] = resolve
    })
  }

  const internals = {
    label: location.pathname.endsWith('/wallpaper.html') ? 'wallpaper-DISPLAY1' : 'main',
    post(message) {
      const { id, cmd, args } = JSON.parse(message)
      state.calls.push({ cmd, args })
      setTimeout(() => {
        const handler = handlers[cmd]
        Promise.resolve()
          .then(() => {
            if (!handler) throw `unknown command ${cmd}`
            return handler(args)
          })
          .then(
            (value) => internals.answer(id, true, value ?? null),
            (error) => internals.answer(id, false, String(error)),
          )
      }, 2)
    },
  }

  window.__ORISELLE_INTERNALS__ = internals
  window.__fake = {
    state,
    deliver(name, payload, target = null) {
      internals.event(name, payload, target)
    },
    release(cmd) {
      releases[cmd]?.()
      delete releases[cmd]
    },
    calls(cmd) {
      return state.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
    },
  }
})()
