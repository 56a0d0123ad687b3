import { fireEvent, render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { ItemRow, kShownReplyChars } from "./ChatItemRow";
import type { ChatItem } from "./chat_types";
import { Markdown } from "./Markdown";
import { renderMarkdown } from "./markdown_render";

// Counts the block renderings (the Markdown parses) as they happen.
vi.mock("./markdown_render", async (original) => {
  const actual = await original<typeof import("./markdown_render")>();
  return { ...actual, renderMarkdown: vi.fn(actual.renderMarkdown) };
});

describe("a reply's Markdown", () => {
  it("renders Markdown but never the raw HTML in it", () => {
    const text = "**bold** and `code`\n\n<img src=x onerror=alert(1)><b>raw</b>\n\n<script>alert(1)</script>\n\n![pic](https://example.com/p.png)";
    const { container } = render(<Markdown text={text} onOpenLink={() => {}} />);
    expect(container.querySelector("strong")?.textContent).toBe("bold");
    expect(container.querySelector("code")?.textContent).toBe("code");
    // No element the text spelled as HTML, and no remote image either.
    expect(container.querySelector("b, script, img")).toBeNull();
    expect(container.textContent).toContain("[pic]");
  });

  it.each([
    ["https://example.com/a", "https://example.com/a"],
    ["mailto:a@example.com", "mailto:a@example.com"],
    ["./notes.md?at=1:2", "./notes.md?at=1:2"],
    ["javascript:alert(1)", null],
    ["data:text/html,x", null],
    ["vbscript:x", null],
  ])("opens the link %s in the user's browser only when it is safe", (href, opened) => {
    const open = vi.fn();
    const { container } = render(<Markdown text={`[link](${href})`} onOpenLink={open} />);
    container.querySelector("a")!.click();
    expect(open.mock.calls).toEqual(opened === null ? [] : [[opened]]);
  });

  it("marks inline code that is one path as a file link, and nothing else", () => {
    const text = "Edit `src/app.cpp`, then run `npm install` or `make -C src/app.cpp`.\n\n```\nsrc/app.cpp\n```";
    const { container } = render(<Markdown text={text} onOpenLink={() => {}} />);
    expect([...container.querySelectorAll("[data-file-link]")].map((e) => e.getAttribute("data-file-link"))).toEqual(["src/app.cpp"]);
  });

  it("parses only the newest blocks of a reply that grows piece by piece", () => {
    const parses = vi.mocked(renderMarkdown);
    const onOpenLink = () => {};
    let text = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} with *some* text.\n\n`).join("");
    parses.mockClear();
    const { container, rerender } = render(<Markdown text={text} onOpenLink={onOpenLink} />);
    expect(parses).toHaveBeenCalledTimes(300);
    const first = container.querySelector("p");
    // A line begun joins the last block until it is whole; then it starts a
    // block of its own and the last block is as it was (kept, not parsed).
    text += "The newest one, growing";
    rerender(<Markdown text={text} onOpenLink={onOpenLink} />);
    expect(parses).toHaveBeenCalledTimes(301);
    text += " and growing.\n\n- and a list\n";
    rerender(<Markdown text={text} onOpenLink={onOpenLink} />);
    expect(parses).toHaveBeenCalledTimes(302);
    expect(container.querySelectorAll("p")).toHaveLength(301);
    expect(container.querySelector("p")).toBe(first);
    expect(container.querySelector("li")?.textContent).toBe("and a list");
  });

  it("shows a long listing growing line by line without parsing it again, its earlier lines kept", () => {
    const parses = vi.mocked(renderMarkdown);
    const onOpenLink = () => {};
    let text = "The code:\n```ts\n";
    parses.mockClear();
    const { container, rerender } = render(<Markdown text={text} onOpenLink={onOpenLink} />);
    const first = () => container.querySelector("code")?.firstChild;
    let kept: ChildNode | null | undefined;
    for (let line = 0; line < 300; line++) {
      // A line arrives in two pieces.
      text += `const value${line} = `;
      rerender(<Markdown text={text} onOpenLink={onOpenLink} />);
      text += `${line};\n`;
      rerender(<Markdown text={text} onOpenLink={onOpenLink} />);
      if (line === 100) kept = first();
    }
    // The paragraph and the empty fence, once each.
    expect(parses).toHaveBeenCalledTimes(2);
    expect(container.querySelector("code")?.className).toBe("language-ts");
    expect(container.querySelector("code")?.textContent).toBe(text.slice(text.indexOf("ts\n") + 3));
    expect(first()).toBe(kept);
    text += "```\n\nDone.\n";
    rerender(<Markdown text={text} onOpenLink={onOpenLink} />);
    expect(container.querySelectorAll("pre, p")).toHaveLength(3);
    expect(first()).toBe(kept);
  });

  it("shows a burst of new blocks a slice at a time, a few milliseconds of parsing each, and then all of them", async () => {
    const paragraphs = (count: number) => Array.from({ length: count }, (_, i) => `Paragraph ${i}.\n\n`).join("");
    const { container, rerender } = render(<Markdown text={paragraphs(10)} onOpenLink={() => {}} />);
    expect(container.querySelectorAll("p")).toHaveLength(10);
    // Each look at the clock finds a millisecond gone.
    let now = 0;
    const clock = vi.spyOn(performance, "now").mockImplementation(() => now++);
    try {
      rerender(<Markdown text={paragraphs(200)} onOpenLink={() => {}} />);
      const first = container.querySelectorAll("p").length;
      expect(first).toBeGreaterThan(10);
      expect(first).toBeLessThan(25);
      await waitFor(() => expect(container.querySelectorAll("p")).toHaveLength(200));
      expect(container.querySelectorAll("p")[199]!.textContent).toBe("Paragraph 199.");
    } finally {
      clock.mockRestore();
    }
  });
});

