import { invoke, label, report } from './bridge.js';

report('wall-label', label === 'wallpaper-0', label).then(() => invoke('wall_done'));
