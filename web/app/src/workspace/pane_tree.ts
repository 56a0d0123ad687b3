// A workspace's pane layout as the core stores it (`save_workspace_layout`,
// `load_workspace_layout`): tabs, each a tree of splits and leaves. Every
// change here is a pure function that answers the new layout, or a refusal
// when the change would leave the limits the core checks (32 tabs, 64 nodes
// per tab, splits at most 16 deep), so the window never holds a layout that
// it could not save.

import { newId } from "./ids";

export const kLayoutSchemaVersion = 2;
export const kMaxTabs = 32;
export const kMaxNodes = 64;
export const kMaxDepth = 16; // the root has depth 0
export const kMaxTabTitleChars = 100;
// The least share a divider drag leaves a pane with.
export const kMinRatio = 0.05;
const kRatioTolerance = 0.001;

// "horizontal" lays the children out side by side, "vertical" one above the
// other.
export type PaneAxis = "vertical" | "horizontal";

// The launch record of a pane that a workspace launch opened; the window
// keeps it as the core sent it.
export type WorkspaceTerminalRuntime = Record<string, unknown> & { kind: "workspaceLaunch"; paneId: string };

export interface TerminalOccupant {
  kind: "terminal";
  sessionId: string;
  runtime?: WorkspaceTerminalRuntime;
  label?: string;
}

// A browser pane. Its `surfaceId` names the pane's page for as long as the
// pane lives (the window's descriptor of it); the core's own surface ids
// last only as long as the window's document.
export interface BrowserOccupant {
  kind: "browser";
  surfaceId: string;
}

// Occupants this window does not show yet (thread, files, apps, canvas) are
// kept as they came, so saving a layout never loses them.
export interface OtherOccupant {
  kind: "thread" | "files" | "apps" | "canvas";
  [member: string]: unknown;
}

export type Occupant = TerminalOccupant | BrowserOccupant | OtherOccupant;

export interface PaneLeaf {
  type: "leaf";
  id: string;
  occupant: Occupant;
}

export interface PaneSplit {
  type: "split";
  id: string;
  axis: PaneAxis;
  children: PaneNode[];
  ratios: number[];
}

export type PaneNode = PaneLeaf | PaneSplit;

export interface PaneTab {
  id: string;
  title: string;
  root: PaneNode;
  focusedLeafId: string;
}

export interface WorkspaceLayout {
  schemaVersion: number;
  workspaceId: string;
  tabs: PaneTab[];
  activeTabId: string | null;
  fullscreenLeafId: string | null;
}

export type Refusal = "tooManyTabs" | "tooManyPanes" | "tooDeep" | "notFound";

export type Change = { ok: true; layout: WorkspaceLayout } | { ok: false; refusal: Refusal };

export const refusalMessages: Record<Refusal, string> = {
  tooManyTabs: `A workspace holds at most ${kMaxTabs} tabs.`,
  tooManyPanes: "This tab cannot be split any further.",
  tooDeep: "This pane cannot be split any further.",
  notFound: "That pane is no longer open.",
};

export function terminalLeaf(sessionId: string = newId()): PaneLeaf {
  return { type: "leaf", id: newId(), occupant: { kind: "terminal", sessionId } };
}

export function browserLeaf(): PaneLeaf {
  return { type: "leaf", id: newId(), occupant: { kind: "browser", surfaceId: newId() } };
}

export function emptyLayout(workspaceId: string): WorkspaceLayout {
  return { schemaVersion: kLayoutSchemaVersion, workspaceId, tabs: [], activeTabId: null, fullscreenLeafId: null };
}

export function activeTab(layout: WorkspaceLayout): PaneTab | null {
  return layout.tabs.find((tab) => tab.id === layout.activeTabId) ?? null;
}

// The leaves of a tree, first to last.
export function leavesOf(node: PaneNode): PaneLeaf[] {
  return node.type === "leaf" ? [node] : node.children.flatMap(leavesOf);
}

export function countNodes(node: PaneNode): number {
  return node.type === "leaf" ? 1 : 1 + node.children.reduce((sum, child) => sum + countNodes(child), 0);
}

// How far below `node` the deepest node lies.
function height(node: PaneNode): number {
  return node.type === "leaf" ? 0 : 1 + Math.max(...node.children.map(height));
}

// The chain of nodes from `root` down to the node with `id`, both included;
// empty when no node has that id.
function pathTo(root: PaneNode, id: string): PaneNode[] {
  if (root.id === id) return [root];
  if (root.type === "leaf") return [];
  for (const child of root.children) {
    const below = pathTo(child, id);
    if (below.length > 0) return [root, ...below];
  }
  return [];
}

