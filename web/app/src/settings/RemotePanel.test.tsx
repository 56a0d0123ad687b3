import { Profiler } from "react";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { offerAccountSettings } from "../shell/sign_in_action";
import { RemotePanel } from "./RemotePanel";

// Views as the core writes them (absent values as null).
const kNow = 1_800_000_000;
const kOff = { enabled: false, connected: false, name: "Ada's laptop", error: null, phones: [], pairing: null, approvalsArmedUntil: null, remoteDecision: null,
  refusedRequest: null };
const kOn = { ...kOff, enabled: true, connected: true };
// A 21-module code's finder pattern rows, enough for the drawing.
const kQr = { size: 21, path: "M0 0h7v1H0zM14 0h7v1H14z" };
const kOpen = { id: "0190e3c4-0000-7000-8000-000000000001", code: null, expiresAt: kNow + 120, qr: kQr, phoneName: null, verificationCode: null, method: null };
const kClaimed = { ...kOpen, qr: null, phoneName: "Ada's phone", verificationCode: "042917", method: "qr" };
const kPhone = { filesRead: true, linkId: "link-1", name: "Ada's phone", control: false, manage: false, filesWrite: false,
  terminalControl: false, approve: true, approveSession: false };
const kSecurity = "Remote security state changed. Reset Remote and pair your phone again.";

type View = Record<string, unknown>;
type Request = { type: string } & Record<string, unknown>;

// The core's two commands over a view the test moves on; each action
// answers the view its step gives (or throws its sentence).
function remoteCore(first: View, steps: Record<string, (view: View, request: Request) => View> = {}) {
  const core = { view: first, requests: [] as Request[] };
  const bridge = new FakeBridge({
    remote_status: () => core.view,
    remote_action: (args) => {
      const request = args.request as Request;
      core.requests.push(request);
      const step = steps[request.type];
      if (step === undefined) throw `no step for ${request.type}`;
      core.view = step(core.view, request);
      return core.view;
    },
    auth_snapshot: () => ({ schemaVersion: 2, revision: 1, phase: { kind: "signedIn" }, canReopenBrowser: false }),
  });
  return { core, bridge };
}

const remote = () => within(screen.getByRole("group", { name: "Remote" }));
const show = (bridge: FakeBridge, onRender?: () => void) =>
  render(
    <Profiler id="remote" onRender={() => onRender?.()}>
      <RemotePanel client={new CommandClient(bridge)} />
    </Profiler>,
  );
const click = (name: string) => fireEvent.click(remote().getByRole("button", { name }));
const clickShown = async (name: string) => fireEvent.click(await waitFor(() => remote().getByRole("button", { name })));

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.setSystemTime(kNow * 1000);
});
afterEach(() => {
  vi.useRealTimers();
  offerAccountSettings(null);
});

