// The nine palettes of the shell, five dark and four light, in display
// order; the first of each appearance is its default. Their design tokens
// live in palettes.css under [data-palette]; the canvas here is the one the
// boot frame paints, mirrored to local storage so the next start paints it
// before any script of ours has loaded.

import type { Appearance, PaletteId } from "../shell/preferences";

export interface Palette {
  id: PaletteId;
  appearance: Appearance;
  label: string;
  canvas: string;
  accent: string;
}

export const palettes: readonly Palette[] = [
  { id: "velmora-dark", appearance: "dark", label: "Velmora Dark", canvas: "#0a0a0a", accent: "#8b7cf6" },
  { id: "tokyo-night", appearance: "dark", label: "Tokyo Night", canvas: "#1a1b26", accent: "#7aa2f7" },
  { id: "catppuccin-mocha", appearance: "dark", label: "Catppuccin Mocha", canvas: "#1e1e2e", accent: "#cba6f7" },
  { id: "nord", appearance: "dark", label: "Nord", canvas: "#2e3440", accent: "#88c0d0" },
  { id: "dracula", appearance: "dark", label: "Dracula", canvas: "#282a36", accent: "#bd93f9" },
  { id: "velmora-light", appearance: "light", label: "Velmora Light", canvas: "#e5e5e5", accent: "#5b4bd6" },
  { id: "catppuccin-latte", appearance: "light", label: "Catppuccin Latte", canvas: "#eff1f5", accent: "#8839ef" },
  { id: "solarized-light", appearance: "light", label: "Solarized Light", canvas: "#fdf6e3", accent: "#268bd2" },
  { id: "github-light", appearance: "light", label: "GitHub Light", canvas: "#ffffff", accent: "#0969da" },
];

export function palette(id: PaletteId): Palette {
  return palettes.find((candidate) => candidate.id === id) ?? palettes[0];
}

export function defaultPaletteOf(appearance: Appearance): Palette {
  return palettes.find((candidate) => candidate.appearance === appearance) ?? palettes[0];
}

export function palettesOf(appearance: Appearance): Palette[] {
  return palettes.filter((candidate) => candidate.appearance === appearance);
}
