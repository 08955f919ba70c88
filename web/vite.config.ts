import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';

// The service serves api.static_destination under /main; run.sh and packaging
// point VELMOR_WEB_STATIC at that directory.
const outDir = resolve(process.env.VELMOR_WEB_STATIC ?? '../build/web/static');

export default defineConfig({
  base: '/main/',
  plugins: [svelte()],
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 200,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
