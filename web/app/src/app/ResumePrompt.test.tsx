import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { FakeBridge } from "../../test/fake_bridge";
import { CommandClient } from "../bridge/command_client";
import { ResumePrompt } from "./ResumePrompt";

const quiet = { schemaVersion: 1, status: "quiet", reason: "quit", agents: [], total: 0 };

function pending(total: number) {
  const agents = Array.from({ length: Math.min(total, 64) }, (_, i) => ({
    paneId: `p${i}`,
    engine: "claude-code",
    ...(i === 0 ? { title: "Fix the build" } : {}),
    workspaceName: "velmora",
  }));
  return { schemaVersion: 1, status: "pending", reason: "restart", agents, total };
}

describe("the start-up resume question", () => {
  it("lists the first panes with the total and answers with the builder's choice", async () => {
    const bridge = new FakeBridge({ resume_prompt_get: () => pending(70), resume_prompt_answer: () => quiet });
    render(<ResumePrompt client={new CommandClient(bridge)} />);
    await screen.findByText("70 agent panes can pick up where they left off.");
    expect(screen.getAllByRole("listitem")).toHaveLength(65);
    expect(screen.getByText("and 6 more")).toBeTruthy();
    expect(screen.getByText("Fix the build")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox", { name: "Always resume" }));
    fireEvent.click(screen.getByRole("button", { name: "Resume all" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("resume_prompt_answer")[0]!.args).toEqual({
      request: { schemaVersion: 1, choice: "resumeAll", alwaysResume: true },
    });
  });

  it("stays up when the answer was lost, and asks nothing of a build without the question", async () => {
    let lost = true;
    const bridge = new FakeBridge({
      resume_prompt_get: () => pending(1),
      resume_prompt_answer: () => {
        if (lost) throw new Error("lost");
        return quiet;
      },
    });
    render(<ResumePrompt client={new CommandClient(bridge)} />);
    fireEvent.click(await screen.findByRole("button", { name: "Start fresh" }));
    await screen.findByText("Velmora could not complete that operation.");
    expect(screen.getByRole("dialog")).toBeTruthy();
    lost = false;
    fireEvent.click(screen.getByRole("button", { name: "Start fresh" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect((bridge.callsOf("resume_prompt_answer")[1]!.args.request as { alwaysResume: boolean }).alwaysResume).toBe(false);
  });

  it("shows nothing where the core does not serve it", async () => {
    const bridge = new FakeBridge();
    render(<ResumePrompt client={new CommandClient(bridge)} />);
    await waitFor(() => expect(bridge.callsOf("resume_prompt_get")).toHaveLength(1));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
