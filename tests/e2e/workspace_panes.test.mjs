// A workspace's panes in the real window: the stored workspace shows in the
// rail, opens, gets a terminal tab, splits, and a divider drag moves the
// seam; every change lands in the stored layout document, and the next
// start reopens the workspace that was open.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Desktop } from "./support/desktop.mjs";
import { openWorkspace, panes, storeWorkspaceAfterFirstRun, storedLayout } from "./support/workspace.mjs";
import { until } from "./support/processes.mjs";

const kWorkspaceId = "3d0f6b2a-8c1e-4f7a-9b25-6e4c1d2a7f90";

let desktop;

before(async () => {
  desktop = await Desktop.start("workspace_panes");
  await storeWorkspaceAfterFirstRun(desktop, kWorkspaceId, "atlas");
});

after(async () => {
  await desktop?.stop();
});

// The shape of a stored tree: leaves as "L", splits as their axis' first
// letter with their children and rounded shares.
function shape(node) {
  if (node.type === "leaf") return "L";
  return { [node.axis[0]]: node.children.map(shape), r: node.ratios.map((r) => Math.round(r * 100) / 100) };
}

const storedShape = () => {
  const layout = storedLayout(desktop, kWorkspaceId);
  return layout?.tabs.length ? shape(layout.tabs[0].root) : null;
};

test("a workspace opens, splits and keeps its layout as the user left it", async () => {
  const app = await desktop.launch();
  try {
    await app.ready();
    await openWorkspace(app, kWorkspaceId);
    await app.click('[data-action="newTab"]');
    await app.waitFor("one pane", "return document.querySelectorAll('.vz-terminal').length === 1 || null;");
    await until("the stored tab", () => (storedShape() === "L" ? true : undefined));

    await app.click('[data-action="splitRight"]');
    await until("the stored split", () => (JSON.stringify(storedShape()) === JSON.stringify({ h: ["L", "L"], r: [0.5, 0.5] }) ? true : undefined));
    assert.equal((await panes(app)).length, 2);

    // Drag the seam 160 pixels to the right.
    const divider = await app.session.find(".vz-divider");
    const rect = await app.session.call("GET", `/element/${divider}/rect`);
    const x = Math.round(rect.x + rect.width / 2);
    const y = Math.round(rect.y + rect.height / 2);
    await app.session.pointer([
      { type: "pointerMove", x, y, duration: 0 },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", x: x + 80, y, duration: 100 },
      { type: "pointerMove", x: x + 160, y, duration: 100 },
      { type: "pointerUp", button: 0 },
    ]);
    const moved = await until("the stored drag", () => {
      const now = storedShape();
      return now?.h && now.r[0] > 0.55 ? now : undefined;
    });
    const area = await app.session.execute("return document.querySelector('.vz-tab-panes').clientWidth;");
    assert.ok(Math.abs(moved.r[0] - (0.5 + 160 / area)) < 0.03, `share ${moved.r[0]} after a 160 px drag over ${area} px`);
    await app.screenshot("split-and-dragged");
  } finally {
    await app.quit();
  }

  // The next start opens on the same workspace, with the pane area as left
  // (when the build can load layouts) or an empty one.
  const again = await desktop.launch();
  try {
    await again.ready();
    const path = await again.waitFor("the workspace screen", "return location.pathname.startsWith('/code/') ? location.pathname : null;");
    assert.equal(path, `/code/${kWorkspaceId}`);
    await again.waitFor("the workspace", "return document.querySelector('.vz-workspace') ? true : null;");
  } finally {
    await again.quit();
  }
});
