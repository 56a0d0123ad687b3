import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { BrowserPane } from "./BrowserPane";
import { setBrowserDocumentToken } from "./document";
import { beginPaneDrag, endPaneDrag } from "./overlays";
import { rememberAddress } from "./pane_memory";

const kToken = "6f1e2d3c-4b5a-4968-8776-655443322110";
const kOwner = {
  workspaceId: "0190c4f2-5a3b-7c1d-8e9f-000000000001",
  paneId: "0190c4f2-5a3b-7c1d-8e9f-000000000002",
  descriptorId: "0190c4f2-5a3b-7c1d-8e9f-000000000003",
};
const kSurface = "0190c4f2-5a3b-7c1d-8e9f-0000000000aa";
const kInvalid = "The browser request is invalid.";

type View = Record<string, unknown> & { revision: number };

// A view of the surface as the core answers it.
function view(changes: Partial<View> = {}): View {
  return {
    schemaVersion: 1,
    surfaceId: kSurface,
    descriptorId: kOwner.descriptorId,
    revision: 0,
    displayUrl: "https://example.com/",
    transportSecurity: "secure",
    title: "Example",
    loading: false,
    canGoBack: false,
    canGoForward: false,
    visible: false,
    designMode: false,
    ...changes,
  };
}

// The core's browser commands over recorded views: each read waits until
// the test answers it (`answerRead`), as a long poll waits for a change.
function browserCore() {
  let current = view();
  const reads: ((answer: () => unknown) => void)[] = [];
  const bridge = new FakeBridge({
    create_browser_surface: () => current,
    read_browser_surface: () => new Promise((resolve, reject) => reads.push((answer) => {
      try {
        resolve(answer());
      } catch (failure) {
        reject(failure);
      }
    })),
    navigate_browser_surface: (args) => {
      const { url } = args.request as { url: string };
      if (!url.startsWith("http")) commandError("invalid_request", kInvalid);
      current = view({ revision: current.revision + 1, displayUrl: url, title: url, loading: true, canGoBack: true });
      return current;
    },
    control_browser_surface: (args) => {
      const { action } = args.request as { action: string };
      current = view({ ...current, revision: current.revision + 1, designMode: action === "startDesignMode" });
      return current;
    },
    update_browser_surface_presentation: (args) => {
      current = view({ ...current, revision: current.revision + 1, visible: (args.request as { visible: boolean }).visible });
      return current;
    },
    close_browser_surface: () => ({ closed: true }),
  });
  return {
    bridge,
    set(changes: Partial<View>) {
      current = view({ ...current, ...changes });
    },
    // Answers the oldest waiting read with the current view, or with what
    // `answer` gives (a failure it throws).
    async answerRead(answer: () => unknown = () => current) {
      await waitFor(() => expect(reads.length).toBeGreaterThan(0));
      await act(async () => reads.shift()!(answer));
    },
    pendingReads: () => reads.length,
  };
}

function show(bridge: FakeBridge, shown = true) {
  const client = new CommandClient(bridge);
  const rendered = render(<BrowserPane client={client} owner={kOwner} shown={shown} />);
  return {
    ...rendered,
    showAgain: (now: boolean) => rendered.rerender(<BrowserPane client={client} owner={kOwner} shown={now} />),
  };
}

const address = () => screen.getByRole("textbox", { name: "Address" }) as HTMLInputElement;

function goTo(text: string) {
  fireEvent.focus(address());
  fireEvent.change(address(), { target: { value: text } });
  fireEvent.submit(address().closest("form")!);
}

// The viewport has a box of its own in this test document.
function boxTheViewport() {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains("vz-browser-viewport")) return new DOMRect(200, 100, 600, 400);
    if (this.getAttribute("role") === "menu") return new DOMRect(700, 120, 200, 200);
    return new DOMRect(0, 0, 0, 0);
  });
  vi.spyOn(HTMLElement.prototype, "checkVisibility").mockReturnValue(true);
}

function lastPresentation(bridge: FakeBridge) {
  return bridge.callsOf("update_browser_surface_presentation").at(-1)?.args.request as
    | { bounds: Record<string, number>; visible: boolean }
    | undefined;
}

beforeEach(() => setBrowserDocumentToken(kToken));
afterEach(() => vi.restoreAllMocks());

