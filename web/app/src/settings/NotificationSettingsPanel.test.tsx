import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { snapshot } from "../../test/fake_notifications";
import { CommandClient } from "../bridge/command_client";
import { NotificationSettingsPanel, kNewerPreferencesNotice } from "./NotificationSettingsPanel";
import { KeepAliveSection, PresencePanel, kKeepAliveUnavailable } from "./PresencePanel";

// The centre behind the settings: preferences and permission as it keeps them.
function centre() {
  let revision = 1;
  let preferences = { schemaVersion: 1, osNotificationsEnabled: false, finishSoundEnabled: true, inputRequestsEnabled: true };
  let authorization = "notDetermined";
  const view = () => snapshot([], { revision: ++revision, preferences, authorization });
  const bridge = new FakeBridge()
    .on("notifications_refresh_authorization", view)
    .on("notifications_request_authorization", () => {
      authorization = "authorized";
      preferences = { ...preferences, osNotificationsEnabled: true };
      return view();
    })
    .on("notifications_set_preferences", (args) => {
      preferences = { ...preferences, ...(args as { request: object }).request };
      return view();
    })
    .on("notifications_play_sample", () => null);
  return bridge;
}

const box = (name: string) => screen.getByRole("checkbox", { name }) as HTMLInputElement;

describe("Settings → Notifications", () => {
  it("asks the desktop for permission, shows its state, and changes one preference at a time", async () => {
    const bridge = centre();
    render(<NotificationSettingsPanel client={new CommandClient(bridge)} />);
    await screen.findByText("Desktop notifications are not enabled yet.", { exact: false });
    fireEvent.click(screen.getByRole("button", { name: "Enable" }));
    await screen.findByText("The desktop shows Velmora's notifications.", { exact: false });
    expect(box("Desktop banners").checked).toBe(true);
    expect(screen.queryByRole("button", { name: "Enable" })).toBeNull();
    fireEvent.click(box("Sound when an agent finishes"));
    await waitFor(() => expect(box("Sound when an agent finishes").checked).toBe(false));
    expect(bridge.callsOf("notifications_set_preferences")[0]!.args).toEqual({ request: { finishSoundEnabled: false } });
    fireEvent.click(screen.getByRole("button", { name: "Play sample" }));
    await waitFor(() => expect(bridge.callsOf("notifications_play_sample")).toHaveLength(1));
  });

  it("says plainly that the desktop has no notification service, and asks again when told to", async () => {
    const sentence =
      "No desktop notification service is running, so Velmora cannot show banners on the desktop. Velmora's inbox still lists every notification.";
    let running = false;
    const bridge = centre();
    const granting = bridge.handlerOf("notifications_request_authorization");
    bridge.on("notifications_request_authorization", (args) =>
      running ? granting(args) : commandError("notifications_unavailable", sentence),
    );
    render(<NotificationSettingsPanel client={new CommandClient(bridge)} />);
    fireEvent.click(await screen.findByRole("button", { name: "Enable" }));
    await screen.findByText(sentence, { exact: false });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("Desktop notifications are not enabled yet.", { exact: false })).toBeNull();
    running = true;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText("The desktop shows Velmora's notifications.", { exact: false });
    expect(screen.queryByText(sentence, { exact: false })).toBeNull();
  });

  it("turns read-only when the stored preferences are from a newer build", async () => {
    const bridge = centre().on("notifications_set_preferences", () =>
      commandError("unsupported_schema", "This state was written by a newer Velmora build."),
    );
    render(<NotificationSettingsPanel client={new CommandClient(bridge)} />);
    fireEvent.click(await screen.findByRole("checkbox", { name: "Tell me when an agent needs input" }));
    await screen.findByText(kNewerPreferencesNotice);
    expect(screen.getByRole("alert").textContent).toBe("This state was written by a newer Velmora build.");
    expect(box("Tell me when an agent needs input").checked).toBe(true);
    expect((screen.getByRole("group", { name: "Notifications" }) as HTMLFieldSetElement).disabled).toBe(true);
  });
});

describe("Settings → Discord presence and keep-alive", () => {
  it("stores a level and shows the service's status", async () => {
    let level = "off";
    const view = () => ({ schemaVersion: 1, level, status: level === "off" ? "off" : "waitingForDiscord", configured: true, readOnly: false });
    const bridge = new FakeBridge()
      .on("discord_presence_status", view)
      .on("sync_discord_presence", view)
      .on("set_discord_presence", (args) => {
        level = (args as { request: { level: string } }).request.level;
        return view();
      });
    const client = new CommandClient(bridge);
    const { presenceOf } = await import("../notifications/presence");
    presenceOf(client).start();
    render(<PresencePanel client={client} />);
    await screen.findByText("Discord presence is off.");
    fireEvent.click(screen.getByRole("radio", { name: "Detailed" }));
    await screen.findByText("Waiting for Discord: start the Discord app on this computer.");
    expect(bridge.callsOf("set_discord_presence")[0]!.args).toEqual({ request: { schemaVersion: 1, level: "detailed" } });
    await waitFor(() => expect(bridge.callsOf("sync_discord_presence")).toHaveLength(1));
    presenceOf(client).stop();
  });

  it("offers only Off on a build without a Discord application", async () => {
    const view = { schemaVersion: 1, level: "off", status: "configurationRequired", configured: false, readOnly: false };
    const bridge = new FakeBridge().on("discord_presence_status", () => view);
    const client = new CommandClient(bridge);
    const { presenceOf } = await import("../notifications/presence");
    presenceOf(client).start();
    render(<PresencePanel client={client} />);
    await screen.findByText("This build of Velmora has no Discord application, so presence cannot be shown.");
    const disabled = ["Off", "General", "Detailed"].map((name) => (screen.getByRole("radio", { name }) as HTMLInputElement).disabled);
    expect(disabled).toEqual([false, true, true]);
    expect(bridge.callsOf("sync_discord_presence")).toEqual([]);
    presenceOf(client).stop();
  });

  it("shows keep-alive as unavailable on this desktop", async () => {
    const bridge = new FakeBridge().on("keep_alive_status", () => ({ schemaVersion: 1, supported: false, enabled: false, readOnly: false }));
    render(<KeepAliveSection client={new CommandClient(bridge)} />);
    await screen.findByText(kKeepAliveUnavailable);
    expect((screen.getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
  });
});
