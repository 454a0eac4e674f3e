import { invoke, label, listen, postRaw, report } from './bridge.js';

function loadImage(url) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = url;
  });
}

function playVideo(url) {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    video.muted = true;
    video.loop = true;
    video.autoplay = true;
    video.playsInline = true;
    const timer = setTimeout(() => resolve(`timeout t=${video.currentTime} rs=${video.readyState} err=${video.error && video.error.code}`), 20000);
    video.addEventListener('timeupdate', () => {
      if (video.currentTime > 0.2) {
        clearTimeout(timer);
        resolve(`ok ${video.videoWidth}x${video.videoHeight}`);
      }
    });
    video.addEventListener('error', () => {
      clearTimeout(timer);
      resolve(`error ${video.error && video.error.code}`);
    });
    video.src = url;
    document.body.appendChild(video);
  });
}

const within = (promise, ms) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve('no answer'), ms))]);

// Everything this page checks later depends on it staying: tried first.
async function navigationIsRefused() {
  const here = location.href;
  location.href = 'https://example.invalid/away.html';
  const popup = window.open('https://example.invalid/popup.html');
  const link = document.createElement('a');
  link.href = 'file:///etc/passwd';
  link.target = '_blank';
  document.body.appendChild(link);
  link.click();
  await invoke('app|version');
  await new Promise((r) => setTimeout(r, 300));
  await report('nav-stays', location.href === here && popup === null, `${location.href} ${popup}`);
}

async function shellCommands() {
  const id = await invoke('app|identifier');
  await report('identifier', id === 'com.oriselle.shelltest', id);
  const visible = await invoke('window|is_visible');
  const size = await invoke('window|inner_size');
  await report('window-queries', visible === true && JSON.stringify(size) === '{"width":480,"height":320}',
    `${visible} ${JSON.stringify(size)}`);
  await invoke('poke_dialogs', { kind: 'ok' });
  const ok = await invoke('dialog|confirm', { message: '确定？', title: 'confirm', kind: 'info' });
  await report('dialog-confirm', ok === true, ok);
  const target = await invoke('save_target');
  await invoke('poke_dialogs', { kind: 'save', file: target });
  const saved = await invoke('dialog|save', { title: 'save', defaultPath: 'x.png', filters: [{ name: 'PNG', extensions: ['png'] }] });
  await report('dialog-save', saved === target, saved);
  await invoke('opener|open_url', { url: 'tel:+49301234' });
  const opened = await invoke('opened_url');
  await report('opener', opened === 'tel:+49301234', opened);
  try {
    await invoke('opener|open_url', { url: 'file:///etc/passwd' });
    await report('opener-refused', false, 'opened');
  } catch (error) {
    await report('opener-refused', true, error);
  }
}

async function wellFormedAnswers() {
  // A lone surrogate (JSON.stringify writes it as an escape) must not leave the call unanswered.
  const echoed = await within(invoke('echo', { keep: 'é', junk: '\ud800' }).catch((e) => `rejected ${e}`), 60000);
  await report('surrogate', echoed && echoed.keep === 'é' && echoed.junk === '\ufffd', JSON.stringify(echoed));
  const ordered = await invoke('ordered');
  await report('answer-order', JSON.stringify(ordered) === '{"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]}',
    JSON.stringify(ordered));
  const got = new Promise((resolve) => listen('test:ordered', 'window', (payload) => resolve(payload)));
  await new Promise((r) => setTimeout(r, 50));
  await invoke('emit_ordered');
  const payload = await got;
  await report('event-order', JSON.stringify(payload) === '{"z":1,"a":2}', JSON.stringify(payload));
  await invoke('event|emit', { event: 'test:from-page-order', payload: { z: 1, a: { y: 2, b: 3 } } });
}

// Nested far deeper than a call may be: refused with an answer, and the shell goes on.
async function deepNesting() {
  const deep = '['.repeat(60000) + ']'.repeat(60000);
  const outcomes = [];
  for (const make of [
    (id) => `{"id":${id},"cmd":"echo","args":{"a":${deep}}}`,
    (id) => `{"id":${id},"cmd":"event|emit","args":{"event":"test:deep","payload":${deep}}}`,
  ]) {
    outcomes.push(await within(postRaw(make).then(() => 'accepted', (e) => String(e)), 60000));
  }
  const version = await invoke('app|version');
  await report('deep-refused', outcomes.every((o) => o.includes('512')) && version === '9.9.9', outcomes.join(' | '));
}

