import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { UpdatesPanel } from "./UpdatesPanel";
import { kProgressPollMs, updaterOf } from "./updates";

const kFailed = "The update could not be completed. Try again later.";
const status = (version: string | null, readyToInstall = false) => ({
  available: version !== null,
  version,
  readyToInstall,
  nativeUi: false,
});

// A download the test moves along: it answers when `finish` is called.
function downloadCore() {
  let progress = { downloadedBytes: 0, totalBytes: 0 };
  let finish: (reply: () => unknown) => void = () => {};
  const bridge = new FakeBridge()
    .on("update_check", () => status("1.4.0"))
    .on("update_progress", () => progress)
    .on("update_download", () => new Promise((resolve, reject) => (finish = (reply) => {
      try {
        resolve(reply());
      } catch (error) {
        reject(error);
      }
    })));
  return { bridge, setProgress: (next: typeof progress) => (progress = next), finish: (reply: () => unknown) => finish(reply) };
}

const button = (name: string) => screen.queryByRole("button", { name });
const sentence = () => screen.queryByRole("status")?.textContent ?? null;
const bar = () => screen.queryByRole("progressbar") as HTMLProgressElement | null;

async function checkAndDownload(bridge: FakeBridge) {
  render(<UpdatesPanel client={new CommandClient(bridge)} />);
  fireEvent.click(button("Check for updates")!);
  await waitFor(() => expect(sentence()).toBe("Velmora 1.4.0 is available."));
  fireEvent.click(button("Download")!);
}

afterEach(() => vi.useRealTimers());

describe("Settings → Updates", () => {
  it.each([
    ["no newer release", () => status(null), "Velmora is up to date.", []],
    ["a newer release", () => status("1.4.0"), "Velmora 1.4.0 is available.", ["Download"]],
    ["a release already staged", () => status("1.4.0", true), "Velmora 1.4.0 is ready to install.", ["Restart to update"]],
    ["a check that ran out of time", () => commandError("update_failed", kFailed), null, []],
  ] as [string, () => unknown, string | null, string[]][])("answers a check that finds %s with a sentence", async (_, reply, said, offered) => {
    const bridge = new FakeBridge().on("update_check", reply);
    render(<UpdatesPanel client={new CommandClient(bridge)} />);
    fireEvent.click(button("Check for updates")!);
    expect(sentence()).toBe("Checking for updates…");
    expect(button("Check for updates")).toHaveProperty("disabled", true);
    await waitFor(() => expect(button("Check for updates")).toHaveProperty("disabled", false));
    expect(sentence()).toBe(said);
    if (said === null) expect(screen.getByRole("alert").textContent).toBe(kFailed);
    for (const name of ["Download", "Restart to update"]) expect(button(name) !== null).toBe(offered.includes(name));
  });

  it("shows the download's progress, read every 250 ms, then offers the restart", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const core = downloadCore();
    await checkAndDownload(core.bridge);
    expect(sentence()).toBe("Downloading Velmora 1.4.0…");
    core.setProgress({ downloadedBytes: 250, totalBytes: 1000 });
    await act(() => vi.advanceTimersByTimeAsync(kProgressPollMs));
    expect(bar()?.value).toBe(250);
    expect(bar()?.max).toBe(1000);
    const polls = core.bridge.callsOf("update_progress").length;
    core.setProgress({ downloadedBytes: 1000, totalBytes: 1000 });
    await act(() => vi.advanceTimersByTimeAsync(kProgressPollMs * 2));
    expect(core.bridge.callsOf("update_progress").length).toBe(polls + 2);
    expect(bar()?.value).toBe(1000);
    await act(async () => core.finish(() => status("1.4.0", true)));
    await waitFor(() => expect(sentence()).toBe("Velmora 1.4.0 is ready to install."));
    expect(bar()).toBeNull();
    const after = core.bridge.callsOf("update_progress").length;
    await act(() => vi.advanceTimersByTimeAsync(kProgressPollMs * 4));
    expect(core.bridge.callsOf("update_progress").length).toBe(after);
  });

  it("resets the bar and keeps the release to download again when a download fails half-way", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const core = downloadCore();
    await checkAndDownload(core.bridge);
    core.setProgress({ downloadedBytes: 500, totalBytes: 1000 });
    await act(() => vi.advanceTimersByTimeAsync(kProgressPollMs));
    expect(bar()?.value).toBe(500);
    await act(async () => core.finish(() => commandError("update_failed", kFailed)));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(kFailed));
    expect(bar()).toBeNull();
    expect(sentence()).toBe("Velmora 1.4.0 is available.");
    fireEvent.click(button("Download")!);
    expect(bar()?.value ?? 0).toBe(0);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("restarts into a staged release, and stays ready when the user declines", async () => {
    let answer = "cancelled";
    const bridge = new FakeBridge().on("update_check", () => status("1.4.0", true)).on("update_restart", () => answer);
    render(<UpdatesPanel client={new CommandClient(bridge)} />);
    fireEvent.click(button("Check for updates")!);
    await waitFor(() => expect(button("Restart to update")).not.toBeNull());
    fireEvent.click(button("Restart to update")!);
    await waitFor(() => expect(sentence()).toBe("Velmora 1.4.0 is ready to install."));
    answer = "restarting";
    fireEvent.click(button("Restart to update")!);
    await waitFor(() => expect(sentence()).toBe("Restarting into Velmora 1.4.0…"));
    expect(bridge.callsOf("update_restart")).toHaveLength(2);
  });

  it("opens the installer's page and says so when it cannot", async () => {
    const bridge = new FakeBridge().on("update_open_installer_download", () => commandError("update_failed", kFailed));
    render(<UpdatesPanel client={new CommandClient(bridge)} />);
    fireEvent.click(button("Download installer")!);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(kFailed));
  });

  it("offers neither a check nor the installer in a build with no update target, and says why", async () => {
    const bridge = new FakeBridge().on("update_availability", () => ({ available: false, reason: "Updates are not available in this build." }));
    const client = new CommandClient(bridge);
    render(<UpdatesPanel client={client} />);
    await waitFor(() => expect(sentence()).toBe("Updates are not available in this build."));
    expect(button("Check for updates")).toHaveProperty("disabled", true);
    expect(button("Download installer")).toHaveProperty("disabled", true);
    // The menu's check goes the same way.
    await updaterOf(client).check();
    expect(bridge.callsOf("update_check")).toHaveLength(0);
    expect(updaterOf(client).canCheck()).toBe(false);
  });

  it("refuses a reply that does not fit and says so", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge().on("update_check", () => ({ available: "yes" }));
    render(<UpdatesPanel client={new CommandClient(bridge)} />);
    fireEvent.click(button("Check for updates")!);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Velmora received an answer it could not read."));
    expect(button("Download")).toBeNull();
  });
});
