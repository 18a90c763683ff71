import { defineConfig } from "vitest/config";

// JSX goes through Vite's own esbuild transform, so no framework plugin is needed.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The core serves the build from memory; one predictable file set keeps the embedding simple.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1430, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    restoreMocks: true,
  },
});
