import { readFileSync } from "node:fs";
import { join } from "node:path";

import { afterEach, describe, expect, it, vi } from "vitest";

import { darkThemes, lightThemes } from "../shell/preferences";
import { applyTheme, applyZoom, bootKeys, releasePreseedBackground } from "./apply";
import { palettes } from "./palettes";

// Tests run in the front end's folder.
const fromApp = (path: string) => readFileSync(join(process.cwd(), path), "utf8");

describe("applyTheme", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { appearance: "dark", palette: "velmora-dark", canvas: null, meta: "#0a0a0a" },
    { appearance: "dark", palette: "nord", canvas: "#2e3440", meta: "#2e3440" },
    { appearance: "light", palette: "velmora-light", canvas: null, meta: "#e5e5e5" },
    { appearance: "light", palette: "github-light", canvas: "#ffffff", meta: "#ffffff" },
  ] as const)("keeps the boot keys for $palette", ({ appearance, palette, canvas, meta }) => {
    document.head.innerHTML = '<meta name="theme-color" content="#0a0a0a">';
    localStorage.setItem(bootKeys.canvas, "#123456");
    applyTheme(appearance, palette);
    const root = document.documentElement;
    expect([root.dataset.theme, root.dataset.palette]).toEqual([appearance, palette]);
    expect(localStorage.getItem(bootKeys.appearance)).toBe(appearance);
    expect(localStorage.getItem(bootKeys.palette)).toBe(palette);
    expect(localStorage.getItem(bootKeys.canvas)).toBe(canvas);
    expect(document.querySelector('meta[name="theme-color"]')?.getAttribute("content")).toBe(meta);
  });

  it("still paints when storage refuses", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    expect(() => applyTheme("dark", "dracula")).not.toThrow();
    expect(document.documentElement.dataset.palette).toBe("dracula");
  });

  it("zooms within 60 to 200 percent and lets go of the preseed's background", () => {
    const root = document.documentElement;
    applyZoom(250);
    expect(root.style.getPropertyValue("--vz-zoom")).toBe("2");
    applyZoom(10);
    expect(root.style.getPropertyValue("--vz-zoom")).toBe("0.6");
    root.style.backgroundColor = "rgb(1, 2, 3)";
    releasePreseedBackground();
    expect(root.style.backgroundColor).toBe("");
  });
});

// The boot frame, the design tokens and the palette list are three files;
// they must agree, or the next start paints a colour the application does not.
describe("palettes", () => {
  it("lists the ids the preseed script and the preferences know, in their order", () => {
    const preseed = fromApp("public/theme-preseed.js");
    const listed = (appearance: string) =>
      JSON.parse(preseed.match(new RegExp(`${appearance}: (\\[[^\\]]*\\])`))![1].replace(/,\s*\]/, "]")) as string[];
    expect(listed("dark")).toEqual([...darkThemes]);
    expect(listed("light")).toEqual([...lightThemes]);
    expect(palettes.map((palette) => palette.id)).toEqual([...darkThemes, ...lightThemes]);
  });

  it("gives every palette the canvas and accent of its design tokens", () => {
    const css = fromApp("src/theme/palettes.css");
    for (const palette of palettes) {
      const block = css.match(new RegExp(`\\[data-palette="${palette.id}"\\] \\{([^}]*)\\}`))?.[1] ?? "";
      expect(block, palette.id).toContain(`--vz-canvas: ${palette.canvas};`);
      expect(block, palette.id).toContain(`--vz-accent: ${palette.accent};`);
      expect(block, palette.id).toContain(`color-scheme: ${palette.appearance};`);
    }
  });

  it("mirrors canvases the preseed script accepts", () => {
    const accepted = /^(#[0-9a-f]{3,8}|rgba?\([0-9.,%\s]*\))$/i;
    for (const palette of palettes) expect(palette.canvas).toMatch(accepted);
  });
});