describe("a long reply shown from its end", () => {
  const paragraphs = (from: number, to: number, more = "") =>
    Array.from({ length: to - from }, (_, i) => `Paragraph ${from + i} with *some* text.${more}\n\n`).join("");
  const shownText = (container: HTMLElement) =>
    [...container.querySelectorAll(".vz-chat-markdown > :not(.vz-chat-cut)")].map((e) => e.textContent).join("");

  it("shows the blocks of its end that fit, as that end alone renders, under a line that offers the whole", () => {
    const text = paragraphs(0, 400);
    const limit = 3000;
    const { container } = render(<Markdown text={text} onOpenLink={() => {}} limit={limit} onShowAll={() => {}} />);
    expect(container.querySelector(".vz-chat-cut")?.textContent).toBe("Only the end of this long reply is shown. Show all");
    const end = text.slice(text.indexOf("Paragraph", text.length - limit));
    const alone = render(<Markdown text={end} onOpenLink={() => {}} />).container;
    container.querySelector(".vz-chat-cut")!.remove();
    // The same blocks and text; only the groups that hold them may stand apart.
    const blocksOf = (page: HTMLElement) => [...page.querySelectorAll("p, li, pre")].map((e) => e.outerHTML);
    expect(blocksOf(container)).toEqual(blocksOf(alone));
    expect(container.textContent).toBe(alone.textContent);
    expect(shownText(alone)).toContain("Paragraph 399 with some text.");
    expect(shownText(alone)).not.toContain("Paragraph 0 ");
  });

  it("parses only what it shows as it grows, and follows the end", async () => {
    const parses = vi.mocked(renderMarkdown);
    const onOpenLink = () => {};
    let text = paragraphs(0, 2000);
    parses.mockClear();
    const { container, rerender } = render(<Markdown text={text} onOpenLink={onOpenLink} limit={3000} />);
    const shownAtFirst = container.querySelectorAll("p:not(.vz-chat-cut)").length;
    expect(parses.mock.calls.length).toBe(shownAtFirst);
    expect(shownAtFirst).toBeLessThan(110);
    for (let at = 2000; at < 2100; at += 10) {
      text += paragraphs(at, at + 10);
      rerender(<Markdown text={text} onOpenLink={onOpenLink} limit={3000} />);
    }
    // On a busy machine a render's slice budget runs out before the new
    // blocks do; the rest follow in later tasks.
    await waitFor(() => expect(shownText(container)).toContain("Paragraph 2099 with some text."));
    expect(parses.mock.calls.length).toBeLessThan(shownAtFirst + 120);
    expect(container.querySelector("p:not(.vz-chat-cut)")?.textContent).not.toBe("Paragraph 0 with some text.");
  });

  it("shows the end of a text it cannot cut between blocks as plain text", () => {
    const parses = vi.mocked(renderMarkdown);
    // A link reference definition applies to the whole text: it is never cut.
    const text = `[ref]: https://example.com\n\n${paragraphs(0, 300)}The last line.`;
    parses.mockClear();
    const { container } = render(<Markdown text={text} onOpenLink={() => {}} limit={500} />);
    expect(parses).not.toHaveBeenCalled();
    const tail = container.querySelector("pre.vz-chat-tail")!.textContent!;
    expect(tail.length).toBeLessThanOrEqual(500);
    expect(tail.endsWith("The last line.")).toBe(true);
    expect(tail.trimStart().startsWith("Paragraph")).toBe(true);
  });

  it("shows the whole reply once asked, and keeps it whole when its row comes back", () => {
    const item: ChatItem = {
      id: "item-long",
      kind: "assistant",
      // Past the row's limit in long paragraphs: as many short ones cost a
      // busy machine a minute to lay out once the whole is shown.
      text: paragraphs(0, 2000, " More of it.".repeat(24)),
      streaming: false,
      status: "completed",
      createdAtUnixMs: 1,
      attachments: [],
    };
    expect(item.text.length).toBeGreaterThan(kShownReplyChars);
    const first = render(<ul><ItemRow item={item} onOpenLink={() => {}} /></ul>);
    expect(first.container.textContent).not.toContain("Paragraph 0 with");
    fireEvent.click(first.getByRole("button", { name: "Show all" }));
    expect(first.container.textContent).toContain("Paragraph 0 with some text.");
    expect(first.container.querySelector(".vz-chat-cut")).toBeNull();
    first.unmount();
    const again = render(<ul><ItemRow item={item} onOpenLink={() => {}} /></ul>);
    expect(again.container.textContent).toContain("Paragraph 0 with some text.");
  });
});
