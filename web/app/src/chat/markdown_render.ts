// A Markdown text as React elements: CommonMark parsed by commonmark.js,
// the reference parser, which reads a long reply some fifty times faster than
// the unified pipeline (micromark, mdast, hast) did. The elements, and the
// line feeds between them, are the ones that pipeline gave: blocks of a
// container on lines of their own, a tight list item's paragraphs unwrapped,
// a code block's text ending in a line feed. Line endings come as line
// feeds, carriage returns taken out as CommonMark has it. Raw HTML is dropped, never
// rendered; a link or image address with a scheme other than http(s), irc(s),
// mailto or xmpp is emptied.

import { type Node, Parser } from "commonmark";
import { type ComponentType, type ReactNode, createElement } from "react";

import { findFileLinks } from "../shell/file_links";

export interface MarkdownComponents {
  a: ComponentType<{ href: string; children?: ReactNode }>;
  img: ComponentType<{ alt: string }>;
}

const parser = new Parser();

export function renderMarkdown(text: string, components: MarkdownComponents): ReactNode {
  return blocks(parser.parse(text), components, false);
}

const kSafeScheme = /^(https?|ircs?|mailto|xmpp)$/i;

// The address as written when it is relative or has a safe scheme, else "".
export function safeUrl(value: string): string {
  const colon = value.indexOf(":");
  if (colon === -1) return value;
  // A colon after "/", "?" or "#" ends no scheme.
  for (const mark of ["/", "?", "#"]) {
    const at = value.indexOf(mark);
    if (at !== -1 && colon > at) return value;
  }
  return kSafeScheme.test(value.slice(0, colon)) ? value : "";
}

type Children = ReactNode[];

function childNodes(node: Node): Node[] {
  const out: Node[] = [];
  for (let child = node.firstChild; child !== null; child = child.next) out.push(child);
  return out;
}

// The children of a container, each on a line of its own; in a loose
// container (a quote, a list) also a line feed before the first and after
// the last. Dropped HTML keeps its line feeds, as it did.
function blocks(node: Node, components: MarkdownComponents, loose: boolean): Children {
  const out: Children = loose ? ["\n"] : [];
  const children = childNodes(node);
  children.forEach((child, index) => {
    if (index > 0) out.push("\n");
    out.push(block(child, components));
  });
  if (loose && children.length > 0) out.push("\n");
  return out;
}

function block(node: Node, components: MarkdownComponents): ReactNode {
  switch (node.type) {
    case "paragraph":
      return createElement("p", null, ...inlines(node, components));
    case "heading":
      return createElement(`h${node.level}`, null, ...inlines(node, components));
    case "thematic_break":
      return createElement("hr");
    case "block_quote":
      return createElement("blockquote", null, ...blocks(node, components, true));
    case "list": {
      const ordered = node.listType === "ordered";
      const start = ordered && node.listStart !== 1 ? { start: node.listStart } : null;
      const items = childNodes(node).map((item) => listItem(item, node.listTight, components));
      const wrapped: Children = ["\n"];
      items.forEach((item, index) => wrapped.push(...(index > 0 ? ["\n", item] : [item])));
      if (items.length > 0) wrapped.push("\n");
      return createElement(ordered ? "ol" : "ul", start, ...wrapped);
    }
    case "code_block": {
      const language = (node.info ?? "").split(/\s+/)[0];
      // The code's lines, each ending in a line feed; a block of one blank
      // line holds nothing.
      const literal = node.literal ?? "";
      const text = literal === "\n" ? "" : literal;
      const code = createElement("code", language ? { className: `language-${language}` } : null, text);
      return createElement("pre", null, code);
    }
    default:
      // Raw HTML, and nothing else a CommonMark parser gives.
      return null;
  }
}

// A list item: in a tight list its paragraphs give their text alone.
function listItem(item: Node, tight: boolean, components: MarkdownComponents): ReactNode {
  const children = childNodes(item);
  const out: Children = [];
  children.forEach((child, index) => {
    const paragraph = child.type === "paragraph";
    if (!tight || index !== 0 || !paragraph) out.push("\n");
    if (paragraph && tight) out.push(...inlines(child, components));
    else out.push(block(child, components));
  });
  const last = children.at(-1);
  if (last !== undefined && (!tight || last.type !== "paragraph")) out.push("\n");
  return createElement("li", null, ...out);
}

function inlines(node: Node, components: MarkdownComponents): Children {
  return childNodes(node).map((child) => inline(child, components));
}

// Inline code that is one path (with a line in it after it, or not) shows
// as a link to the file; the chat follows a click on it.
function inlineCode(text: string): ReactNode {
  const links = findFileLinks(text);
  if (links.length !== 1 || links[0]!.shown !== text) return createElement("code", null, text);
  return createElement("code", { className: "vz-file-link", "data-file-link": text, role: "link", tabIndex: 0 }, text);
}

function inline(node: Node, components: MarkdownComponents): ReactNode {
  switch (node.type) {
    case "text":
      return node.literal ?? "";
    case "softbreak":
      return "\n";
    case "linebreak":
      return [createElement("br", { key: "br" }), "\n"];
    case "code":
      return inlineCode(node.literal ?? "");
    case "emph":
      return createElement("em", null, ...inlines(node, components));
    case "strong":
      return createElement("strong", null, ...inlines(node, components));
    case "link":
      return createElement(components.a, { href: safeUrl(node.destination ?? "") }, ...inlines(node, components));
    case "image":
      return createElement(components.img, { alt: plainText(node) });
    default:
      // Raw HTML.
      return null;
  }
}

// An image's description as text, the way its alternative text reads.
function plainText(node: Node): string {
  let text = "";
  for (let child = node.firstChild; child !== null; child = child.next) {
    if (child.type === "text" || child.type === "code") text += child.literal ?? "";
    else if (child.type === "softbreak" || child.type === "linebreak") text += "\n";
    else text += plainText(child);
  }
  return text;
}
