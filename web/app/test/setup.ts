import { cleanup, configure } from "@testing-library/react";
import { afterEach, beforeAll } from "vitest";

// A loaded machine (the whole suite runs in parallel) can take seconds to
// compile a lazily loaded screen on first use.
configure({ asyncUtilTimeout: 15000 });

// Compile the lazily loaded screens before any test waits for them, so a
// test's wait covers rendering only, never the first transform of a module.
beforeAll(async () => {
  await import("../src/settings/SettingsPage");
}, 120000);

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});