describe("Settings, Remote", () => {
  it.each([
    { case: "nobody signed in", phase: { kind: "signedOut" }, local: undefined },
    { case: "no hosted service", phase: { kind: "signedIn" }, local: true },
  ])("shows the core's sentence and the way to Settings, Account with $case", async ({ phase, local }) => {
    const opened = vi.fn();
    offerAccountSettings(opened);
    const bridge = new FakeBridge({
      remote_status: () => {
        throw "Sign in to Velmora to use Remote.";
      },
      auth_snapshot: () => ({ schemaVersion: 2, revision: 1, phase, canReopenBrowser: false, local }),
    });
    show(bridge);
    expect((await waitFor(() => remote().getByRole("status"))).textContent).toContain("Sign in to Velmora to use Remote.");
    click("Open Settings, Account");
    expect(opened).toHaveBeenCalledOnce();
    expect(remote().queryByRole("switch")).toBeNull();
  });

  it("asks every two seconds and renders again only when the view changed", async () => {
    const { core, bridge } = remoteCore(kOn);
    let renders = 0;
    show(bridge, () => (renders += 1));
    await waitFor(() => remote().getByRole("button", { name: "Pair a phone" }));
    const settled = renders;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(bridge.callsOf("remote_status").length).toBeGreaterThanOrEqual(6);
    expect(renders).toBe(settled);
    core.view = { ...kOn, connected: false };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(remote().getByText("Connecting…")).toBeTruthy();
    expect(renders).toBeGreaterThan(settled);
  });

  it("switches Remote on with the typed name and off again", async () => {
    const { core, bridge } = remoteCore(kOff, {
      enable: (view, request) => ({ ...view, ...kOn, name: request.name }),
      disable: (view) => ({ ...view, enabled: false, connected: false }),
    });
    show(bridge);
    const name = await waitFor(() => remote().getByLabelText("Computer name"));
    expect((name as HTMLInputElement).value).toBe("Ada's laptop");
    fireEvent.change(name, { target: { value: "Build box" } });
    fireEvent.click(remote().getByRole("switch"));
    await waitFor(() => expect(remote().getByRole("switch")).toHaveProperty("checked", true));
    expect(remote().getByText("Connected.")).toBeTruthy();
    fireEvent.click(remote().getByRole("switch"));
    await waitFor(() => expect(remote().getByRole("switch")).toHaveProperty("checked", false));
    expect(core.requests).toEqual([{ type: "enable", name: "Build box" }, { type: "disable" }]);
  });

  it("pairs: the QR code with its quiet zone, the countdown, the grouped code, then the phone's code to compare and Approve", async () => {
    const { core, bridge } = remoteCore(kOn, {
      beginPairing: (view) => ({ ...view, pairing: kOpen }),
      showPairingCode: (view) => ({ ...view, pairing: { ...kOpen, code: "K7QMZ3XA" } }),
      approve: (view) => ({ ...view, pairing: null, phones: [kPhone], approvalsArmedUntil: kNow + 86_400 }),
    });
    const { container } = show(bridge);
    await clickShown("Pair a phone");
    const qr = await waitFor(() => remote().getByRole("img", { name: "Pairing QR code" }));
    expect(qr.getAttribute("viewBox")).toBe("-4 -4 29 29");
    expect(qr.querySelector("path")!.getAttribute("d")).toBe(kQr.path);
    expect(container.querySelector("img, image")).toBeNull();
    expect(remote().getByText("2:00")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(remote().getByText("1:55")).toBeTruthy();
    click("Show code");
    await waitFor(() => expect(container.querySelector(".vz-remote-code")?.textContent).toBe("K7QM Z3XA"));

    // The phone claims: what it was shown goes, its name and code come.
    core.view = { ...core.view, pairing: kClaimed };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(remote().queryByRole("img")).toBeNull();
    expect(container.querySelector(".vz-remote-code")).toBeNull();
    expect(remote().getByText("Ada's phone")).toBeTruthy();
    expect(container.querySelector(".vz-remote-verification")!.textContent).toBe("042 917");
    expect(remote().getByText(/Compare it with the code on the phone/)).toBeTruthy();

    const approve = remote().getByRole("button", { name: "Approve" }) as HTMLButtonElement;
    expect(approve.disabled).toBe(true);
    fireEvent.change(remote().getByLabelText("Code on the phone"), { target: { value: "042 918" } });
    fireEvent.click(remote().getByLabelText("The phone shows 042 917"));
    expect(approve.disabled).toBe(true);
    fireEvent.change(remote().getByLabelText("Code on the phone"), { target: { value: "042 917" } });
    fireEvent.click(remote().getByLabelText("Read files"));
    fireEvent.click(remote().getByLabelText("Approve"));
    fireEvent.click(approve);
    fireEvent.click(approve);
    await waitFor(() => remote().getByText("Ada's phone"));
    await waitFor(() => expect(remote().getByText(/Phone approvals are armed until/)).toBeTruthy());
    expect(core.requests.filter((request) => request.type === "approve")).toEqual([
      { type: "approve", pairingId: kOpen.id, verificationCode: "042917", control: false, manage: false, filesRead: true,
        filesWrite: false, terminalControl: false, approve: true, approveSession: false },
    ]);
    expect(remote().getByText("Read files, Approve")).toBeTruthy();
  });

  it("approves on the confirmation alone when nothing is typed", async () => {
    const { core, bridge } = remoteCore({ ...kOn, pairing: kClaimed }, { approve: (view) => ({ ...view, pairing: null, phones: [kPhone] }) });
    show(bridge);
    const approve = (await waitFor(() => remote().getByRole("button", { name: "Approve" }))) as HTMLButtonElement;
    fireEvent.click(remote().getByLabelText("The phone shows 042 917"));
    expect(approve.disabled).toBe(false);
    fireEvent.click(approve);
    await waitFor(() => expect(core.requests).toHaveLength(1));
    expect(core.requests[0]).toMatchObject({ verificationCode: "042917", control: false, approve: false });
  });

  it.each([
    { dependent: "Terminal control", needs: ["Control", "Write files"] },
    { dependent: "Approve for a session", needs: ["Approve"] },
  ])("offers $dependent only once its prerequisites are chosen, and clears it when one goes", async ({ dependent, needs }) => {
    const { bridge } = remoteCore({ ...kOn, pairing: kClaimed });
    show(bridge);
    const box = (label: string) => remote().getByLabelText(label) as HTMLInputElement;
    await waitFor(() => box(dependent));
    for (const [index, prerequisite] of needs.entries()) {
      expect(box(dependent).disabled).toBe(true);
      fireEvent.click(box(prerequisite));
      expect(box(dependent).disabled).toBe(index < needs.length - 1);
    }
    fireEvent.click(box(dependent));
    expect(box(dependent).checked).toBe(true);
    fireEvent.click(box(needs[0]!));
    expect(box(dependent).checked).toBe(false);
    expect(box(dependent).disabled).toBe(true);
  });

  it("says beside each permission offered what it lets the phone do", async () => {
    const { bridge } = remoteCore({ ...kOn, pairing: kClaimed });
    show(bridge);
    await waitFor(() => remote().getByLabelText("Control"));
    const said = (label: string) => document.getElementById(remote().getByLabelText(label).getAttribute("aria-describedby")!)?.textContent;
    const labels = ["Control", "Manage", "Read files", "Write files", "Terminal control", "Approve", "Approve for a session"];
    const lines = labels.map(said);
    expect(lines.every((line) => (line ?? "").length > 10)).toBe(true);
    expect(new Set(lines).size).toBe(labels.length);
    expect(said("Control")).toMatch(/send messages/);
  });

  it("names the permission a phone's refused request needed beside the core's sentence", async () => {
    const refused = { phone: "Ada's phone", permission: "control", at: kNow };
    const { bridge } = remoteCore({ ...kOn, phones: [kPhone], refusedRequest: refused });
    show(bridge);
    const line = await waitFor(() => remote().getByText(/asked for something that needs/));
    expect(line.textContent).toMatch(/^This action is not enabled for this phone\. Ada's phone asked for something that needs “Control”/);
  });

  it("shows an expired pairing as expired, with nothing to scan or type, and begins again", async () => {
    const { core, bridge } = remoteCore({ ...kOn, pairing: { ...kOpen, code: "K7QMZ3XA", expiresAt: kNow + 3 } }, {
      beginPairing: (view) => ({ ...view, pairing: { ...kOpen, id: "0190e3c4-0000-7000-8000-000000000002", expiresAt: kNow + 183 } }),
    });
    const { container } = show(bridge);
    await waitFor(() => remote().getByRole("img"));
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(remote().getByText("This pairing has expired.")).toBeTruthy();
    expect(remote().queryByRole("img")).toBeNull();
    expect(container.querySelector(".vz-remote-code")).toBeNull();
    click("Begin again");
    await waitFor(() => remote().getByRole("img"));
    expect(remote().getByText("3:00")).toBeTruthy();
    expect(core.requests).toEqual([{ type: "beginPairing" }]);
  });

  it("cancels a pairing: the code and the QR code leave the page", async () => {
    const { bridge } = remoteCore({ ...kOn, pairing: { ...kOpen, code: "K7QMZ3XA" } }, { cancelPairing: (view) => ({ ...view, pairing: null }) });
    const { container } = show(bridge);
    await clickShown("Cancel pairing");
    await waitFor(() => remote().getByRole("button", { name: "Pair a phone" }));
    expect(remote().queryByRole("img")).toBeNull();
    expect(container.textContent).not.toContain("K7QM");
  });

  it("sends an action once however often it is clicked while it is out", async () => {
    let answer: (view: View) => void = () => {};
    const { bridge } = remoteCore(kOn);
    bridge.on("remote_action", () => new Promise((resolve) => (answer = resolve)));
    show(bridge);
    const pair = await waitFor(() => remote().getByRole("button", { name: "Pair a phone" }));
    fireEvent.click(pair);
    fireEvent.click(pair);
    fireEvent.doubleClick(pair);
    expect(bridge.callsOf("remote_action")).toHaveLength(1);
    await act(async () => answer({ ...kOn, pairing: kOpen }));
    await waitFor(() => remote().getByRole("img"));
  });

  it("keeps an action's view when a poll sent before it answers after it", async () => {
    const { core, bridge } = remoteCore(kOn, { beginPairing: (view) => ({ ...view, pairing: kOpen }) });
    show(bridge);
    await waitFor(() => remote().getByRole("button", { name: "Pair a phone" }));
    let late: () => void = () => {};
    bridge.on("remote_status", () => new Promise((resolve) => (late = () => resolve(kOn))));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    click("Pair a phone");
    await waitFor(() => remote().getByRole("img"));
    await act(async () => late());
    expect(remote().getByRole("img")).toBeTruthy();
    expect(core.view.pairing).toEqual(kOpen);
  });

  it("removes a phone only when confirmed, arms and disarms approvals, and dismisses the last phone decision", async () => {
    const decision = { decision: "allowOnce", title: "Run npm test", phone: "Ada's phone", at: kNow - 60 };
    const { core, bridge } = remoteCore({ ...kOn, phones: [kPhone], approvalsArmedUntil: kNow + 3600, remoteDecision: decision }, {
      disarmApprovals: (view) => ({ ...view, approvalsArmedUntil: null }),
      armApprovals: (view) => ({ ...view, approvalsArmedUntil: kNow + 86_400 }),
      dismissRemoteDecision: (view) => ({ ...view, remoteDecision: null }),
      revoke: (view) => ({ ...view, phones: [] }),
    });
    show(bridge);
    const last = await waitFor(() => remote().getByText(/Ada's phone allowed once “Run npm test” at/));
    fireEvent.click(within(last).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(remote().queryByText(/allowed once/)).toBeNull());
    click("Disarm");
    await waitFor(() => remote().getByText("Phone approvals are off."));
    click("Arm for 24 hours");
    await waitFor(() => remote().getByText(/Phone approvals are armed until/));
    click("Remove");
    const confirm = remote().getByRole("alertdialog", { name: "Remove Ada's phone?" });
    fireEvent.click(within(confirm).getByRole("button", { name: "Keep" }));
    expect(core.requests.map((request) => request.type)).toEqual(["dismissRemoteDecision", "disarmApprovals", "armApprovals"]);
    click("Remove");
    fireEvent.click(within(remote().getByRole("alertdialog")).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(remote().queryByRole("list", { name: "Paired phones" })).toBeNull());
    expect(core.requests.at(-1)).toEqual({ type: "revoke", linkId: "link-1" });
  });

  it("shows the security text with Reset Remote, which names what is lost before it resets", async () => {
    const { core, bridge } = remoteCore({ ...kOff, error: kSecurity, phones: [kPhone] }, { reset: () => ({ ...kOff, name: "Velmora computer" }) });
    show(bridge);
    expect((await waitFor(() => remote().getByRole("alert"))).textContent).toBe(kSecurity);
    click("Reset Remote");
    const confirm = remote().getByRole("alertdialog", { name: "Reset Remote?" });
    expect(confirm.textContent).toContain("The paired phones go with it: Ada's phone.");
    fireEvent.click(within(confirm).getByRole("button", { name: "Reset Remote" }));
    await waitFor(() => expect(remote().queryByRole("alert")).toBeNull());
    expect(core.requests).toEqual([{ type: "reset" }]);
  });

  it("shows a refused action's sentence as the error line", async () => {
    const refusal = "This action is not enabled for this phone.";
    const { core, bridge } = remoteCore(kOn);
    bridge.on("remote_action", () => {
      core.view = { ...core.view, error: refusal };
      throw refusal;
    });
    show(bridge);
    await clickShown("Pair a phone");
    await waitFor(() => expect(remote().getAllByRole("alert").map((line) => line.textContent)).toEqual([refusal]));
  });
});
