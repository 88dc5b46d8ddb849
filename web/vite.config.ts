import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The updater's build settings come from the native build (empty: self-update off).
const endpoints = (process.env.VITE_UPDATE_ENDPOINTS ?? '')
  .split(';')
  .map((s) => s.trim())
  .filter(Boolean);

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  define: {
    __VELMAR_UPDATER__: JSON.stringify({ endpoints, pubkey: process.env.VITE_UPDATE_PUBKEY ?? '' }),
    __VELMAR_VERSION__: JSON.stringify('1.2.0'),
    // The about card; an empty value hides its item.
    __VELMAR_ABOUT__: JSON.stringify({
      author: process.env.VITE_ABOUT_AUTHOR ?? 'Quessa',
      qqGroup: process.env.VITE_CONTACT_QQ_GROUP ?? '',
      qq: process.env.VITE_CONTACT_QQ ?? '',
      wechat: process.env.VITE_CONTACT_WECHAT ?? '',
      website: process.env.VITE_WEBSITE_URL ?? '',
      download: process.env.VITE_DOWNLOAD_URL ?? '',
    }),
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    sourcemap: false,
    chunkSizeWarningLimit: 4000,
    assetsInlineLimit: 0,
    // The icon workbench: a standalone design page beside the application's own.
    rollupOptions: { input: { index: 'index.html', workbench: 'remote-icon-workbench.html' } },
  },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
