import { createApp } from 'vue'
import Wallpaper from './Wallpaper.vue'

createApp(Wallpaper).mount('#app')
