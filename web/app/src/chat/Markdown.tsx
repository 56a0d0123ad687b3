// An assistant's Markdown. Raw HTML in the text is dropped, never rendered,
// and links open in the user's own browser rather than in this window.
//
// The text is rendered block by block, so that a long reply growing piece
// by piece parses only its newest blocks: the blocks parse apart as they do
// together (markdown_blocks.ts), each block's rendering is kept while its
// text stays the same, and the blocks are grouped so that a render of a long
// reply looks at a few groups rather than at every block. The line feed put
// between blocks is the one the whole text's rendering has between them.
// A reply of more than one group holds each group in an element of its own,
// and every group but the last is laid out and painted apart from the rest
// of the page (chat.css), so that laying out the reply again as it grows
// passes over its last group only. Such a group keeps its blocks' margins
// inside it, so its bottom margin takes back what the two margins that meet
// at its end would have shared: the reply shows as one column of blocks.
// A reply that grows by many blocks at once (a burst of pieces read
// together) shows them a slice at a time, each slice a few milliseconds of
// parsing in a task of its own, so that its rendering holds no long task.
// A block that is a fenced code block shows its code in pieces of lines,
// each kept while its lines stay the same, so that a long listing growing
// piece by piece is neither parsed nor rendered whole for each piece.
// A reply given a limit shows only the end of its text that fits in it,
// from the start of a block (or as plain text, from the start of a line,
// when its last block alone is longer), under a line that says so and
// offers the whole: a reply of megabytes is neither parsed nor laid out
// whole unless the user asks for it.

