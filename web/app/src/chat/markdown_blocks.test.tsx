import { render, waitFor } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import ReactMarkdown, { type Components } from "react-markdown";
import { afterEach, describe, expect, it, vi } from "vitest";

import { Markdown, markdownComponents } from "./Markdown";
import { type MarkdownBlocks, firstShownBlock, markdownBlocks, plainTail } from "./markdown_blocks";
import { renderMarkdown } from "./markdown_render";

const kComponents = markdownComponents(() => {});
const whole = (text: string) => renderToStaticMarkup(<>{renderMarkdown(text, kComponents)}</>);
// The view of the whole text rendered at once, as the page serialises it.
const shown = (text: string) => {
  const page = document.createElement("div");
  page.innerHTML = renderToStaticMarkup(<div className="vz-chat-markdown">{renderMarkdown(text, kComponents)}</div>);
  return page.innerHTML;
};
const apart = (blocks: string[]) => blocks.map(whole).join("\n");

// The page's resize observations, which happy-dom does not give: each
// element observed is given once the test lays the page out.
function resizeObservations(): { layOut(): void } {
  const observers: { callback: ResizeObserverCallback; observed: Set<Element> }[] = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      private readonly observed = new Set<Element>();
      constructor(callback: ResizeObserverCallback) {
        observers.push({ callback, observed: this.observed });
      }
      observe(target: Element) {
        this.observed.add(target);
      }
      unobserve(target: Element) {
        this.observed.delete(target);
      }
      disconnect() {
        this.observed.clear();
      }
    },
  );
  return {
    layOut() {
      for (const { callback, observed } of observers) {
        const entries = [...observed].map((target) => ({ target }) as ResizeObserverEntry);
        if (entries.length > 0) callback(entries, {} as ResizeObserver);
      }
    },
  };
}
// How the page rendered Markdown before, with the unified pipeline, which
// kept the carriage returns of a code block's line endings.
const unified = (text: string) =>
  renderToStaticMarkup(
    <ReactMarkdown skipHtml components={kComponents as unknown as Components}>
      {text.replace(/\r\n?/g, "\n")}
    </ReactMarkdown>,
  );

// Texts whose blocks reach across blank lines in every way Markdown allows.
const kSamples: [string, string][] = [
  ["paragraphs", "One **bold** line.\n\nTwo\nlines.\n\n\nThree [docs](https://example.com)."],
  ["a tight list, then text", "- a\n- b\n\nafter"],
  ["a loose list", "- a\n\n- b\n\n* c\n\nafter"],
  ["a list item going on after a blank line", "- a\n\n  more of a\n\n      code in a\n\nafter"],
  ["ordered lists", "1. one\n\n2. two\n\n3) three\n\n10. ten"],
  ["numbers that start no list", "1.5 is a number\n\n2024 was a year\n\n12. item"],
  ["a fence with blank lines", "```js\nconst a = 1;\n\nconst b = 2;\n```\n\nafter"],
  ["a tilde fence holding backticks", "~~~\n```\n\nstill code\n~~~\n\nout"],
  ["a backtick line that opens no fence", "``` a`b\n\npara\n\n```\ncode\n\nmore code\n```\n\nend"],
  ["a short closing fence", "````\ncode\n```\n\nstill code\n````\n\nout"],
  ["an unclosed fence", "text\n\n```\ncode\n\nmore"],
  ["indented code", "    code\n\n    more code\n\ntext\n\n\tcode after a tab\n\nx"],
  ["block quotes", "> quote\n\n> another\nlazy\n\ntext"],
  ["headings and rules", "# Title\n\ntext\n\n---\n\n## Sub\nline\n===\n\n===\n\n***"],
  ["emphasis across a blank line", "*a\n\nb* and _c\n\nd_"],
  ["a reference definition", "[a][r] and [b]\n\nmore\n\n[r]: https://example.com\n[b]: /b"],
  ["an HTML comment", "text\n\n<!--\n\n*hidden*\n\n-->\n\nafter"],
  ["an HTML block", "<div>\n\n*x*\n\n</div>\n\ny"],
  ["carriage returns", "a\r\n\r\nb\r\n\r\n```\r\nc\r\n\r\nd\r\n```\r\n"],
  ["a trailing blank", "a\n\nb\n\n"],
  ["a table", "| a | b |\n|---|:-:|\n| 1 | [x](https://example.com) |\n\n| c |\n|---|\n\nafter"],
  ["a fence right after a paragraph and a list", "Here:\n```js\nlet a;\n\nlet b;\n```\n- item\n```\ncode\n```\n\n> quote\n~~~~\n~~~\n~~~~\nafter"],
  ["a fence that ends a list item's fence", "- ```\n  in the item\n```\nout of it\n```\n\nafter"],
  ["fences with blank and odd lines", "```\n\n```\n\n```\n\n\n```\n\n``` js x\n  a\tb\n ```\n\n```&amp; \\*x\ny\n```  \n\n\n"],
  ["a fence closed with a list after it", "```\na\n```\n- b\n\n```\nc\n```\n    indented after\n\nend"],
  ["a long open listing", `Code:\n\n\`\`\`py\n${Array.from({ length: 150 }, (_, i) => `line_${i} = ${i}`).join("\n")}\n\n`],
  ["an indented fence", "  ```\n  a\n    b\n  ```\n\nc"],
  ["links", "See [the *docs*\nhere](https://example.com/a_b \"T\") and <https://example.com/x>.\n\n[next](/n) `[not](a link)`"],
];

