// Runs once, synchronously, before the first paint: paints the boot frame in
// the user's last appearance and palette, marks the kind of launch and the
// platform. Storage that is empty, blocked or throwing leaves the page's dark
// defaults.
(function () {
  "use strict";

  var root = document.documentElement;
  var palettes = {
    dark: ["velmora-dark", "tokyo-night", "catppuccin-mocha", "nord", "dracula"],
    light: ["velmora-light", "catppuccin-latte", "solarized-light", "github-light"],
  };
  var canvases = { dark: "#0a0a0a", light: "#e5e5e5" };
  var mirroredCanvas = /^(#[0-9a-f]{3,8}|rgba?\([0-9.,%\s]*\))$/i;

  function read(storageName, key) {
    try {
      var storage = window[storageName];
      return storage ? storage.getItem(key) : null;
    } catch (error) {
      return null;
    }
  }

  function applyAppearance() {
    var appearance = read("localStorage", "vzen.appearance");
    if (appearance !== "light" && appearance !== "dark") {
      return;
    }
    root.setAttribute("data-theme", appearance);
    root.style.colorScheme = appearance;

    var known = palettes[appearance];
    var stored = read("localStorage", "vzen.palette");
    var isKnown = known.indexOf(stored) !== -1;
    var palette = isKnown ? stored : known[0];
    root.setAttribute("data-palette", palette);

    var canvas = canvases[appearance];
    var mirrored = read("localStorage", "vzen.canvas");
    if (isKnown && palette !== known[0] && typeof mirrored === "string" && mirroredCanvas.test(mirrored)) {
      canvas = mirrored;
      root.style.backgroundColor = canvas;
    }
    var themeColour = document.querySelector('meta[name="theme-color"]');
    if (themeColour) {
      themeColour.setAttribute("content", canvas);
    }
  }

  function applyLaunchKind() {
    var played =
      read("localStorage", "vzen.introSplashPlayed") === "1" ||
      read("sessionStorage", "vzen.introSplashPlayed") === "1";
    root.setAttribute("data-launch", played ? "routine" : "intro");
  }

  function classify(value) {
    if (typeof value !== "string") {
      return null;
    }
    var text = value.toLowerCase();
    if (text.indexOf("win") === 0 || text.indexOf("windows") !== -1) {
      return "windows";
    }
    if (text.indexOf("mac") !== -1) {
      return "macos";
    }
    if (text.indexOf("linux") !== -1 || text.indexOf("x11") !== -1) {
      return "linux";
    }
    return null;
  }

  function applyPlatform() {
    try {
      var nav = window.navigator;
      var candidates = [nav.userAgentData && nav.userAgentData.platform, nav.platform, nav.userAgent];
      for (var i = 0; i < candidates.length; i++) {
        var platform = classify(candidates[i]);
        if (platform) {
          root.setAttribute("data-platform", platform);
          return;
        }
      }
    } catch (error) {
      // An unusable navigator leaves the platform unset.
    }
  }

  try {
    applyAppearance();
  } catch (error) {
    // Keep the dark defaults.
  }
  applyLaunchKind();
  applyPlatform();
})();
