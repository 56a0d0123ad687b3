// Design Mode: an element picker drawn inside the page of a browser surface.
// Hovering outlines elements, clicking selects them, and a keystroke copies
// a Markdown brief of the selection for an agent. Two halves, evaluated as
// one static script: the hints listener, which answers framework component
// names and source locations from the page's own script world, and the
// picker, `window.__vzenDesign`, which asks it through a DOM event. Each
// half is a block of its own (strict, so that nothing it declares reaches the
// page's globals) that a second evaluation may leave early.
"use strict";

  // -------------------------------------------------------------------------
  // Hints: component names and source of an element, read from the framework
  // properties the page's own world attaches to its elements.
  hints: {
    if (window.__vzenDesignHints === 1) break hints;
    window.__vzenDesignHints = 1;

    let MAX_FIBER_STEPS = 400;
    let MAX_NAMES = 4;
    let MAX_VUE_LEVELS = 4;
    let MAX_SVELTE_ELEMENTS = 6;
    let WRAPPERS = [
      "anonymous", "fragment", "suspense", "strictmode", "provider", "consumer",
      "context", "forwardref", "memo", "lazy", "profiler",
    ];
    let ROUTER_INTERNALS = [
      "InnerLayoutRouter", "OuterLayoutRouter", "LayoutRouter", "RedirectErrorBoundary",
      "RedirectBoundary", "ErrorBoundary", "ErrorBoundaryHandler", "LoadingBoundary",
      "HTTPAccessFallbackBoundary", "HTTPAccessFallbackErrorBoundary", "NotFoundBoundary",
      "NotFoundErrorBoundary", "RenderFromTemplateContext", "ScrollAndFocusHandler",
      "InnerScrollAndFocusHandler", "ClientPageRoot", "ClientSegmentRoot", "AppRouter", "Router",
      "HotReload", "ServerRoot", "Root", "MetadataBoundary", "ViewportBoundary", "OutletBoundary",
      "SegmentViewNode", "AppDevOverlayErrorBoundary", "ReactDevOverlay",
      "DevRootHTTPAccessFallbackBoundary",
    ];

    function usableName(name) {
      if (typeof name !== "string" || name === "" || name.charAt(0) === "_") return false;
      if (WRAPPERS.indexOf(name.toLowerCase()) !== -1) return false;
      return ROUTER_INTERNALS.indexOf(name) === -1;
    }

    // The name a fiber's type goes by: its own, or that of the render
    // function or the type it wraps.
    function typeName(type) {
      if (!type || (typeof type !== "function" && typeof type !== "object")) return null;
      let candidates = [type.displayName, type.name];
      if (type.render) candidates.push(type.render.displayName, type.render.name);
      if (type.type) candidates.push(type.type.displayName, type.type.name);
      for (let i = 0; i < candidates.length; i++) {
        if (usableName(candidates[i])) return candidates[i];
      }
      return null;
    }

    function reactFiber(element) {
      let keys = Object.keys(element);
      for (let i = 0; i < keys.length; i++) {
        if (keys[i].indexOf("__reactFiber$") === 0 || keys[i].indexOf("__reactInternalInstance$") === 0) {
          return element[keys[i]];
        }
      }
      return null;
    }

    function reactNames(element) {
      let names = [];
      let fiber = reactFiber(element);
      for (let steps = 0; fiber && steps < MAX_FIBER_STEPS && names.length < MAX_NAMES; steps++) {
        let name = typeName(fiber.type);
        if (name && names.indexOf(name) === -1) names.push(name);
        fiber = fiber["return"];
      }
      return names;
    }

    function vueHints(element) {
      let names = [];
      let file = null;
      let component = element.__vueParentComponent;
      for (let level = 0; component && level < MAX_VUE_LEVELS; level++) {
        let type = component.type || {};
        let name = type.__name || type.name;
        if (typeof name === "string" && name !== "" && names.indexOf(name) === -1 && names.length < MAX_NAMES) {
          names.push(name);
        }
        if (file === null && typeof type.__file === "string" && type.__file !== "") file = type.__file;
        component = component.parent;
      }
      return { names: names, file: file };
    }

    function svelteSource(element) {
      let node = element;
      for (let i = 0; node && i < MAX_SVELTE_ELEMENTS; i++) {
        let meta = node.__svelte_meta;
        let loc = meta && meta.loc;
        if (loc && typeof loc.file === "string" && loc.file !== "") {
          return typeof loc.line === "number" ? loc.file + ":" + (loc.line + 1) : loc.file;
        }
        node = node.parentElement;
      }
      return null;
    }

    function guarded(read, fallback) {
      try {
        return read();
      } catch (error) {
        return fallback;
      }
    }

    document.addEventListener(
      "vzen-design-probe",
      function () {
        try {
          let element = document.querySelector("[data-vzen-probe]");
          if (!element) return;
          let components = guarded(function () { return reactNames(element); }, []);
          let vue = guarded(function () { return vueHints(element); }, { names: [], file: null });
          if (components.length === 0 && vue.names.length > 0) components = vue.names;
          let source = vue.file;
          if (source === null) source = guarded(function () { return svelteSource(element); }, null);
          if (components.length === 0 && source === null) return;
          element.setAttribute(
            "data-vzen-hints",
            JSON.stringify({ components: components.length > 0 ? components : null, source: source }));
        } catch (error) {
          // A page whose framework internals throw yields no hints.
        }
      },
      true);
  }

  // -------------------------------------------------------------------------
  // The picker.
  picker: {
    let VERSION = 1;
    let existing = window.__vzenDesign;
    if (existing && existing.version === VERSION && typeof existing.start === "function") {
      existing.start();
      break picker;
    }
    if (existing && typeof existing.stop === "function") {
      try {
        existing.stop();
      } catch (error) {
        // Whatever the other version left, this one replaces it.
      }
    }

    let MAX_SELECTED = 8;
    let MAX_HTML = 6000;
    let MAX_VALUE = 160;
    let MAX_DATA_URL = 32;
    let MAX_TEXT = 160;
    let MAX_COMPONENTS = 4;
    let MAX_COMPONENT_NAME = 60;
    let MAX_SOURCE = 300;
    let MAX_SEGMENTS = 8;
    let MAX_CLASSES = 2;
    let MAX_CLASS_LENGTH = 40;
    let MAX_TITLE = 80;
    let MAX_HASH = 60;
    let MAX_BACKGROUND_IMAGE = 80;
    let FEEDBACK_MS = 1600;
    let TICK_MS = 400;
    let ACCENT = "rgba(92, 143, 255, 0.95)";
    let SWALLOWED = [
      "mousedown", "mouseup", "pointerdown", "pointerup", "dblclick", "auxclick",
      "contextmenu", "dragstart", "submit",
    ];
    let CHROME_CSS = [
      ":host { all: initial; }",
      ".layer { position: fixed; inset: 0; z-index: 2147483647; pointer-events: none;",
      "  font: 12px system-ui, -apple-system, 'Segoe UI', sans-serif; color: #e6e8ee; }",
      ".hover { position: fixed; box-sizing: border-box; border: 1.5px dashed " + ACCENT + ";",
      "  background: rgba(92, 143, 255, 0.1); border-radius: 3px; display: none; }",
      ".label { position: fixed; display: none; white-space: nowrap; padding: 2px 6px;",
      "  font: 11px ui-monospace, SFMono-Regular, Menlo, monospace; background: rgba(18, 20, 26, 0.92);",
      "  border: 1px solid rgba(92, 143, 255, 0.55); border-radius: 4px; }",
      ".selected { position: fixed; box-sizing: border-box; border: 2px solid " + ACCENT + ";",
      "  background: rgba(92, 143, 255, 0.08); border-radius: 3px; }",
      ".badge { position: absolute; left: -9px; top: -9px; width: 18px; height: 18px; border-radius: 9px;",
      "  background: " + ACCENT + "; color: #fff; font-size: 11px; line-height: 18px; text-align: center; }",
      ".hint { position: fixed; left: 50%; bottom: 14px; transform: translateX(-50%); white-space: nowrap;",
      "  padding: 6px 12px; border-radius: 999px; background: rgba(18, 20, 26, 0.88); }",
      ".card { position: fixed; box-sizing: border-box; padding: 10px; border-radius: 11px;",
      "  background: rgba(18, 20, 26, 0.94); box-shadow: 0 8px 24px rgba(0, 0, 0, 0.35);",
      "  pointer-events: auto; display: none; }",
      ".row { display: flex; align-items: center; gap: 6px; margin-bottom: 8px; }",
      ".tag { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; color: #fff; }",
      ".muted { color: #9aa0ad; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; flex: 1; }",
      ".icon { border: 0; border-radius: 6px; padding: 2px 6px; background: rgba(255, 255, 255, 0.08);",
      "  color: inherit; font: inherit; cursor: pointer; }",
      ".icon:disabled { opacity: 0.4; cursor: default; }",
      ".note { box-sizing: border-box; width: 100%; min-height: 48px; resize: vertical; margin-bottom: 8px;",
      "  padding: 6px; border-radius: 6px; border: 1px solid rgba(255, 255, 255, 0.12);",
      "  background: rgba(255, 255, 255, 0.05); color: inherit; font: inherit; }",
      ".count { color: #9aa0ad; margin-bottom: 8px; }",
      ".copy { width: 100%; border: 0; border-radius: 7px; padding: 6px; color: #fff; font: inherit;",
      "  background: #5c8fff; cursor: pointer; }",
      ".copy.done { background: #3fb97d; }",
      ".copy.failed { background: #e5484d; }",
    ].join("\n");
    let CURSOR_CSS = "* { cursor: crosshair !important; }";

    let active = false;
    let host = null;
    let parts = null;
    let cursorSheet = null;
    let cursorStyle = null;
    let selection = [];
    let hovered = null;
    let note = "";
    let tick = null;
    let frame = null;
    let copyTimer = null;
    let listeners = [];

    // ---- Keys and platform.

    function onApple() {
      return /Mac|iPhone|iPad/.test(String(navigator.platform || ""));
    }
    function keyNames() {
      return onApple() ? { add: "⇧", parent: "⌥", copy: "⌘C" } : { add: "Shift", parent: "Alt", copy: "Ctrl+C" };
    }

    // ---- Elements.

    function tagOf(element) {
      return String(element.localName || element.tagName || "").toLowerCase();
    }
    function isChrome(node) {
      return host !== null && node === host;
    }
    function pickable(node) {
      if (!node || node.nodeType !== 1 || isChrome(node)) return false;
      let tag = tagOf(node);
      if (tag === "html" || tag === "body" || tag === "head") return false;
      return node.isConnected === true;
    }
    function connected() {
      return selection.filter(function (element) { return element.isConnected; });
    }
    function primary() {
      return selection.length > 0 ? selection[selection.length - 1] : null;
    }
    function cut(text, limit) {
      return text.length > limit ? text.slice(0, limit) + "…" : text;
    }
    function escapeCss(text) {
      if (window.CSS && typeof window.CSS.escape === "function") return window.CSS.escape(text);
      return text.replace(/[^a-zA-Z0-9_\u00a0-\uffff-]/g, "\\$&");
    }

    // ---- Selector.

    function matches(selector) {
      try {
        return document.querySelectorAll(selector).length;
      } catch (error) {
        return 0;
      }
    }
    function hasUniqueId(element) {
      return typeof element.id === "string" && element.id !== "" && matches("#" + escapeCss(element.id)) === 1;
    }
    function usableClasses(element) {
      let found = [];
      let list = element.classList ? Array.prototype.slice.call(element.classList) : [];
      for (let i = 0; i < list.length && found.length < MAX_CLASSES; i++) {
        if (list[i].length < MAX_CLASS_LENGTH && !/[:\[\]\/]/.test(list[i])) found.push(list[i]);
      }
      return found;
    }
    function segmentOf(element) {
      let tag = tagOf(element);
      let segment = tag + usableClasses(element).map(function (name) { return "." + escapeCss(name); }).join("");
      let parent = element.parentElement;
      if (!parent) return segment;
      let same = Array.prototype.filter.call(parent.children, function (child) { return tagOf(child) === tag; });
      if (same.length > 1) segment += ":nth-of-type(" + (same.indexOf(element) + 1) + ")";
      return segment;
    }
    function selectorOf(element) {
      if (hasUniqueId(element)) return "#" + escapeCss(element.id);
      let path = [];
      for (let node = element; node && node.nodeType === 1 && path.length < MAX_SEGMENTS; node = node.parentElement) {
        if (node !== element && hasUniqueId(node)) {
          path.unshift("#" + escapeCss(node.id));
          break;
        }
        path.unshift(segmentOf(node));
        if (matches(path.join(" > ")) === 1 || node === document.body) break;
      }
      return path.join(" > ");
    }

    // ---- Styles.

    function colour(value) {
      let match = /^rgba?\(([^)]*)\)$/.exec(String(value).trim());
      if (!match) return String(value).replace(/\s+/g, " ");
      let numbers = match[1].split(/[\s,\/]+/).filter(function (part) { return part !== ""; });
      let alpha = numbers.length > 3 ? parseFloat(numbers[3]) : 1;
      if (alpha < 1) return "rgba(" + numbers.slice(0, 4).join(",") + ")";
      return "#" + numbers.slice(0, 3).map(function (part) {
        let byte = Math.max(0, Math.min(255, Math.round(parseFloat(part))));
        return (byte < 16 ? "0" : "") + byte.toString(16);
      }).join("");
    }
    function transparent(value) {
      let text = String(value).trim();
      if (text === "transparent") return true;
      let match = /^rgba\(([^)]*)\)$/.exec(text);
      if (!match) return false;
      let numbers = match[1].split(/[\s,\/]+/).filter(function (part) { return part !== ""; });
      return numbers.length > 3 && parseFloat(numbers[3]) === 0;
    }
    function sides(style, name, suffix) {
      let values = ["Top", "Right", "Bottom", "Left"].map(function (side) { return style[name + side + (suffix || "")]; });
      if (values.every(function (value) { return value === "0px" || value === "0" || !value; })) return null;
      if (values[0] === values[1] && values[1] === values[2] && values[2] === values[3]) return values[0];
      if (values[0] === values[2] && values[1] === values[3]) return values[0] + " " + values[1];
      return values.join(" ");
    }
    function corners(style) {
      let values = ["TopLeft", "TopRight", "BottomRight", "BottomLeft"].map(function (corner) {
        return style["border" + corner + "Radius"];
      });
      if (values.every(function (value) { return value === "0px" || !value; })) return null;
      return values.every(function (value) { return value === values[0]; }) ? values[0] : values.join(" ");
    }
    function stylesOf(element) {
      let style = window.getComputedStyle(element);
      let line = ["display:" + style.display];
      if (style.position !== "static") line.push("position:" + style.position);
      let family = String(style.fontFamily).split(",")[0].trim();
      line.push("font:" + style.fontWeight + " " + style.fontSize + "/" + style.lineHeight + " " + family);
      line.push("color:" + colour(style.color));
      if (!transparent(style.backgroundColor)) line.push("background:" + colour(style.backgroundColor));
      if (style.backgroundImage && style.backgroundImage !== "none") {
        line.push("background-image:" + style.backgroundImage.slice(0, MAX_BACKGROUND_IMAGE));
      }
      let padding = sides(style, "padding");
      if (padding) line.push("padding:" + padding);
      let margin = sides(style, "margin");
      if (margin) line.push("margin:" + margin);
      if (/flex|grid/.test(style.display)) {
        let row = style.rowGap;
        let column = style.columnGap;
        let gaps = [row, column].filter(function (gap) { return gap && gap !== "normal" && gap !== "0px"; });
        if (gaps.length > 0) line.push("gap:" + (row === column ? row : row + " " + column));
      }
      let radius = corners(style);
      if (radius) line.push("border-radius:" + radius);
      let width = style.borderTopWidth;
      if (style.borderTopStyle !== "none" && width && width !== "0px") {
        line.push("border:" + width + " " + style.borderTopStyle + " " + colour(style.borderTopColor));
      }
      return line.join("; ");
    }

    // ---- Text and HTML.

    function visibleText(element) {
      let text = String(element.innerText || "").replace(/\s+/g, " ").trim();
      if (text === "") {
        let names = ["aria-label", "alt", "placeholder", "title"];
        for (let i = 0; i < names.length && text === ""; i++) {
          text = String(element.getAttribute(names[i]) || "").replace(/\s+/g, " ").trim();
        }
      }
      return cut(text, MAX_TEXT).replace(/"/g, '\\"');
    }
    function trimAttributes(node) {
      let attributes = Array.prototype.slice.call(node.attributes || []);
      attributes.forEach(function (attribute) {
        if (attribute.name.indexOf("data-vzen-") === 0) {
          node.removeAttribute(attribute.name);
        } else if (/^\s*data:/i.test(attribute.value)) {
          if (attribute.value.length > MAX_DATA_URL) node.setAttribute(attribute.name, cut(attribute.value, MAX_DATA_URL));
        } else if (attribute.value.length > MAX_VALUE) {
          node.setAttribute(attribute.name, cut(attribute.value, MAX_VALUE));
        }
      });
    }
    function trimmedHtml(element) {
      let copy = element.cloneNode(true);
      let nodes = [copy].concat(Array.prototype.slice.call(copy.querySelectorAll("*")));
      nodes.forEach(function (node) {
        let tag = tagOf(node);
        if (tag === "script" || tag === "style") node.textContent = "";
        if (tag === "input" && String(node.getAttribute("type") || "").toLowerCase() === "password") {
          node.removeAttribute("value");
          node.value = "";
        }
        trimAttributes(node);
      });
      let html = copy.outerHTML;
      if (html.length <= MAX_HTML) return html;
      return html.slice(0, MAX_HTML) + "\n<!-- … " + (html.length - MAX_HTML) + " more characters trimmed -->";
    }

    // ---- Hints of the page's world.

    function hintsOf(element) {
      let hints = { components: null, source: null };
      try {
        element.setAttribute("data-vzen-probe", "1");
        document.dispatchEvent(new CustomEvent("vzen-design-probe"));
        let raw = element.getAttribute("data-vzen-hints");
        let answer = raw ? JSON.parse(raw) : null;
        if (answer && Array.isArray(answer.components)) {
          let names = answer.components.filter(function (name) { return typeof name === "string" && name !== ""; });
          names = names.slice(0, MAX_COMPONENTS).map(function (name) { return name.slice(0, MAX_COMPONENT_NAME); });
          if (names.length > 0) hints.components = names;
        }
        if (answer && typeof answer.source === "string" && answer.source !== "") {
          hints.source = answer.source.slice(0, MAX_SOURCE);
        }
      } catch (error) {
        // No hints.
      } finally {
        element.removeAttribute("data-vzen-probe");
        element.removeAttribute("data-vzen-hints");
      }
      return hints;
    }

    // ---- The brief.

    function pageLabel() {
      let label = location.origin + location.pathname;
      if (location.hash && location.hash.length < MAX_HASH) label += location.hash;
      let title = String(document.title || "").trim();
      if (title !== "") label += ' ("' + title.slice(0, MAX_TITLE) + '")';
      return label;
    }
    function blockOf(element, index, several) {
      let hints = hintsOf(element);
      let heading = "### " + (several ? index + 1 + ". " : "") + "<" + tagOf(element) + ">";
      if (hints.components) heading += " — " + hints.components.join(" ‹ ");
      let lines = [heading, "- Selector: `" + selectorOf(element) + "`"];
      if (hints.source) lines.push("- Source: " + hints.source);
      let text = visibleText(element);
      if (text !== "") lines.push('- Text: "' + text + '"');
      let box = element.getBoundingClientRect();
      lines.push("- Box: " + Math.round(box.width) + "×" + Math.round(box.height) + " at (" + Math.round(box.left) +
                 ", " + Math.round(box.top) + ")");
      lines.push("- Styles: " + stylesOf(element));
      lines.push("", "```html", trimmedHtml(element), "```");
      return lines.join("\n");
    }
    function brief() {
      let elements = connected();
      if (elements.length === 0) return "";
      let several = elements.length > 1;
      let lines = [
        several ? "I selected these " + elements.length + " elements in the browser at " + pageLabel() + "."
                : "I selected this element in the browser at " + pageLabel() + ".",
        "Viewport: " + window.innerWidth + "×" + window.innerHeight + " CSS px.",
      ];
      if (note.trim() !== "") lines.push("", "Request: " + note.trim());
      elements.forEach(function (element, index) { lines.push("", blockOf(element, index, several)); });
      return lines.join("\n");
    }

    // ---- Copying.

    function copyByCommand(text) {
      let previous = document.activeElement;
      let area = document.createElement("textarea");
      area.value = text;
      area.readOnly = true;
      area.setAttribute("aria-hidden", "true");
      area.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none;";
      (document.body || document.documentElement).appendChild(area);
      let copied = false;
      try {
        area.focus();
        area.select();
        copied = document.execCommand("copy");
      } catch (error) {
        copied = false;
      }
      area.remove();
      if (previous && typeof previous.focus === "function") previous.focus();
      return copied;
    }
    function copyText(text) {
      let handlers = window.webkit && window.webkit.messageHandlers;
      let handler = handlers && handlers.vzenDesign;
      if (handler && typeof handler.postMessage === "function") {
        return Promise.resolve()
          .then(function () { return handler.postMessage({ type: "copy", text: text }); })
          .then(function (answer) { return answer !== false; }, function () { return false; });
      }
      if (window.isSecureContext && navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
        let writing;
        try {
          writing = navigator.clipboard.writeText(text);
        } catch (error) {
          return Promise.resolve(copyByCommand(text));
        }
        return Promise.resolve(writing).then(function () { return true; }, function () { return copyByCommand(text); });
      }
      return Promise.resolve(copyByCommand(text));
    }
    function copyBrief() {
      let text = brief();
      if (text === "") return;
      copyText(text).then(function (copied) {
        if (!active || !parts) return;
        clearTimeout(copyTimer);
        parts.copy.textContent = copied ? "Copied" : "Copy failed";
        parts.copy.className = "copy " + (copied ? "done" : "failed");
        copyTimer = setTimeout(function () {
          copyTimer = null;
          if (parts) resetCopyButton();
        }, FEEDBACK_MS);
      });
    }
    function resetCopyButton() {
      parts.copy.textContent = "Copy for agent ↵";
      parts.copy.className = "copy";
    }

    // ---- Chrome.

    function make(tag, className, text) {
      let element = document.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    }
    function styleShadow(shadow) {
      try {
        let sheet = new CSSStyleSheet();
        sheet.replaceSync(CHROME_CSS);
        shadow.adoptedStyleSheets = [sheet];
      } catch (error) {
        shadow.appendChild(make("style", null, CHROME_CSS));
      }
    }
    function buildCard() {
      let card = make("div", "card");
      let head = make("div", "row");
      let tag = make("span", "tag");
      let size = make("span", "muted");
      let label = make("span", "muted");
      let up = make("button", "icon", "▲");
      let clear = make("button", "icon", "✕");
      up.title = "Select the parent";
      clear.title = "Clear the selection";
      head.append(tag, size, label, up, clear);
      let field = make("textarea", "note");
      field.placeholder = "Add a note for your agent (optional)";
      let count = make("div", "count");
      let copy = make("button", "copy", "Copy for agent ↵");
      card.append(head, field, count, copy);
      up.addEventListener("click", function () { moveTo(primaryParent()); });
      clear.addEventListener("click", function () { setSelection([]); });
      copy.addEventListener("click", copyBrief);
      field.addEventListener("input", function () { note = field.value; });
      field.addEventListener("keydown", onNoteKey);
      return { card: card, tag: tag, size: size, label: label, up: up, field: field, count: count, copy: copy };
    }
    function buildChrome() {
      host = document.createElement("vzen-design-mode");
      let shadow = host.attachShadow({ mode: "closed" });
      styleShadow(shadow);
      let layer = make("div", "layer");
      let card = buildCard();
      parts = {
        layer: layer, hover: make("div", "hover"), label: make("div", "label"), outlines: make("div"),
        hint: make("div", "hint"), card: card.card, tag: card.tag, size: card.size, name: card.label,
        up: card.up, field: card.field, count: card.count, copy: card.copy,
      };
      layer.append(parts.hover, parts.outlines, parts.label, parts.hint, parts.card);
      shadow.appendChild(layer);
    }
    function attachCursor() {
      if ("adoptedStyleSheets" in document) {
        try {
          if (!cursorSheet) {
            cursorSheet = new CSSStyleSheet();
            cursorSheet.replaceSync(CURSOR_CSS);
          }
          if (document.adoptedStyleSheets.indexOf(cursorSheet) === -1) {
            document.adoptedStyleSheets = document.adoptedStyleSheets.concat([cursorSheet]);
          }
          return;
        } catch (error) {
          cursorSheet = null;
        }
      }
      if (!cursorStyle) cursorStyle = make("style", null, CURSOR_CSS);
      if (!cursorStyle.isConnected) (document.head || document.documentElement).appendChild(cursorStyle);
    }
    function detachCursor() {
      if (cursorSheet) {
        let sheet = cursorSheet;
        document.adoptedStyleSheets = document.adoptedStyleSheets.filter(function (s) { return s !== sheet; });
      }
      if (cursorStyle) cursorStyle.remove();
      cursorSheet = null;
      cursorStyle = null;
    }
    function attachChrome() {
      if (!host) buildChrome();
      if (host.parentNode !== document.documentElement) document.documentElement.appendChild(host);
      attachCursor();
    }

    // ---- Rendering.

    function place(box, rect) {
      box.style.left = rect.left + "px";
      box.style.top = rect.top + "px";
      box.style.width = rect.width + "px";
      box.style.height = rect.height + "px";
    }
    function describeShort(element) {
      let text = element.id ? "#" + element.id : "";
      let classes = element.classList ? Array.prototype.slice.call(element.classList, 0, 2) : [];
      return text + classes.map(function (name) { return "." + name; }).join("");
    }
    function renderHover() {
      if (!hovered || !hovered.isConnected) {
        hovered = null;
        parts.hover.style.display = "none";
        parts.label.style.display = "none";
        return;
      }
      let rect = hovered.getBoundingClientRect();
      place(parts.hover, rect);
      parts.hover.style.display = "block";
      let text = tagOf(hovered) + (hovered.id ? "#" + hovered.id : "");
      if (hovered.classList && hovered.classList.length > 0) text += "." + hovered.classList[0];
      parts.label.textContent = text + " " + Math.round(rect.width) + " × " + Math.round(rect.height);
      parts.label.style.display = "block";
      let width = parts.label.offsetWidth;
      let height = parts.label.offsetHeight;
      let top = rect.top - 24 < 4 ? rect.bottom + 4 : rect.top - 24;
      top = Math.max(4, Math.min(top, window.innerHeight - height - 4));
      parts.label.style.top = top + "px";
      parts.label.style.left = Math.max(4, Math.min(rect.left, window.innerWidth - width - 4)) + "px";
    }
    function renderOutlines(elements) {
      parts.outlines.replaceChildren();
      elements.forEach(function (element, index) {
        let outline = make("div", "selected");
        place(outline, element.getBoundingClientRect());
        if (elements.length > 1) outline.appendChild(make("span", "badge", String(index + 1)));
        parts.outlines.appendChild(outline);
      });
    }
    function renderHint(elements) {
      let keys = keyNames();
      parts.hint.textContent =
        "Click an element to select it · " + keys.add + " click adds · " + keys.parent + " click picks the parent";
      parts.hint.style.display = elements.length === 0 ? "block" : "none";
    }
    function placeCard(element) {
      let width = Math.min(300, window.innerWidth - 16);
      parts.card.style.width = width + "px";
      parts.card.style.display = "block";
      let rect = element.getBoundingClientRect();
      let height = parts.card.offsetHeight;
      let top = rect.bottom + 10;
      if (top + height > window.innerHeight - 8) top = rect.top - 10 - height;
      if (top < 8) top = window.innerHeight - 8 - height;
      parts.card.style.top = Math.max(8, top) + "px";
      parts.card.style.left = Math.max(8, Math.min(rect.left, window.innerWidth - 8 - width)) + "px";
    }
    function renderCard(elements) {
      let element = elements.length > 0 ? elements[elements.length - 1] : null;
      if (!element) {
        parts.card.style.display = "none";
        return;
      }
      let rect = element.getBoundingClientRect();
      parts.tag.textContent = "<" + tagOf(element) + ">";
      parts.size.textContent = Math.round(rect.width) + "×" + Math.round(rect.height);
      parts.name.textContent = describeShort(element);
      parts.up.disabled = !pickable(element.parentElement);
      parts.count.textContent = elements.length > 1 ? elements.length + " elements" : "";
      parts.count.style.display = elements.length > 1 ? "block" : "none";
      placeCard(element);
    }
    function render() {
      if (!active || !parts) return;
      selection = connected();
      renderHover();
      renderOutlines(selection);
      renderHint(selection);
      renderCard(selection);
    }
    function renderSoon() {
      if (frame !== null) return;
      frame = requestAnimationFrame(function () {
        frame = null;
        render();
      });
    }

    // ---- Selection.

    function setSelection(elements) {
      selection = elements.slice(-MAX_SELECTED);
      render();
    }
    function toggle(element) {
      let at = selection.indexOf(element);
      if (at !== -1) {
        setSelection(selection.filter(function (other) { return other !== element; }));
      } else {
        setSelection(selection.concat([element]));
      }
    }
    function primaryParent() {
      let current = primary();
      return current ? current.parentElement : null;
    }
    function moveTo(element) {
      if (!pickable(element) || selection.length === 0) return;
      let kept = selection.slice(0, -1).filter(function (other) { return other !== element; });
      setSelection(kept.concat([element]));
    }

    // ---- Input.

    function swallow(event) {
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
    }
    function onMove(event) {
      if (isChrome(event.target)) return;
      let element = document.elementFromPoint(event.clientX, event.clientY);
      let next = pickable(element) ? element : null;
      if (next !== hovered) {
        hovered = next;
        render();
      }
    }
    function onClick(event) {
      if (isChrome(event.target)) return;
      swallow(event);
      let element = pickable(event.target) ? event.target : null;
      if (element && event.altKey) element = pickable(element.parentElement) ? element.parentElement : null;
      if (!element) return;
      if (event.shiftKey) {
        toggle(element);
      } else {
        setSelection([element]);
      }
    }
    function onSwallowed(event) {
      if (!isChrome(event.target)) swallow(event);
    }
    function onNoteKey(event) {
      if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
        event.preventDefault();
        copyBrief();
      } else if (event.key === "Escape") {
        event.preventDefault();
        parts.field.blur();
      }
    }
    function pageHasTextSelection() {
      let selected = window.getSelection ? window.getSelection() : null;
      return selected !== null && !selected.isCollapsed && String(selected).length > 0;
    }
    function arrowTarget(key, element) {
      if (key === "ArrowUp") return element.parentElement;
      if (key === "ArrowDown") return element.firstElementChild;
      if (key === "ArrowLeft") return element.previousElementSibling;
      if (key === "ArrowRight") return element.nextElementSibling;
      return undefined;
    }
    function onKey(event) {
      if (isChrome(event.target)) return;
      if (event.key === "Escape") {
        if (selection.length > 0) {
          swallow(event);
          setSelection([]);
        }
        return;
      }
      let current = primary();
      if (!current) return;
      let command = event.ctrlKey || event.metaKey;
      if (command && !event.altKey && String(event.key).toLowerCase() === "c") {
        if (pageHasTextSelection()) return;
        swallow(event);
        copyBrief();
        return;
      }
      if (command || event.altKey) return;
      if (event.key === "Enter") {
        swallow(event);
        copyBrief();
        return;
      }
      let target = arrowTarget(event.key, current);
      if (target === undefined) return;
      swallow(event);
      moveTo(target);
    }
    function listen(type, handler) {
      window.addEventListener(type, handler, true);
      listeners.push([type, handler]);
    }

    // ---- Start and stop.

    function start() {
      attachChrome();
      if (active) {
        render();
        return;
      }
      active = true;
      listen("pointermove", onMove);
      listen("mousemove", onMove);
      listen("click", onClick);
      SWALLOWED.forEach(function (type) { listen(type, onSwallowed); });
      listen("keydown", onKey);
      listen("scroll", renderSoon);
      listen("resize", renderSoon);
      tick = setInterval(function () {
        attachChrome();
        if (hovered || selection.length > 0) render();
      }, TICK_MS);
      render();
    }
    function stop() {
      listeners.forEach(function (entry) { window.removeEventListener(entry[0], entry[1], true); });
      listeners = [];
      clearInterval(tick);
      tick = null;
      clearTimeout(copyTimer);
      copyTimer = null;
      if (frame !== null) cancelAnimationFrame(frame);
      frame = null;
      detachCursor();
      selection = [];
      hovered = null;
      note = "";
      if (host) host.remove();
      host = null;
      parts = null;
      active = false;
    }

    let api = {
      version: VERSION,
      start: start,
      stop: stop,
      isActive: function () { return active; },
    };
    try {
      Object.defineProperty(window, "__vzenDesign", { value: api, configurable: true, writable: true });
    } catch (error) {
      window.__vzenDesign = api;
    }
    start();
  }