// Pieces of lines a random text is made of.
const kLines = ["", "", "para", "text *em", "em* more", "- item", "* item", "1. item", "2) item", "  indented", "    code",
  "\ttab", "```", "``` js", "``` a`b", "~~~", "````", "> quote", "# head", "---", "===", "1.5 x", "-", "+ x", "- ```",
  "> ```", " ```", "```  ", "~~~~ x"];

function random(seed: number) {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) & 0x7fffffff;
    return state / 0x80000000;
  };
}

describe("a reply's Markdown", () => {
  const kMore: string[] = [
    "Setext\n===\n\n# ATX #\n\n###### six",
    "a  \nhard break\\\nand another\n\nsoft\nbreak",
    "- a\n  - nested\n    1. deep\n- b\n\n  loose b",
    "5. five\n6. six\n\n0. zero",
    "[ok](https://example.com \"title\") [mail](mailto:a@b.c) [bad](javascript:alert(1)) [rel](./x?y=1:2) [data](data:text/html,x)",
    "![alt *text* `c`](https://example.com/i.png) ![](x.png) <a@b.c> <https://example.com/a?b=c>",
    "&amp; &copy; &#35; \\* \\_ `` code ` span `` and <b>inline</b> html",
    "> - quoted list\n>\n> ```\n> code\n> ```\n\n>",
    "    indented\n\n      more\n\n```js extra words\nx\n```\n\n```\n```",
    "- \n- empty items\n-\n\n1.\n2. x",
    "*a **b** c* __d__ _e_ ***f***",
  ];

  it.each([...kSamples.map(([, text]) => text), ...kMore])("%j renders as the unified pipeline rendered it", (text) => {
    expect(whole(text)).toBe(unified(text));
  });

});

