import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

// The page interface and the other code both pages share go into one chunk
// named "event", together with the build tool's module-preload helper.
function sharedChunk(id) {
  if (id.includes('/src/api/') || id.includes('/src/shared/') || id.includes('vite/modulepreload-polyfill')) {
    return 'event';
  }
  return undefined;
}

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: here('./index.html'),
        drawing: here('./drawing.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: sharedChunk,
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'jsdom',
          include: ['tests/unit/**/*.test.{js,jsx}'],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['tests/browser/**/*.test.js'],
          globalSetup: ['tests/browser/buildPages.js'],
          testTimeout: 60000,
          hookTimeout: 120000,
        },
      },
    ],
  },
});