function tabHolding(layout: WorkspaceLayout, nodeId: string): PaneTab | null {
  return layout.tabs.find((tab) => pathTo(tab.root, nodeId).length > 0) ?? null;
}

function replaceTab(layout: WorkspaceLayout, tab: PaneTab): WorkspaceLayout {
  return { ...layout, tabs: layout.tabs.map((t) => (t.id === tab.id ? tab : t)) };
}

// `root` with the node `id` replaced by `replacement` (the tree is copied
// along the path only).
function replaceNode(root: PaneNode, id: string, replacement: PaneNode): PaneNode {
  if (root.id === id) return replacement;
  if (root.type === "leaf") return root;
  return { ...root, children: root.children.map((child) => replaceNode(child, id, replacement)) };
}

// A new tab holding `root` (a new terminal by default), made active.
export function addTab(layout: WorkspaceLayout, root: PaneNode = terminalLeaf(), title = ""): Change {
  if (layout.tabs.length >= kMaxTabs) return { ok: false, refusal: "tooManyTabs" };
  const tab: PaneTab = { id: newId(), title, root, focusedLeafId: leavesOf(root)[0].id };
  return { ok: true, layout: { ...layout, tabs: [...layout.tabs, tab], activeTabId: tab.id, fullscreenLeafId: null } };
}

export function closeTab(layout: WorkspaceLayout, tabId: string): Change {
  const index = layout.tabs.findIndex((tab) => tab.id === tabId);
  if (index < 0) return { ok: false, refusal: "notFound" };
  const tabs = layout.tabs.filter((tab) => tab.id !== tabId);
  let activeTabId = layout.activeTabId;
  let fullscreenLeafId = layout.fullscreenLeafId;
  if (activeTabId === tabId) {
    activeTabId = tabs.length === 0 ? null : tabs[Math.min(index, tabs.length - 1)].id;
    fullscreenLeafId = null;
  }
  return { ok: true, layout: { ...layout, tabs, activeTabId, fullscreenLeafId } };
}

export function activateTab(layout: WorkspaceLayout, tabId: string): Change {
  if (!layout.tabs.some((tab) => tab.id === tabId)) return { ok: false, refusal: "notFound" };
  if (layout.activeTabId === tabId) return { ok: true, layout };
  return { ok: true, layout: { ...layout, activeTabId: tabId, fullscreenLeafId: null } };
}

export function focusLeaf(layout: WorkspaceLayout, leafId: string): Change {
  const tab = tabHolding(layout, leafId);
  if (tab === null || pathTo(tab.root, leafId).at(-1)?.type !== "leaf") return { ok: false, refusal: "notFound" };
  if (tab.focusedLeafId === leafId && layout.activeTabId === tab.id) return { ok: true, layout };
  return { ok: true, layout: { ...replaceTab(layout, { ...tab, focusedLeafId: leafId }), activeTabId: tab.id } };
}

// Splits the leaf `leafId` along `axis`, putting `added` after it. Inside a
// split of the same axis the new pane becomes a sibling and takes half of
// the leaf's share; otherwise the leaf becomes a split of the two.
export function splitLeaf(layout: WorkspaceLayout, leafId: string, axis: PaneAxis, added: PaneLeaf = terminalLeaf()): Change {
  const tab = tabHolding(layout, leafId);
  if (tab === null) return { ok: false, refusal: "notFound" };
  const path = pathTo(tab.root, leafId);
  const leaf = path.at(-1);
  if (leaf?.type !== "leaf") return { ok: false, refusal: "notFound" };
  const parent = path.at(-2);

  let root: PaneNode;
  let addedNodes: number;
  if (parent?.type === "split" && parent.axis === axis) {
    const at = parent.children.findIndex((child) => child.id === leafId);
    const share = parent.ratios[at] / 2;
    const children = [...parent.children.slice(0, at + 1), added, ...parent.children.slice(at + 1)];
    const ratios = [...parent.ratios.slice(0, at), share, share, ...parent.ratios.slice(at + 1)];
    root = replaceNode(tab.root, parent.id, { ...parent, children, ratios });
    addedNodes = 1;
  } else {
    // The new split sits where the leaf was; its children are one deeper.
    if (path.length > kMaxDepth) return { ok: false, refusal: "tooDeep" };
    const split: PaneSplit = { type: "split", id: newId(), axis, children: [leaf, added], ratios: [0.5, 0.5] };
    root = replaceNode(tab.root, leafId, split);
    addedNodes = 2;
  }
  if (countNodes(tab.root) + addedNodes > kMaxNodes) return { ok: false, refusal: "tooManyPanes" };
  return { ok: true, layout: replaceTab(layout, { ...tab, root, focusedLeafId: added.id }) };
}

