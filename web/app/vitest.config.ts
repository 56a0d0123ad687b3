// Two sets of tests: "unit" (the client, the state and the screens, in
// happy-dom) and "bundle" (checks of the built bundle in VZ_DIST).

import { defineConfig, mergeConfig } from "vitest/config";

import viteConfig from "./vite.config";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      maxWorkers: 2,
      testTimeout: 60000,
      projects: [
        {
          extends: true,
          test: { name: "unit", environment: "happy-dom", include: ["src/**/*.test.{ts,tsx}"], setupFiles: ["./test/setup.ts"] },
        },
        {
          extends: true,
          test: { name: "bundle", environment: "node", include: ["test/bundle/**/*.test.ts"] },
        },
      ],
    },
  }),
);
