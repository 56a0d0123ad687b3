// Checks of the bundle that the build wrote to VZ_DIST.

import { readFileSync, readdirSync } from "node:fs";
import { join, relative } from "node:path";

import { commandArguments, mainWindowCommands } from "@vz/commands";
import { describe, expect, it } from "vitest";

import { commandNamesIn, scanFile } from "./scan";

const dist = process.env.VZ_DIST ?? "";

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(dist, join(entry.parentPath, entry.name)));
}

const read = (file: string) => readFileSync(join(dist, file), "utf8");

const shellCommands = [
  "plugin:event|listen",
  "plugin:event|unlisten",
  "plugin:window|close",
  "plugin:window|internal_toggle_maximize",
  "plugin:window|is_maximized",
  "plugin:window|minimize",
  "plugin:window|request_user_attention",
  "plugin:window|start_dragging",
  "plugin:window|toggle_maximize",
];

describe("the built bundle", () => {
  it("is where the build says", () => {
    expect(dist, "VZ_DIST names the built front end").not.toBe("");
    expect(filesUnder(dist)).toContain("index.html");
  });

  it("holds no inline script or style block, no eval and no WebAssembly", () => {
    const findings = filesUnder(dist).flatMap((file) => scanFile(file, file.endsWith(".png") ? "" : read(file)));
    expect(findings).toEqual([]);
  });

  it("keeps the boot frame as it is and adds the entry, its preloads and its stylesheet after it", () => {
    const source = readFileSync(join(process.cwd(), "index.html"), "utf8");
    const built = read("index.html");
    const added = /^ *<(script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script|link rel="modulepreload" crossorigin href="\/assets\/[\w.-]+-[\w-]{8}\.js"|link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css")>\n/gm;
    const entryLines = built.match(added) ?? [];
    expect(entryLines[0]).toMatch(/<script type="module"/);
    expect(entryLines.at(-1)).toMatch(/rel="stylesheet"/);
    expect(built.replace(added, "")).toBe(source.replace(/^ *<script type="module" src="\/src\/main.tsx"><\/script>\n/m, ""));
    const [first, last] = [entryLines[0] ?? "", entryLines.at(-1) ?? ""];
    expect(built.indexOf('<link rel="stylesheet" href="/boot.css" />')).toBeLessThan(built.indexOf(first));
    expect(built.indexOf(last) + last.length).toBe(built.indexOf("  </head>"));
  });

  it("calls only commands that the main window may call", () => {
    const catalog = Object.keys(commandArguments);
    const named = [
      ...new Set(
        filesUnder(dist)
          .filter((file) => file.endsWith(".js"))
          .flatMap((file) => [...commandNamesIn(read(file), catalog)]),
      ),
    ];
    const allowed = new Set<string>([...mainWindowCommands, ...shellCommands]);
    expect(named.filter((name) => !allowed.has(name))).toEqual([]);
    expect(named).toEqual(expect.arrayContaining(["bootstrap", "save_shell_state", "plugin:window|close"]));
  });
});