describe("a reply's Markdown cut into blocks", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each(kSamples)("renders %s as the whole text does", (_, text) => {
    expect(apart(markdownBlocks(text).blocks)).toBe(whole(text));
  });

  it.each(kSamples)("renders %s as the whole text does while it arrives piece by piece", (_, text) => {
    let previous: MarkdownBlocks | undefined;
    for (let end = 1; end <= text.length; end++) {
      previous = markdownBlocks(text.slice(0, end), previous);
      expect(previous.blocks.join("")).toBe(text.slice(0, end));
      expect(apart(previous.blocks)).toBe(whole(text.slice(0, end)));
    }
  });

  // The view as the user sees it: blocks, and fenced code in pieces.
  it.each(kSamples)("shows %s as the whole text does, also while it arrives piece by piece", (_, text) => {
    const { container, rerender } = render(<Markdown text={text} onOpenLink={() => {}} />);
    expect(container.innerHTML).toBe(shown(text));
    for (let end = 1; end <= text.length; end += text.length > 400 ? 7 : 1) {
      rerender(<Markdown text={text.slice(0, end)} onOpenLink={() => {}} />);
      expect(container.innerHTML, JSON.stringify(text.slice(0, end))).toBe(shown(text.slice(0, end)));
    }
    rerender(<Markdown text={text} onOpenLink={() => {}} />);
    expect(container.innerHTML).toBe(shown(text));
  });

  it("shows a long reply in groups of blocks that hold the same page as the whole text, all but the last laid out apart", async () => {
    const cuttable = kSamples.map(([, sample]) => sample).filter((sample) => !sample.includes("]:") && !sample.includes("<"));
    let text = "";
    const page = resizeObservations();
    const { container, rerender } = render(<Markdown text={text} onOpenLink={() => {}} />);
    // Taken apart again: the groups' elements are the only difference.
    const unwrapped = () => {
      const view = container.firstElementChild!.cloneNode(true) as Element;
      const groups = [...view.children];
      groups.forEach((group, index) => {
        expect(group.tagName).toBe("DIV");
        const done = index < groups.length - 1;
        expect([...group.attributes].map((a) => `${a.name}=${a.value}`)).toEqual(done ? ["class=vz-chat-markdown-done"] : []);
        group.replaceWith(...group.childNodes);
      });
      return view.outerHTML;
    };
    for (let round = 0; round < 12; round++) {
      text += `${cuttable.join("\n\n")}\n\n`;
      rerender(<Markdown text={text} onOpenLink={() => {}} />);
    }
    expect(markdownBlocks(text).blocks.length).toBeGreaterThan(3 * 64);
    // Many blocks added at once may show over a few frames.
    await waitFor(() => {
      page.layOut();
      expect(unwrapped()).toBe(shown(text));
    });
    expect(container.firstElementChild!.children.length).toBe(Math.ceil(markdownBlocks(text).blocks.length / 64));
  });

  // Margins that meet at the end of a group laid out apart count once, as
  // they do in one column: the larger of the two. They are read once the
  // frame has laid the page out: the page's resize observations, which the
  // test gives when it lays the page out.
  it.each([
    ["a paragraph after a paragraph", "p", "p", "-16px"],
    ["a heading after a paragraph", "p", "h2", "-16px"],
    ["a paragraph after a list", "ul", "p", "-12px"],
  ])("gives back the shared margin where %s meets a group's end", async (_, last, first, margin) => {
    const style = document.createElement("style");
    style.textContent = "p { margin: 16px 0; } h2 { margin: 24px 0; } ul { margin: 12px 0; }";
    document.head.append(style);
    const page = resizeObservations();
    try {
      // A list joins the block before it.
      const block = (kind: string, n: number) => (kind === "h2" ? `## Title ${n}` : kind === "ul" ? `Line ${n}.\n\n- item` : `Line ${n}.`);
      const blocks = Array.from({ length: 64 }, (_, n) => block(n === 63 ? last : "p", n));
      const text = [...blocks, block(first, 64), "Tail."].join("\n\n");
      const { container } = render(<Markdown text={text} onOpenLink={() => {}} />);
      const [done, tail] = [...container.firstElementChild!.children] as HTMLElement[];
      await waitFor(() => expect(tail?.firstElementChild?.tagName).toBe(first.toUpperCase()));
      expect(done!.lastElementChild!.tagName).toBe(last.toUpperCase());
      // Laid out with the rest until the frame has laid the page out.
      expect(done!.className).toBe("");
      expect(done!.style.marginBottom).toBe("");
      page.layOut();
      expect(done!.className).toBe("vz-chat-markdown-done");
      expect(done!.style.marginBottom).toBe(margin);
      expect(tail!.className).toBe("");
    } finally {
      style.remove();
    }
  });

  it("reads a group's shared margin again only when the block after it becomes another kind of block", async () => {
    const style = document.createElement("style");
    style.textContent = "p { margin: 16px 0; } h2 { margin: 8px 0; }";
    document.head.append(style);
    const page = resizeObservations();
    try {
      const blocks = Array.from({ length: 64 }, (_, n) => `Line ${n}.`);
      const shownWith = (after: string) => <Markdown text={[...blocks, after, "Tail."].join("\n\n")} onOpenLink={() => {}} />;
      const { container, rerender } = render(shownWith("Line 64."));
      const done = () => container.firstElementChild!.children[0] as HTMLElement;
      await waitFor(() => expect(container.firstElementChild!.children.length).toBe(2));
      page.layOut();
      expect([done().className, done().style.marginBottom]).toEqual(["vz-chat-markdown-done", "-16px"]);
      // The paragraph after it grows: the group stays as it was.
      rerender(shownWith("Line 64, and more of it."));
      expect(done().className).toBe("vz-chat-markdown-done");
      // A heading in its place: laid out with the rest again until the
      // frame has laid the page out, then with the heading's margin.
      rerender(shownWith("## Title"));
      expect([done().className, done().style.marginBottom]).toEqual(["", ""]);
      page.layOut();
      expect([done().className, done().style.marginBottom]).toEqual(["vz-chat-markdown-done", "-8px"]);
    } finally {
      style.remove();
    }
  });

  it("renders random texts as the whole text does, also piece by piece", () => {
    const next = random(7);
    for (let round = 0; round < 300; round++) {
      const lines = Array.from({ length: 2 + Math.floor(next() * 12) }, () => kLines[Math.floor(next() * kLines.length)]);
      const text = lines.join("\n");
      expect(apart(markdownBlocks(text).blocks), JSON.stringify(text)).toBe(whole(text));
      const { container, rerender, unmount } = render(<Markdown text="" onOpenLink={() => {}} />);
      let previous: MarkdownBlocks | undefined;
      for (let end = 0; end < text.length; end += 1 + Math.floor(next() * 6)) {
        previous = markdownBlocks(text.slice(0, end + 1), previous);
        expect(apart(previous.blocks), JSON.stringify(text.slice(0, end + 1))).toBe(whole(text.slice(0, end + 1)));
        rerender(<Markdown text={text.slice(0, end + 1)} onOpenLink={() => {}} />);
        expect(container.innerHTML, JSON.stringify(text.slice(0, end + 1))).toBe(shown(text.slice(0, end + 1)));
      }
      unmount();
    }
  });

  it("cuts a long reply into its paragraphs, and keeps the earlier ones as they were", () => {
    const paragraphs = Array.from({ length: 50 }, (_, i) => `Paragraph ${i} with *some* text.`);
    const first = markdownBlocks(`${paragraphs.join("\n\n")}\n`);
    expect(first.blocks).toHaveLength(50);
    const grown = markdownBlocks(`${first.text}More.\n\nAnd a new one.\n`, first);
    expect(grown.blocks).toHaveLength(51);
    grown.blocks.slice(0, 49).forEach((block, i) => expect(block).toBe(first.blocks[i]));
  });

  it.each(["[a]: /x\n\none\n\ntwo", "one\n\n<!--\n\ntwo\n\n-->"])("keeps %j whole", (text) => {
    expect(markdownBlocks(text).blocks).toEqual([text]);
  });

  it("shows the same page as the whole text rendered at once", () => {
    const cuttable = kSamples.map(([, sample]) => sample).filter((sample) => !sample.includes("]:") && !sample.includes("<"));
    const text = cuttable.join("\n\n");
    expect(markdownBlocks(text).blocks.length).toBeGreaterThan(15);
    const { container } = render(<Markdown text={text} onOpenLink={() => {}} />);
    expect(container.innerHTML).toBe(`<div class="vz-chat-markdown">${whole(text)}</div>`);
  });
});

describe("the end of a long reply", () => {
  it.each([
    ["every block when they fit", ["a\n\n", "b\n\n", "c"], 10, 0],
    ["the blocks of the end that fit, whole", ["aaaa\n\n", "bb\n\n", "c"], 5, 1],
    ["none when the last alone is too long", ["a\n\n", "bbbbbb"], 5, 2],
    ["exactly the limit", ["aa", "bbb"], 5, 0],
  ])("starts at %s", (_, blocks, limit, first) => {
    expect(firstShownBlock(blocks, limit)).toBe(first);
  });

  it.each([
    ["a text that fits, whole", "one\ntwo", 20, "one\ntwo"],
    ["from the first line that starts in the end", "first line\nsecond\nthird", 11, "third"],
    ["from a line that starts exactly at the cut", "abcd\nefgh", 4, "efgh"],
    ["the last characters of one long line", "abcdefghij", 4, "ghij"],
    ["never half a character", `ab${"\u{1F600}"}cd`, 3, "cd"],
  ])("in plain text is %s", (_, text, limit, tail) => {
    expect(plainTail(text, limit)).toBe(tail);
  });
});