import {
  Fragment,
  type ReactElement,
  type ReactNode,
  cloneElement,
  isValidElement,
  memo,
  startTransition,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from "react";

import { type MarkdownBlocks, fencedCode, firstShownBlock, markdownBlocks, plainTail } from "./markdown_blocks";
import { type MarkdownComponents, renderMarkdown } from "./markdown_render";

type Components = MarkdownComponents;

interface Props {
  text: string;
  onOpenLink(url: string): void;
  // The most characters of the text's end shown; the whole text without.
  limit?: number;
  onShowAll?: () => void;
}

// Blocks per group: a group whose blocks are unchanged is not rendered again.
const kGroupBlocks = 64;

type RenderBlock = (block: string) => ReactNode;

// Links go to the user's browser; images are shown as their text.
export function markdownComponents(onOpenLink: (url: string) => void): Components {
  return {
    a: ({ href, children }) => (
      <a
        href={href}
        onClick={(event) => {
          event.preventDefault();
          if (href) onOpenLink(href);
        }}
      >
        {children}
      </a>
    ),
    img: ({ alt }) => <span className="vz-chat-image-alt">{alt ? `[${alt}]` : "[image]"}</span>,
  };
}

// A reply that grows after it has shown parses its new blocks for at most
// this long a render; the rest show in the renders after, each in a task of
// its own, so that a burst of the reply holds the page no long task: keys
// and other panes are served between them.
const kSliceBudgetMs = 8;

export const Markdown = memo(function Markdown({ text, onOpenLink, limit, onShowAll }: Props) {
  const last = useRef<MarkdownBlocks | undefined>(undefined);
  const split = useMemo(() => markdownBlocks(text, last.current), [text]);
  last.current = split;
  const components = useMemo(() => markdownComponents(onOpenLink), [onOpenLink]);
  const ends = useMemo(groupEnds, []);
  useEffect(() => () => ends?.disconnect(), [ends]);
  // Each block's rendering by its text, also across renders that were
  // begun and set aside for a newer piece of the reply.
  const rendered = useMemo(() => new Map<string, ReactNode>(), [components]);
  const blocks = split.blocks;
  if (rendered.size > 2 * blocks.length + kGroupBlocks) {
    const kept = new Set(blocks);
    for (const block of rendered.keys()) if (!kept.has(block)) rendered.delete(block);
  }
  const render: RenderBlock = (block) => {
    const fenced = fencedCode(block);
    if (fenced !== null) return <FencedCode opening={fenced.opening} code={fenced.code} components={components} />;
    let node = rendered.get(block);
    if (node === undefined) {
      node = renderMarkdown(block, components);
      rendered.set(block, node);
    }
    return node;
  };
  const cut = limit !== undefined && text.length > limit;
  const first = cut ? firstShownBlock(blocks, limit) : 0;
  const count = useSlicedBlocks(blocks, render, first);
  if (cut && first === blocks.length) {
    return (
      <div className="vz-chat-markdown">
        <CutNote onShowAll={onShowAll} />
        <pre className="vz-chat-tail">{plainTail(text, limit)}</pre>
      </div>
    );
  }
  // Groups stand at whole multiples of kGroupBlocks, the first maybe cut
  // short, so that the shown end moving on renders no group but the first.
  const groups: ReactNode[] = [];
  for (let start = Math.min(first, count); start < count; ) {
    const end = Math.min((Math.floor(start / kGroupBlocks) + 1) * kGroupBlocks, count);
    groups.push(
      <BlockGroup
        key={Math.floor(start / kGroupBlocks)}
        blocks={blocks}
        lead={start > first}
        start={start}
        end={end}
        next={end < count ? blocks[end]! : null}
        render={render}
        components={components}
        held={count - first > kGroupBlocks}
        ends={ends}
      />,
    );
    start = end;
  }
  return (
    <div className="vz-chat-markdown">
      {cut ? <CutNote onShowAll={onShowAll} /> : null}
      {groups}
    </div>
  );
});

function CutNote({ onShowAll }: { onShowAll?: () => void }) {
  return (
    <p className="vz-chat-cut">
      Only the end of this long reply is shown.{" "}
      <button type="button" onClick={onShowAll}>
        Show all
      </button>
    </p>
  );
}

// How many of `blocks` this render shows: all of them the first time; after
// that those shown before (the last of them maybe grown), and of the new
// ones what `render` prepares within a slice's budget, at least one; the
// rest in the renders that follow, one task after another. Blocks before
// `from` are not shown, so none of them is prepared.
function useSlicedBlocks(blocks: readonly string[], render: RenderBlock, from: number): number {
  const shown = useRef(0);
  const [, setSlice] = useState(0);
  let count = blocks.length;
  const before = shown.current;
  if (before > 0 && blocks.length > before && from < blocks.length) {
    const start = performance.now();
    count = Math.max(before - 1, from);
    do render(blocks[count++]!);
    while (count < blocks.length && (count <= before || performance.now() - start < kSliceBudgetMs));
  }
  useLayoutEffect(() => {
    shown.current = count;
  });
  const left = count < blocks.length;
  useEffect(() => {
    if (!left) return;
    const next = setTimeout(() => startTransition(() => setSlice((n) => n + 1)), 0);
    return () => clearTimeout(next);
  });
  return count;
}

interface GroupProps {
  blocks: readonly string[];
  // Whether a line feed stands before the group's first block (it does
  // before each of its others).
  lead: boolean;
  start: number;
  end: number;
  render: RenderBlock;
  // Only compared: a change of components renders every block again.
  components: Components;
  // Whether the group's blocks are held in an element of their own.
  held: boolean;
  // The first block of the group after this one; null for the last group.
  next: string | null;
  // Reads the margins at a finished group's end once the page is laid out.
  ends: ResizeObserver | null;
}

// The margin that an element puts at its top or bottom edge: its own, or a
// larger one of its first or last child that runs through that edge.
function edgeMargin(element: Element, edge: "top" | "bottom"): number {
  const side = edge === "top" ? "Top" : "Bottom";
  let margin = 0;
  for (let at: Element | null = element; at !== null; at = edge === "top" ? at.firstElementChild : at.lastElementChild) {
    const style = getComputedStyle(at);
    margin = Math.max(margin, parseFloat(style[`margin${side}`]) || 0);
    const through = style.display === "block" || style.display === "list-item";
    if (!through || style.overflow !== "visible" || parseFloat(style[`padding${side}`]) || parseFloat(style[`border${side}Width`])) break;
  }
  return margin;
}

// Two margins that meet count once; a group laid out apart keeps its own
// inside it, so it takes the smaller of the two back.
function sharedMargin(group: Element): number {
  const last = group.lastElementChild;
  const after = group.nextElementSibling?.firstElementChild;
  return last && after ? Math.min(edgeMargin(last, "bottom"), edgeMargin(after, "top")) : 0;
}

const kDone = "vz-chat-markdown-done";

// The elements whose margins meet at a group's end, down the edges that
// edgeMargin walks, as they were when its margin was read.
const endsRead = new WeakMap<Element, string>();

function endKinds(group: Element): string {
  const kinds: string[] = [];
  const walk = (from: Element | null | undefined, edge: "first" | "last") => {
    for (let at = from, depth = 0; at && depth < 4; at = edge === "first" ? at.firstElementChild : at.lastElementChild, depth++) {
      kinds.push(`${at.tagName}.${at.className}`);
    }
    kinds.push("|");
  };
  walk(group.lastElementChild, "last");
  walk(group.nextElementSibling?.firstElementChild, "first");
  return kinds.join(" ");
}

// Laid out apart, with the margin it takes back; both at once, so that the
// reply's height stays as it was.
function finish(group: HTMLElement, shared: number) {
  group.classList.add(kDone);
  const margin = shared > 0 ? `${-shared}px` : "";
  if (group.style.marginBottom !== margin) group.style.marginBottom = margin;
  endsRead.set(group, endKinds(group));
}

function unfinish(group: HTMLElement) {
  if (group.classList.contains(kDone)) group.classList.remove(kDone);
  if (group.style.marginBottom !== "") group.style.marginBottom = "";
  endsRead.delete(group);
}

// Margins are computed values that need the page laid out: read in a render,
// they lay out at once what the render changed, and the frame then lays it
// out again. A finished group is laid out with the rest until the frame has
// laid the page out; its margins are read then, in a resize observation
// (which an element observed anew is given once), all of them before any
// group is laid out apart.
function groupEnds(): ResizeObserver | null {
  if (typeof ResizeObserver === "undefined") return null;
  const observer = new ResizeObserver((entries) => {
    const shared = entries.map(({ target }) => [target as HTMLElement, sharedMargin(target)] as const);
    for (const [group, margin] of shared) {
      observer.unobserve(group);
      finish(group, margin);
    }
  });
  return observer;
}

const BlockGroup = memo(
  function BlockGroup({ blocks, lead, start, end, render, components, held, next, ends }: GroupProps) {
    const group = useRef<HTMLDivElement>(null);
    const done = held && next !== null;
    // A group is finished once a group follows it, and again when the
    // elements that meet at its end change.
    useLayoutEffect(() => {
      const element = group.current;
      if (element === null) return;
      if (!done) return unfinish(element);
      if (endsRead.get(element) === endKinds(element)) return;
      if (ends === null) return finish(element, sharedMargin(element));
      unfinish(element);
      ends.observe(element);
      return () => ends.unobserve(element);
    });
    const nodes: ReactNode[] = [];
    for (let index = start; index < end; index++) {
      nodes.push(
        <Fragment key={index}>
          {index > start || lead ? "\n" : null}
          <MarkdownBlock block={blocks[index]!} render={render} components={components} />
        </Fragment>,
      );
    }
    if (!held) return <>{nodes}</>;
    return (
      <div ref={group}>
        {nodes}
      </div>
    );
  },
  (before, after) =>
    before.lead === after.lead &&
    before.start === after.start &&
    before.end === after.end &&
    before.held === after.held &&
    before.next === after.next &&
    before.components === after.components &&
    before.ends === after.ends &&
    after.blocks.slice(after.start, after.end).every((block, i) => block === before.blocks[before.start + i]),
);

// A block of its own, so that rendering a long piece of a reply can give way
// between blocks.
const MarkdownBlock = memo(
  function MarkdownBlock({ block, render }: { block: string; render: RenderBlock; components: Components }) {
    return render(block);
  },
  (before, after) => before.block === after.block && before.components === after.components,
);

// Lines of code per piece of a fenced code block.
const kCodeChunkLines = 64;

function codeChunks(code: string): string[] {
  const chunks: string[] = [];
  let start = 0;
  let at = 0;
  let lines = 0;
  for (;;) {
    const end = code.indexOf("\n", at);
    if (end === -1) break;
    at = end + 1;
    if (++lines === kCodeChunkLines) {
      chunks.push(code.slice(start, at));
      start = at;
      lines = 0;
    }
  }
  if (start < code.length) chunks.push(code.slice(start));
  return chunks;
}

// The element the fence renders to, its code element holding `children`.
function withCode(node: ReactNode, children: ReactNode): ReactNode {
  if (Array.isArray(node)) return node.map((child: ReactNode) => withCode(child, children));
  if (!isValidElement(node)) return node;
  const element = node as ReactElement<{ children?: ReactNode }>;
  if (element.type === "code") return cloneElement(element, undefined, children);
  return cloneElement(element, undefined, withCode(element.props.children, children));
}

const FencedCode = memo(function FencedCode({
  opening,
  code,
  components,
}: {
  opening: string;
  code: string;
  components: Components;
}) {
  // The fence with no code in it renders the elements and their attributes
  // (the language from the info string); the code goes in as text.
  const empty = useMemo(() => {
    const fence = /^(`+|~+)/.exec(opening)![1]!;
    return renderMarkdown(`${opening}\n${fence}`, components);
  }, [opening, components]);
  const chunks = codeChunks(code).map((chunk, index) => <CodeChunk key={index} text={chunk} />);
  return withCode(empty, chunks);
});

const CodeChunk = memo(function CodeChunk({ text }: { text: string }) {
  return text;
});