async function readOnlyCommands() {
  const title = await invoke('window|title');
  const scale = await invoke('window|scale_factor');
  const labels = await invoke('window|get_all_windows');
  const monitor = await invoke('window|current_monitor');
  await report('read-only-queries', title === 'Shell Test' && scale >= 1 && labels.includes('main') &&
    monitor && monitor.size.width > 0, JSON.stringify({ title, scale, labels, monitor }));
  const local = await invoke('local_dir');
  const joined = await invoke('path|join', { paths: ['/a/b', '../c', 'd.png'] });
  const wallpapers = await invoke('path|resolve_directory', { directory: 'appLocalData', path: 'wallpapers' });
  await report('path-helpers', joined === '/a/c/d.png' && wallpapers === `${local}/wallpapers`, `${joined} ${wallpapers}`);
  const menu = await invoke('menu|new').then(() => 'accepted', (e) => String(e));
  await report('not-offered', menu.includes('不提供'), menu);
  const inside = await invoke('inside_path');
  const revealed = await invoke('opener|reveal_item_in_dir', { path: inside }).then(() => 'ok', (e) => String(e));
  if (revealed === 'ok') {
    const folder = await invoke('revealed_folder');
    if (folder) await report('reveal', folder === inside.slice(0, inside.lastIndexOf('/')), folder);
  } else {
    await report('reveal', false, revealed);
  }
}

async function main() {
  await navigationIsRefused();
  await report('label', label === 'main', label);
  const version = await invoke('app|version');
  await report('version', version === '9.9.9', version);
  await report('inline-blocked', window.__inlineRan !== true, window.__inlineRan);
  try {
    await invoke('window|close');
    await report('refused', false, 'accepted');
  } catch (error) {
    await report('refused', String(error).includes('window|close'), error);
  }
  try {
    await invoke('no_such_command');
    await report('unknown', false, 'accepted');
  } catch (error) {
    await report('unknown', true, error);
  }
  const got = new Promise((resolve) => {
    listen('test:ping', 'window', (payload, target) => resolve({ payload, target }));
  });
  await new Promise((r) => setTimeout(r, 50));
  await invoke('emit_ping');
  const event = await got;
  await report('event', event.payload && event.payload.n === 7 && event.target === 'main', JSON.stringify(event));
  await invoke('event|emit', { event: 'test:from-page', payload: { hello: 'world' } });
  const urls = await invoke('asset_urls');
  await report('image-inside', await loadImage(urls.inside), urls.inside);
  await report('image-outside', !(await loadImage(urls.outside)), urls.outside);
  await report('image-missing', !(await loadImage(urls.missing)), urls.missing);
  if (urls.video) {
    // Connections that never ask for anything must not hold up the video's own.
    await invoke('hold_asset_connections');
    const outcome = await playVideo(urls.video);
    await report('video', outcome.startsWith('ok'), outcome);
  }
  await invoke('poke_dialogs', { kind: 'yes' });
  const yes = await invoke('dialog|ask', { message: '继续？', title: 'ask', kind: 'warning' });
  await report('dialog-ask', yes === true, yes);
  const insidePath = await invoke('inside_path');
  await invoke('poke_dialogs', { kind: 'open', file: insidePath });
  const picked = await invoke('dialog|open', {
    multiple: false, directory: false, filters: [{ name: 'Images', extensions: ['PNG'] }], title: null,
  });
  await report('dialog-open', picked === insidePath, picked);
  await invoke('autostart|enable');
  const on = await invoke('autostart|is_enabled');
  const stored = await invoke('registry_value');
  await invoke('autostart|disable');
  const off = await invoke('autostart|is_enabled');
  await report('autostart', on === true && stored === true && off === false, `${on} ${stored} ${off}`);
  await shellCommands();
  await wellFormedAnswers();
  await deepNesting();
  await readOnlyCommands();
  await invoke('page_done');
}

main().catch((error) => report('page-error', false, error));
