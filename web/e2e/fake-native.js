// Injected into every page before its scripts: plays the native half of the
// bridge from fixtures. Tests drive it through window.__fake.
;(() => {
  const G = 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\wallpapers'
  const thumbs = `${G}\\.thumbs`
  const meta = (width, height, extra = {}) => ({ width, height, fpsNum: 30, fpsDen: 1, durationMs: 12000, ...extra })
  const state = {
    entries: [
      { name: 'a.mp4', path: `${G}\\a.mp4`, kind: 'video', sizeBytes: 5242880, modifiedMs: 3, thumbPath: null, meta: meta(1920, 1080) },
      { name: 'big.mp4', path: `${G}\\big.mp4`, kind: 'video', sizeBytes: 1610612736, modifiedMs: 2, thumbPath: null, meta: meta(3840, 2160, { fpsNum: 60 }) },
      { name: 'c.jpg', path: `${G}\\c.jpg`, kind: 'image', sizeBytes: 204800, modifiedMs: 1, thumbPath: `${G}\\c.jpg` },
    ],
    screens: [
      { label: 'wallpaper-DISPLAY1', name: '\\\\.\\DISPLAY1', width: 1920, height: 1080, wallpaperPath: null },
      { label: 'wallpaper-DISPLAY2', name: '\\\\.\\DISPLAY2', width: 2560, height: 1440, wallpaperPath: null },
    ],
    userPaused: false,
    picked: null,
    media: { path: `${G}\\a.mp4`, kind: 'video', fullscreenPaused: false, userPaused: false },
    calls: [],
    emitted: [],
    nextListener: 1,
  }

  const handlers = {
    list_gallery: () => structuredClone(state.entries),
    get_screens: () => structuredClone(state.screens),
    get_settings: () => ({
      fullscreenPause: true,
      wallpaperAssignments: {},
      storageRoot: null,
      resolvedWallpapersDir: G,
      defaultStorageRoot: 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app',
      defaultDirsExist: true,
      customStorageActive: false,
    }),
    get_backup_dir: () => 'C:\\Users\\u\\AppData\\Local\\com.morvelane.app\\backup',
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
    optimize_start: () => null,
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
    // A copy that never ends keeps the import dialog up.
    add_wallpaper: () => new Promise(() => {}),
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
    calls(cmd) {
      return state.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
    },
  }
})()
