// An assistant's Markdown. Raw HTML in the text is dropped, never rendered,
// and links open in the user's own browser rather than in this window.
//
// The text is rendered block by block, so that a long reply growing piece
// by piece parses only its newest blocks: the blocks parse apart as they do
// together (markdown_blocks.ts), each block's rendering is kept while its
// text stays the same, and the blocks are grouped so that a render of a long
// reply looks at a few groups rather than at every block. The line feed put
// between blocks is the one the whole text's rendering has between them.

import { Fragment, type ReactNode, memo, useMemo, useRef } from "react";
import renderMarkdown, { type Components } from "react-markdown";

import { type MarkdownBlocks, markdownBlocks } from "./markdown_blocks";

interface Props {
  text: string;
  onOpenLink(url: string): void;
}

// Blocks per group: a group whose blocks are unchanged is not rendered again.
const kGroupBlocks = 64;

type RenderBlock = (block: string) => ReactNode;

export const Markdown = memo(function Markdown({ text, onOpenLink }: Props) {
  const last = useRef<MarkdownBlocks | undefined>(undefined);
  const split = useMemo(() => markdownBlocks(text, last.current), [text]);
  last.current = split;
  const components = useMemo<Components>(
    () => ({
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
    }),
    [onOpenLink],
  );
  // Each block's rendering by its text, also across renders that were
  // begun and set aside for a newer piece of the reply.
  const rendered = useMemo(() => new Map<string, ReactNode>(), [components]);
  const blocks = split.blocks;
  if (rendered.size > 2 * blocks.length + kGroupBlocks) {
    const kept = new Set(blocks);
    for (const block of rendered.keys()) if (!kept.has(block)) rendered.delete(block);
  }
  const render: RenderBlock = (block) => {
    let node = rendered.get(block);
    if (node === undefined) {
      node = renderMarkdown({ children: block, skipHtml: true, components });
      rendered.set(block, node);
    }
    return node;
  };
  const groups: ReactNode[] = [];
  for (let start = 0; start < blocks.length; start += kGroupBlocks) {
    groups.push(
      <BlockGroup key={start} blocks={blocks} start={start} end={Math.min(start + kGroupBlocks, blocks.length)} render={render} components={components} />,
    );
  }
  return <div className="vz-chat-markdown">{groups}</div>;
});

interface GroupProps {
  blocks: readonly string[];
  start: number;
  end: number;
  render: RenderBlock;
  // Only compared: a change of components renders every block again.
  components: Components;
}

const BlockGroup = memo(
  function BlockGroup({ blocks, start, end, render, components }: GroupProps) {
    const nodes: ReactNode[] = [];
    for (let index = start; index < end; index++) {
      nodes.push(
        <Fragment key={index}>
          {index > 0 ? "\n" : null}
          <MarkdownBlock block={blocks[index]!} render={render} components={components} />
        </Fragment>,
      );
    }
    return <>{nodes}</>;
  },
  (before, after) =>
    before.start === after.start &&
    before.end === after.end &&
    before.components === after.components &&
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
