import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// A loaded machine (the whole suite runs in parallel) can take seconds to
// compile a lazily loaded screen on first use.
configure({ asyncUtilTimeout: 15000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});
