import { describe, expect, it } from "vitest";

import { commandNamesIn, scanFile } from "./scan";

describe("the bundle scan", () => {
  it.each([
    ["a.js", "x=eval('1')", "eval"],
    ["a.js", "window.eval (code)", null],
    ["a.js", "const f = new Function('a', 'return a')", "the Function constructor"],
    ["a.js", "let F=Function;new F('')", "the Function constructor taken as a value"],
    ["a.js", "Function('return this')()", "the Function constructor"],
    ["a.js", "WebAssembly.instantiate(bytes)", "WebAssembly"],
    ["a.js", "setTimeout(\"tick()\", 10)", "a timer given code as text"],
    ["a.js", "setTimeout(tick, 10); x.evaluate(y); isFunction(f); typeof f == 'function'", null],
    ["a.wasm", "", "WebAssembly"],
    ["index.html", "<script>alert(1)</script>", "an inline script"],
    ["index.html", '<script type="module">import "/x.js"</script>', "an inline script"],
    ["index.html", '<script src="/a.js"></script>', null],
    ["index.html", "<style>body{}</style>", "an inline style block"],
    ["index.html", '<body onload="go()">', "an inline event handler"],
    ["index.html", '<a href="javascript:go()">', "a javascript: URL"],
    ["boot.css", "body{}", null],
  ])("%s with %s finds %s", (file, text, what) => {
    const found = scanFile(file, text).map((finding) => finding.what);
    expect(found).toEqual(what === null ? [] : [what]);
  });

  it("finds the command names a script quotes", () => {
    const code = `t("don't");a("bootstrap",{request:b});c('plugin:window|close');d(\`save_shell_state\`);e("bootstrapped");f(plugin)`;
    expect(commandNamesIn(code, ["bootstrap", "save_shell_state", "telemetry_preferences"])).toEqual(
      new Set(["bootstrap", "plugin:window|close", "save_shell_state"]),
    );
  });
});
