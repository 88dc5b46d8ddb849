import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { velmarVersion as readVelmarVersion } from './velmar-version.mjs';

// What the bundle is made of, for the package's copyright file (packaging/debian-docs.py): each
// module with code in the output, by its file relative to this folder (the bundler's own helpers
// by their virtual names), and each style sheet the styles pulled in (Tailwind's among them).
// Written to VELMAR_BUNDLE_MODULES when the native build names it.
function bundleModules(file: string | undefined): Plugin {
  const web = path.dirname(fileURLToPath(import.meta.url));
  const source = (id: string) => {
    const bare = id.startsWith('\0') ? id.slice(1) : id;
    return path.isAbsolute(bare) ? path.relative(web, bare) : id;
  };
  return {
    name: 'velmar-bundle-modules',
    apply: 'build',
    generateBundle(_options, bundle) {
      if (!file) return;
      const modules = new Set<string>();
      for (const out of Object.values(bundle)) {
        if (out.type !== 'chunk') continue;
        for (const [id, m] of Object.entries(out.modules)) if (m.renderedLength > 0) modules.add(source(id));
      }
      const styles = new Set(
        this.getWatchFiles()
          .filter((id) => /\.css$/.test(id))
          .map(source),
      );
      writeFileSync(file, JSON.stringify({ modules: [...modules].sort(), styles: [...styles].sort() }, null, 1) + '\n');
    },
  };
}

// The updater's build settings come from the native build (empty: self-update off).
const velmarVersion = readVelmarVersion();

const endpoints = (process.env.VITE_UPDATE_ENDPOINTS ?? '')
  .split(';')
  .map((s) => s.trim())
  .filter(Boolean);

export default defineConfig({
  plugins: [react(), tailwindcss(), bundleModules(process.env.VELMAR_BUNDLE_MODULES)],
  base: '/',
  define: {
    __VELMAR_UPDATER__: JSON.stringify({ endpoints, pubkey: process.env.VITE_UPDATE_PUBKEY ?? '' }),
    __VELMAR_VERSION__: JSON.stringify(velmarVersion),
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
