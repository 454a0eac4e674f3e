import { invoke, label, listen, report } from './bridge.js';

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

async function main() {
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
    const outcome = await playVideo(urls.video);
    await report('video', outcome.startsWith('ok'), outcome);
  }
  await invoke('poke_dialogs');
  const yes = await invoke('dialog|ask', { message: '继续？', title: 'ask', kind: 'warning' });
  await report('dialog-ask', yes === true, yes);
  const insidePath = await invoke('inside_path');
  await invoke('poke_dialogs', { file: insidePath });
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
  await invoke('page_done');
}

main().catch((error) => report('page-error', false, error));