describe("a browser pane", () => {
  it("asks the builder before it opens a typed address, and creates the surface hidden", async () => {
    const core = browserCore();
    show(core.bridge);
    goTo("example.com");
    expect(screen.getByText("https://example.com/")).toBeTruthy();
    expect(core.bridge.callsOf("create_browser_surface")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "Open page" }));
    await waitFor(() => expect(screen.getByText("Example", { selector: ".vz-browser-title" })).toBeTruthy());
    const request = core.bridge.callsOf("create_browser_surface")[0]!.args.request as Record<string, unknown>;
    expect(request).toMatchObject({
      supportedSchemaVersion: 1,
      browserDocumentToken: kToken,
      ...kOwner,
      url: "https://example.com/",
      visible: false,
      confirmedByBuilder: true,
    });
    expect(request).not.toHaveProperty("threadId");
    expect(screen.getByRole("img", { name: "Secure connection" })).toBeTruthy();
    expect(address().value).toBe("https://example.com/");
  });

  it("keeps one long poll out, from the revision it shows", async () => {
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    show(core.bridge);
    await waitFor(() => expect(core.pendingReads()).toBe(1));
    const first = core.bridge.callsOf("read_browser_surface")[0]!.args.request as Record<string, unknown>;
    expect(first.waitMs).toBe(1000);

    core.set({ revision: 7, title: "Changed", loading: true, transportSecurity: "local" });
    await core.answerRead();
    await waitFor(() => expect(screen.getByText("Changed", { selector: ".vz-browser-title" })).toBeTruthy());
    expect(screen.getByRole("img", { name: "Local page" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    await waitFor(() => expect(core.pendingReads()).toBe(1));
    const reads = core.bridge.callsOf("read_browser_surface");
    expect((reads.at(-1)!.args.request as { afterRevision: number }).afterRevision).toBe(7);
  });

  it("offers to reopen a surface the core no longer knows", async () => {
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    show(core.bridge);
    await core.answerRead(() => commandError("browser_not_found", "That browser surface is no longer available."));
    const reopen = await screen.findByRole("button", { name: "Reopen https://example.com/" });
    expect(screen.getByRole("alert").textContent).toContain("That browser surface is no longer available.");
    fireEvent.click(reopen);
    await waitFor(() => expect(core.bridge.callsOf("create_browser_surface")).toHaveLength(2));
  });

  it("shows the core's refusal of an address and keeps its page", async () => {
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    show(core.bridge);
    await screen.findByText("Example", { selector: ".vz-browser-title" });
    goTo("javascript:alert(1)");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain(kInvalid));
    expect((core.bridge.callsOf("navigate_browser_surface")[0]!.args.request as { url: string }).url).toBe("javascript:alert(1)");
    expect(screen.getByText("Example", { selector: ".vz-browser-title" })).toBeTruthy();

    goTo("127.0.0.1:8080/app");
    await screen.findByText("http://127.0.0.1:8080/app", { selector: ".vz-browser-title" });
    expect(screen.getByRole("button", { name: "Back" }).hasAttribute("disabled")).toBe(false);
  });

  it("says so when a reply does not fit, and polls again", async () => {
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    vi.spyOn(console, "error").mockImplementation(() => {});
    show(core.bridge);
    await core.answerRead(() => ({ schemaVersion: 1, surfaceId: kSurface, revision: "seven" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Velmora received an answer it could not read."));
    await waitFor(() => expect(core.bridge.callsOf("read_browser_surface")).toHaveLength(2), { timeout: 5000 });
    expect(screen.getByText("Example", { selector: ".vz-browser-title" })).toBeTruthy();
  });

  it("sends the toolbar's actions and shows Design Mode as pressed", async () => {
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    show(core.bridge);
    await screen.findByText("Example", { selector: ".vz-browser-title" });
    fireEvent.click(screen.getByRole("button", { name: "Design Mode" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Design Mode" }).getAttribute("aria-pressed")).toBe("true"));
    expect(screen.getByRole("status").textContent).toContain("paste the brief into a chat");
    fireEvent.click(screen.getByRole("button", { name: "Open in browser" }));
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    await waitFor(() => expect(core.bridge.callsOf("control_browser_surface")).toHaveLength(3));
    const actions = core.bridge.callsOf("control_browser_surface").map((call) => (call.args.request as { action: string }).action);
    expect(actions).toEqual(["startDesignMode", "openExternal", "reload"]);
  });

  it("shows its surface over its viewport only while its tab shows and nothing covers it", async () => {
    boxTheViewport();
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    const pane = show(core.bridge);
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(true));
    expect(lastPresentation(core.bridge)?.bounds).toEqual({ x: 200, y: 100, width: 600, height: 400, zoom: 1 });

    pane.showAgain(false);
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(false));
    pane.showAgain(true);
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(true));

    act(() => beginPaneDrag());
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(false));
    act(() => endPaneDrag());
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(true));

    // A menu of the window opens over the pane.
    const menu = document.createElement("div");
    menu.setAttribute("role", "menu");
    act(() => void document.body.append(menu));
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(false));
    act(() => menu.remove());
    await waitFor(() => expect(lastPresentation(core.bridge)?.visible).toBe(true));
  });

  it("opens a remembered page at once and closes its surface when it goes", async () => {
    const core = browserCore();
    rememberAddress(kOwner.descriptorId, "https://example.com/");
    const pane = show(core.bridge);
    await screen.findByText("Example", { selector: ".vz-browser-title" });
    expect(screen.queryByRole("button", { name: "Open page" })).toBeNull();
    pane.unmount();
    await waitFor(() => expect(core.bridge.callsOf("close_browser_surface")).toHaveLength(1));
    const target = (core.bridge.callsOf("close_browser_surface")[0]!.args.request as { target: Record<string, string> }).target;
    expect(target).toEqual({ ...kOwner, surfaceId: kSurface });
  });

  it("leaves a refused create blank with the core's sentence", async () => {
    const core = browserCore();
    core.bridge.on("create_browser_surface", () => commandError("browser_limit", "Close another browser pane before opening this page."));
    show(core.bridge);
    goTo("example.com");
    fireEvent.click(screen.getByRole("button", { name: "Open page" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Close another browser pane"));
    expect(document.querySelector(".vz-browser")?.getAttribute("data-phase")).toBe("blank");
  });
});