// Closes the leaf `leafId`. Its share goes to its neighbours in proportion;
// a split left with one child gives way to that child (merging into the
// split above when both run along the same axis). Closing a tab's last leaf
// closes the tab.
export function closeLeaf(layout: WorkspaceLayout, leafId: string): Change {
  const tab = tabHolding(layout, leafId);
  if (tab === null) return { ok: false, refusal: "notFound" };
  const path = pathTo(tab.root, leafId);
  if (path.at(-1)?.type !== "leaf") return { ok: false, refusal: "notFound" };
  if (path.length === 1) return closeTab(layout, tab.id);

  const parent = path.at(-2) as PaneSplit;
  const at = parent.children.findIndex((child) => child.id === leafId);
  const children = parent.children.filter((_, index) => index !== at);
  const ratios = normalized(parent.ratios.filter((_, index) => index !== at));
  let replacement: PaneNode = children.length === 1 ? children[0] : { ...parent, children, ratios };
  let replaced: PaneNode = parent;

  const grandparent = path.at(-3);
  if (replacement.type === "split" && grandparent?.type === "split" && grandparent.axis === replacement.axis) {
    replacement = mergeInto(grandparent, parent.id, replacement);
    replaced = grandparent;
  }
  const root = replaceNode(tab.root, replaced.id, replacement);
  const remaining = leavesOf(root);
  const focused = tab.focusedLeafId === leafId ? remaining[Math.min(at, remaining.length - 1)].id : tab.focusedLeafId;
  const fullscreenLeafId = layout.fullscreenLeafId === leafId ? null : layout.fullscreenLeafId;
  return { ok: true, layout: { ...replaceTab(layout, { ...tab, root, focusedLeafId: focused }), fullscreenLeafId } };
}

// `outer` with its child `childId` replaced by the children of `inner` (same
// axis), each keeping its part of the child's share.
function mergeInto(outer: PaneSplit, childId: string, inner: PaneSplit): PaneSplit {
  const at = outer.children.findIndex((child) => child.id === childId);
  const share = outer.ratios[at];
  return {
    ...outer,
    children: [...outer.children.slice(0, at), ...inner.children, ...outer.children.slice(at + 1)],
    ratios: [...outer.ratios.slice(0, at), ...inner.ratios.map((r) => r * share), ...outer.ratios.slice(at + 1)],
  };
}

function normalized(ratios: number[]): number[] {
  const sum = ratios.reduce((a, b) => a + b, 0);
  return ratios.map((r) => r / sum);
}

// Moves the divider after child `index` of split `splitId` by `delta` (a
// fraction of the split's length). The two panes beside it trade share; each
// keeps at least kMinRatio.
export function moveDivider(layout: WorkspaceLayout, splitId: string, index: number, delta: number): Change {
  const tab = tabHolding(layout, splitId);
  const split = tab === null ? undefined : pathTo(tab.root, splitId).at(-1);
  if (tab === null || split?.type !== "split" || index < 0 || index + 1 >= split.children.length) {
    return { ok: false, refusal: "notFound" };
  }
  const pair = split.ratios[index] + split.ratios[index + 1];
  const before = Math.min(Math.max(split.ratios[index] + delta, kMinRatio), pair - kMinRatio);
  const ratios = [...split.ratios];
  ratios[index] = before;
  ratios[index + 1] = pair - before;
  const root = replaceNode(tab.root, splitId, { ...split, ratios });
  return { ok: true, layout: replaceTab(layout, { ...tab, root }) };
}

// Gives the terminal leaf `leafId` a new session (a restart after its
// process ended).
export function replaceSession(layout: WorkspaceLayout, leafId: string, sessionId: string): Change {
  const tab = tabHolding(layout, leafId);
  const leaf = tab === null ? undefined : pathTo(tab.root, leafId).at(-1);
  if (tab === null || leaf?.type !== "leaf" || leaf.occupant.kind !== "terminal") return { ok: false, refusal: "notFound" };
  const occupant: TerminalOccupant = { ...leaf.occupant, sessionId };
  const root = replaceNode(tab.root, leafId, { ...leaf, occupant });
  return { ok: true, layout: replaceTab(layout, { ...tab, root }) };
}

