import { render, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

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
