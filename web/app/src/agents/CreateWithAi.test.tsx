import { fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { showCreateWithAi } from "../../test/create_with_ai";
import { FakeBridge, commandError } from "../../test/fake_bridge";
import { seedProblem } from "./CreateWithAi";
import { offerAccountSettings } from "../shell/sign_in_action";

const kAgent = { id: "a0000000-0000-4000-8000-000000000001", name: "Digest writer", engine: "codex", purpose: "Digests.", createdAtUnixMs: 1 };
const hosted = (inUse: boolean) => () => ({ schemaVersion: 1, inUse, restartRequired: false, readOnly: false });

const show = showCreateWithAi;

const requestOf = (bridge: FakeBridge, command: string, index = 0) =>
  bridge.callsOf(command)[index]?.args.request as Record<string, unknown> | undefined;

async function askForDraft(seed = "Writes the morning digest.") {
  fireEvent.change(await screen.findByLabelText("Agent idea"), { target: { value: seed } });
  fireEvent.change(screen.getByLabelText("Drafted Agent program"), { target: { value: "codex" } });
  fireEvent.click(screen.getByRole("button", { name: "Draft with AI" }));
}

describe("Create with AI", () => {
  it("says so in a sentence where no hosted service is set up, with the way to Settings, Account", async () => {
    const opened: string[] = [];
    offerAccountSettings(() => opened.push("account"));
    try {
      show(new FakeBridge({ hosted_service_settings: hosted(false) }));
      await screen.findByText(/Create with AI needs the hosted service/);
      expect(screen.queryByRole("button", { name: "Draft with AI" })).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "Open Settings, Account" }));
      expect(opened).toEqual(["account"]);
    } finally {
      offerAccountSettings(null);
    }
  });

  it("drafts, then accepts only on the click, with one key across retries", async () => {
    let accepts = 0;
    let answer: (value: unknown) => void = () => {};
    const bridge = new FakeBridge({
      hosted_service_settings: hosted(true),
      draft_agent_with_ai: (args) =>
        new Promise((resolve) => {
          answer = () => resolve({ schemaVersion: 1, requestId: (args.request as { requestId: string }).requestId, draft: { name: "Digest writer", brief: "Writes it." } });
        }),
      accept_agent_draft: () => (++accepts === 1 ? commandError("hosted_unavailable", "The hosted service did not answer.") : kAgent),
    });
    const created = show(bridge);
    await askForDraft(" Writes the morning digest. ");
    await screen.findByText("Drafting the Agent…");
    expect(requestOf(bridge, "draft_agent_with_ai")).toMatchObject({ seed: "Writes the morning digest.", desiredEngine: "codex" });
    answer(null);
    await screen.findByText("Digest writer");
    expect(bridge.callsOf("accept_agent_draft")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await screen.findByText("The hosted service did not answer.");
    fireEvent.click(screen.getByRole("button", { name: "Accept" }));
    await waitFor(() => expect(created).toEqual([kAgent.id]));
    const [first, second] = [requestOf(bridge, "accept_agent_draft", 0)!, requestOf(bridge, "accept_agent_draft", 1)!];
    expect(first).toEqual(second);
    expect(first).toMatchObject({ requestId: requestOf(bridge, "draft_agent_with_ai")!.requestId, confirmedByBuilder: true });
  });

  it("cancels a draft under way and drops its late answer", async () => {
    let answer: (value: unknown) => void = () => {};
    const bridge = new FakeBridge({
      hosted_service_settings: hosted(true),
      draft_agent_with_ai: () => new Promise((resolve) => (answer = resolve)),
      cancel_agent_draft: () => null,
    });
    show(bridge);
    await askForDraft();
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(requestOf(bridge, "cancel_agent_draft")?.requestId).toBe(requestOf(bridge, "draft_agent_with_ai")?.requestId);
    answer({ schemaVersion: 1, requestId: "x", draft: { name: "Late", brief: "Too late." } });
    await screen.findByLabelText("Agent idea");
    expect(screen.queryByText("Late")).toBeNull();
  });

  it("offers the clean-up the service asks for", async () => {
    const bridge = new FakeBridge({
      hosted_service_settings: hosted(true),
      draft_agent_with_ai: () => commandError("cleanup_required", "Clean up the abandoned hosted draft before continuing."),
      retry_agent_draft_cleanup: () => null,
    });
    show(bridge);
    await askForDraft();
    await screen.findByText("Clean up the abandoned hosted draft before continuing.");
    fireEvent.click(screen.getByRole("button", { name: "Clean up" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(bridge.callsOf("retry_agent_draft_cleanup")).toHaveLength(1);
  });

  it.each([
    ["empty", "   ", ""],
    ["at the limit", "é".repeat(4096), null],
    ["over the limit", "é".repeat(4097), "That is 2 bytes too long for a draft."],
  ])("reads a seed %s", (_, seed, problem) => {
    expect(seedProblem(seed)).toBe(problem);
  });
});