// The checks the core runs before it saves a layout, so a loaded layout that
// would not save again is noticed when it arrives.
export function layoutIsValid(layout: WorkspaceLayout): boolean {
  if (layout.schemaVersion !== kLayoutSchemaVersion || layout.tabs.length > kMaxTabs) return false;
  if (layout.tabs.length === 0) return layout.activeTabId === null && layout.fullscreenLeafId === null;
  const active = activeTab(layout);
  if (active === null) return false;
  const tabIds = new Set<string>();
  const ids = new Set<string>();
  const occupants = new Set<string>();
  for (const tab of layout.tabs) {
    if (tabIds.has(tab.id) || [...tab.title].length > kMaxTabTitleChars || hasControl(tab.title)) return false;
    tabIds.add(tab.id);
    if (countNodes(tab.root) > kMaxNodes || height(tab.root) > kMaxDepth) return false;
    if (!treeIsValid(tab.root, ids, occupants)) return false;
    if (!leavesOf(tab.root).some((leaf) => leaf.id === tab.focusedLeafId)) return false;
  }
  return layout.fullscreenLeafId === null || leavesOf(active.root).some((leaf) => leaf.id === layout.fullscreenLeafId);
}

function treeIsValid(node: PaneNode, ids: Set<string>, occupants: Set<string>): boolean {
  if (ids.has(node.id)) return false;
  ids.add(node.id);
  if (node.type === "leaf") {
    const occupant = occupantId(node.occupant);
    if (occupant === "" || occupants.has(occupant)) return false;
    occupants.add(occupant);
    return true;
  }
  if (node.children.length < 2 || node.ratios.length !== node.children.length) return false;
  if (!node.ratios.every((r) => Number.isFinite(r) && r > 0)) return false;
  if (Math.abs(node.ratios.reduce((a, b) => a + b, 0) - 1) > kRatioTolerance) return false;
  return node.children.every((child) => treeIsValid(child, ids, occupants));
}

const kOccupantIdMember = {
  terminal: "sessionId",
  browser: "surfaceId",
  thread: "threadId",
  files: "resourceId",
  apps: "launcherId",
  canvas: "canvasId",
} as const;

function occupantId(occupant: Occupant): string {
  const id = (occupant as unknown as Record<string, unknown>)[kOccupantIdMember[occupant.kind]];
  return typeof id === "string" ? id : "";
}

function hasControl(text: string): boolean {
  return /[\u0000-\u001f\u007f-\u009f]/u.test(text);
}

// Where a tree's panes and dividers sit, as fractions of the tab's area.
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Placement {
  leaves: { leaf: PaneLeaf; rect: Rect }[];
  // The divider after child `index` of split `splitId`; `rect` is the split's.
  dividers: { splitId: string; axis: PaneAxis; index: number; at: number; rect: Rect; share: number }[];
}

export function place(node: PaneNode, rect: Rect = { x: 0, y: 0, width: 1, height: 1 }, into: Placement = { leaves: [], dividers: [] }): Placement {
  if (node.type === "leaf") {
    into.leaves.push({ leaf: node, rect });
    return into;
  }
  const across = node.axis === "horizontal";
  let offset = 0;
  node.children.forEach((child, index) => {
    const share = node.ratios[index];
    const part = across
      ? { x: rect.x + offset * rect.width, y: rect.y, width: share * rect.width, height: rect.height }
      : { x: rect.x, y: rect.y + offset * rect.height, width: rect.width, height: share * rect.height };
    place(child, part, into);
    offset += share;
    if (index + 1 < node.children.length) {
      into.dividers.push({ splitId: node.id, axis: node.axis, index, at: offset, rect, share });
    }
  });
  return into;
}

// A tab of `leaves` laid out as a grid: up to three side by side, more in
// two rows.
export function gridTab(layout: WorkspaceLayout, leaves: PaneLeaf[], title = ""): Change {
  if (leaves.length === 0) return { ok: false, refusal: "notFound" };
  const row = (part: PaneLeaf[]): PaneNode =>
    part.length === 1
      ? part[0]
      : { type: "split", id: newId(), axis: "horizontal", children: part, ratios: part.map(() => 1 / part.length) };
  if (leaves.length <= 3) return addTab(layout, row(leaves), title);
  const top = Math.ceil(leaves.length / 2);
  const root: PaneSplit = { type: "split", id: newId(), axis: "vertical", children: [row(leaves.slice(0, top)), row(leaves.slice(top))], ratios: [0.5, 0.5] };
  return addTab(layout, root, title);
}
