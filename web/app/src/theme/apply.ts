// Puts the appearance, palette and zoom on the page, and keeps the local
// storage keys that the boot frame reads before the next start's first paint
// in step with them.

import { type Appearance, type PaletteId, kMaxZoomPercent, kMinZoomPercent } from "../shell/preferences";
import { defaultPaletteOf, palette } from "./palettes";

export const bootKeys = {
  appearance: "vzen.appearance",
  palette: "vzen.palette",
  canvas: "vzen.canvas",
  introPlayed: "vzen.introSplashPlayed",
} as const;

// Storage can be missing, full or blocked; the page works without it.
function store(storage: () => Storage, key: string, value: string | null): void {
  try {
    if (value === null) storage().removeItem(key);
    else storage().setItem(key, value);
  } catch {
    // Nothing to do: the next start paints the defaults.
  }
}

export function applyTheme(appearance: Appearance, paletteId: PaletteId, root = document.documentElement): void {
  const chosen = palette(paletteId);
  root.dataset.theme = appearance;
  root.dataset.palette = chosen.id;
  root.style.colorScheme = appearance;
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", chosen.canvas);
  store(() => localStorage, bootKeys.appearance, appearance);
  store(() => localStorage, bootKeys.palette, chosen.id);
  const isDefault = chosen.id === defaultPaletteOf(appearance).id;
  store(() => localStorage, bootKeys.canvas, isDefault ? null : chosen.canvas);
}

export function clampZoom(percent: number): number {
  return Math.min(kMaxZoomPercent, Math.max(kMinZoomPercent, Math.round(percent)));
}

// Every size of the screens is in rem, so scaling the root font scales them
// all while the layout still fills the window.
export function applyZoom(percent: number, root = document.documentElement): void {
  root.style.setProperty("--vz-zoom", String(clampZoom(percent) / 100));
}

// The boot frame paints a mirrored canvas as an inline background until our
// own stylesheet takes over; once it has painted, the inline colour would
// only hide later palette changes.
export function releasePreseedBackground(root = document.documentElement): void {
  root.style.removeProperty("background-color");
}

export function launchIsRoutine(root = document.documentElement): boolean {
  return root.dataset.launch === "routine";
}

export function rememberIntroPlayed(): void {
  store(() => localStorage, bootKeys.introPlayed, "1");
  store(() => sessionStorage, bootKeys.introPlayed, "1");
}
