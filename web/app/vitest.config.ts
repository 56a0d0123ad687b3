// Three sets of tests: "unit" (the client, the state and the screens, in
// happy-dom), "unit-alone" (those of them that need modules of their own)
// and "bundle" (checks of the built bundle in VZ_DIST).
//
// Most unit files share their worker's modules and page with the files run
// before them: loading the screens' modules and a page afresh for each file
// cost three times the processor time of the tests themselves. A file that
// mocks or reloads modules, or whose cases depend on the state a screen's
// module keeps (warm-ups readied once per page, kept reads and paces), runs
// alone, as it was written to.

import { defineConfig, mergeConfig } from "vitest/config";

import viteConfig from "./vite.config";

const kUnit = ["src/**/*.test.{ts,tsx}"];
const kAlone = [
  // Modules mocked or reloaded.
  "src/chat/Markdown.test.tsx",
  "src/chat/turn_reads.test.ts",
  "src/shared/warmup_hold.test.ts",
  "src/agents/rail_warmup.test.ts",
  "src/app/agents_readied.test.tsx",
  "src/app/screens_readied.test.tsx",
  "src/chat/chat_warmup.test.tsx",
  // State kept by a screen's modules.
  "src/app/App.test.tsx",
  "src/agents/AgentChats.test.tsx",
  "src/agents/AgentScreenWarmup.test.tsx",
  "src/agents/AgentScreenWarmupOpen.test.tsx",
  "src/agents/AgentsScreen.test.tsx",
  "src/agents/turn_pace.test.ts",
  "src/browser/BrowserPane.test.tsx",
  "src/settings/AccountPanel.test.tsx",
  "src/shell/UsageMeter.test.tsx",
  "src/terminal/terminal_dictation.test.tsx",
];

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      maxWorkers: 2,
      testTimeout: 60000,
      projects: [
        {
          extends: true,
          test: { name: "unit", environment: "happy-dom", include: kUnit, exclude: kAlone, isolate: false, setupFiles: ["./test/setup.ts"] },
        },
        {
          extends: true,
          test: { name: "unit-alone", environment: "happy-dom", include: kAlone, setupFiles: ["./test/setup.ts"] },
        },
        {
          extends: true,
          test: { name: "bundle", environment: "node", include: ["test/bundle/**/*.test.ts"] },
        },
      ],
    },
  }),
);
