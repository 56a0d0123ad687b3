import { describe, expect, it, vi } from "vitest";

import { FakeBridge, commandError } from "../../test/fake_bridge";
import { isNull } from "./check";
import { CommandClient } from "./command_client";
import { kInternalErrorMessage, kUnavailableMessage, kUnreadableReplyMessage } from "./failure";

describe("CommandClient", () => {
  const cases: { name: string; answer: () => unknown; expected: unknown }[] = [
    {
      name: "a reply that fits is handed over",
      answer: () => ({ diagnostics: true, analytics: false, extra: 1 }),
      expected: { ok: true, value: { diagnostics: true, analytics: false } },
    },
    {
      name: "a CommandError keeps its code and sentence",
      answer: () => commandError("invalid_request", "Telemetry is disabled for this session."),
      expected: { ok: false, failure: { kind: "error", code: "invalid_request", message: "Telemetry is disabled for this session." } },
    },
    {
      name: "the shell's refusal of a command this build does not serve is unavailability",
      answer: () => commandError("invalid_request", "This request is not allowed from this surface."),
      expected: { ok: false, failure: { kind: "unavailable", message: kUnavailableMessage } },
    },
    {
      name: "a command whose feature this build lacks is unavailability with its sentence",
      answer: () => commandError("unavailable", "This build of Velmora does not have that feature yet."),
      expected: {
        ok: false,
        failure: { kind: "unavailable", message: "This build of Velmora does not have that feature yet." },
      },
    },
    {
      name: "a failure answered as a bare sentence keeps the sentence",
      answer: () => {
        throw "Agent messaging could not be loaded or updated. Refresh and try again.";
      },
      expected: {
        ok: false,
        failure: { kind: "error", code: "sentence", message: "Agent messaging could not be loaded or updated. Refresh and try again." },
      },
    },
    {
      name: "a failure without a sentence becomes the generic one",
      answer: () => {
        throw new Error("internal detail");
      },
      expected: { ok: false, failure: { kind: "error", code: "internal_error", message: kInternalErrorMessage } },
    },
    {
      name: "a reply of the wrong shape is refused whole",
      answer: () => ({ diagnostics: "yes", analytics: false }),
      expected: { ok: false, failure: { kind: "error", code: "invalid_reply", message: kUnreadableReplyMessage } },
    },
  ];

  it.each(cases)("$name", async ({ answer, expected }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const client = new CommandClient(new FakeBridge({ telemetry_preferences: answer }));
    expect(await client.call("telemetry_preferences")).toEqual(expected);
  });

  it("answers unavailable without a shell", async () => {
    const outcome = await new CommandClient(null).call("telemetry_preferences");
    expect(outcome).toEqual({ ok: false, failure: { kind: "unavailable", message: kUnavailableMessage } });
  });

  it("sends the named arguments, and none to a command that takes none", async () => {
    const bridge = new FakeBridge({ telemetry_set_preferences: (args) => args.preferences, telemetry_preferences: () => ({ diagnostics: true, analytics: true }) });
    const client = new CommandClient(bridge);
    await client.call("telemetry_set_preferences", { preferences: { diagnostics: false, analytics: true } });
    await client.call("telemetry_preferences");
    expect(bridge.calls).toEqual([
      { command: "telemetry_set_preferences", args: { preferences: { diagnostics: false, analytics: true } } },
      { command: "telemetry_preferences", args: {} },
    ]);
  });

  it.each<[string, (bridge: FakeBridge) => void, unknown]>([
    [
      "a shell that hands the bytes over raw",
      (bridge) => {
        bridge.invokeBytes = async () => ({ reply: { kind: "output", sequence: 2 }, bytes: new Uint8Array([104, 105]) });
      },
      { reply: { kind: "output", sequence: 2 }, bytes: new Uint8Array([104, 105]) },
    ],
    [
      "a shell that leaves them in the reply",
      (bridge) => void bridge.on("read_terminal_output", () => ({ kind: "output", sequence: 2, bytesBase64: "aGk=" })),
      { reply: { kind: "output", sequence: 2, bytesBase64: "aGk=" }, bytes: null },
    ],
  ])("takes a reply's bytes from %s", async (_, shell, expected) => {
    const bridge = new FakeBridge();
    shell(bridge);
    const outcome = await new CommandClient(bridge).callBytes("read_terminal_output", "bytesBase64", {
      request: { sessionId: "0190c4f2-5a3b-7c1d-8e9f-0000000000c1", owner: { kind: "agent", agentId: "a", paneId: "p" } },
    });
    expect(outcome).toEqual({ ok: true, value: expected });
  });

  it("refuses bytes that are not bytes", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge();
    bridge.invokeBytes = async () => ({ reply: { kind: "idle" }, bytes: "aGk=" as unknown as Uint8Array });
    const outcome = await new CommandClient(bridge).callBytes("read_terminal_output", "bytesBase64", {
      request: { sessionId: "0190c4f2-5a3b-7c1d-8e9f-0000000000c1", owner: { kind: "agent", agentId: "a", paneId: "p" } },
    });
    expect(outcome).toEqual({ ok: false, failure: { kind: "error", code: "invalid_reply", message: kUnreadableReplyMessage } });
  });

  it("refuses at compile time what the catalog does not have", () => {
    const client = new CommandClient(null);
    const calls = () => {
      // @ts-expect-error: no such command
      void client.call("telemetry_preference");
      // @ts-expect-error: the argument is named "preferences"
      void client.call("telemetry_set_preferences", { request: {} });
      // @ts-expect-error: the argument is missing
      void client.call("telemetry_set_preferences");
      // @ts-expect-error: the command takes no argument
      void client.call("telemetry_preferences", { preferences: {} });
      // @ts-expect-error: the record has no member "crashes"
      void client.call("telemetry_set_preferences", { preferences: { diagnostics: true, crashes: false } });
      // @ts-expect-error: "analytics" is a boolean
      void client.call("telemetry_set_preferences", { preferences: { diagnostics: true, analytics: "yes" } });
      // @ts-expect-error: a second argument needs its name too
      void client.call("voice_context_read", { request: {} });
      // @ts-expect-error: not one of the shell's own commands
      void client.shell("plugin:event|emit", isNull);
    };
    expect(calls).toBeTypeOf("function");
  });
});
