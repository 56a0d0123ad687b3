import { render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { ChatItems } from "./ChatItems";
import type { ChatItem } from "./chat_types";

const scroll = { element: null, following: () => true, follow: () => {} };

function call(id: string, title: string, status: string, waitingForApproval?: boolean): ChatItem {
  return {
    id, kind: "tool", text: `Operation: ${title}\nStatus: x`, title, status, streaming: false, createdAtUnixMs: 1,
    attachments: [], ...(waitingForApproval === undefined ? {} : { waitingForApproval }),
  };
}

function lines(items: ChatItem[]): string[] {
  render(<ChatItems items={items} onOpenLink={() => {}} scroll={scroll} />);
  const transcript = screen.getByRole("list", { name: "Transcript" });
  return within(transcript).getAllByRole("listitem").map((row) => row.textContent ?? "");
}

describe("operation lines", () => {
  it("name gateway calls and say which one waits for the user's approval", () => {
    expect(
      lines([
        call("item-1", "agents_list", "completed"),
        call("item-2", "Blender · execute_blender_code", "inProgress", true),
        call("item-3", "Linear · create_issue", "inProgress", false),
        // Only a call still running can wait.
        call("item-4", "Slack · post_message", "failed", true),
      ]),
    ).toEqual([
      "agents_listCompleted",
      "Blender · execute_blender_codeWaiting for your approval",
      "Linear · create_issueIn progress",
      "Slack · post_messageFailed",
    ]);
    expect(document.querySelector('[data-status="waitingForApproval"]')?.textContent).toContain("Blender");
  });
});
