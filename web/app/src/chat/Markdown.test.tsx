import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { Markdown } from "./Markdown";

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
});
