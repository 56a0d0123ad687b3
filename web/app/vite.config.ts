// The front end's build. The output folder comes from the CMake build
// (VZ_DIST); without it the build writes ./dist. "@vz/commands" is the
// contract generated from the core's command catalog.

import { fileURLToPath } from "node:url";

import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

import { bundleReport } from "./build/bundle_report.ts";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export const commandsModule = here("./src/bridge/commands.ts");

export default defineConfig({
  plugins: [react(), bundleReport()],
  resolve: {
    alias: { "@vz/commands": commandsModule },
  },
  build: {
    outDir: process.env.VZ_DIST || here("./dist"),
    emptyOutDir: true,
    target: "es2022",
    // Everything is a file of the embedded asset map: no data: URLs, no
    // inline module-preload helper.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    manifest: true,
    sourcemap: false,
    reportCompressedSize: false,
    // The program serves the bundle from its own memory, never over a
    // network, so one large entry chunk (React and xterm, about 600 kB) costs
    // no extra fetch; bundle-report.json keeps its size in view.
    chunkSizeWarningLimit: 1024,
    // The bundle report compresses every file at Brotli's highest quality on
    // purpose (the size the program embeds), so it takes most of the build's
    // time: a warning that says so tells nothing.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
});
