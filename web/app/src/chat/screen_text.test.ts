import { describe, expect, it } from "vitest";

import { ChatCopies } from "./chat_copies";
import { newestTitle, shownTitle } from "./chat_titles";
import type { ChatThread } from "./chat_types";
import { formatCount, usageLine, userLocales } from "./number_format";
import { markMatches, markdownAsText } from "./plain_text";

describe("a chat's one title", () => {
  it.each([
    ["a placeholder", "New thread", "placeholder", "New chat"],
    ["an empty title", "", null, "New chat"],
    ["a fallback from the prompt", "slow greeting please", "fallback", "slow greeting please"],
    ["a generated one", "Greeting the user", "generated", "Greeting the user"],
  ])("shows %s as the button names it", (_, title, origin, shown) => {
    expect(shownTitle(title, origin)).toBe(shown);
  });

  it("takes the newest source, the fresher kind on a tie", () => {
    const live = { title: "Greeting the user", titleOrigin: "generated", updatedAtUnixMs: 20 };
    const listed = { title: "New thread", titleOrigin: "placeholder", updatedAtUnixMs: 10 };
    expect(newestTitle([live, listed])).toBe("Greeting the user");
    expect(newestTitle([{ ...live, updatedAtUnixMs: 5 }, listed])).toBe("New chat");
    expect(newestTitle([{ ...live, updatedAtUnixMs: 10 }, listed])).toBe("Greeting the user");
    expect(newestTitle([null, undefined])).toBeNull();
  });
});

describe("chat copies", () => {
  const thread = (revision: number, updatedAtUnixMs: number, title = "Chat") =>
    ({ id: "c", revision: String(revision), updatedAtUnixMs, title, titleOrigin: "manual" }) as ChatThread;

  it("always take a change's answer, and a read only when nothing newer came meanwhile", () => {
    const copies = new ChatCopies();
    const seen: string[] = [];
    copies.subscribe("c", (t) => seen.push(t.revision));
    copies.publish(thread(1, 10));
    const before = copies.mark("c");
    // A rename answered while a read was on its way.
    copies.publish(thread(2, 10, "Renamed"));
    expect(copies.offer(thread(1, 10), before)).toBe(false);
    expect(copies.offer(thread(0, 9), copies.mark("c"))).toBe(false);
    // A read that saw a later write (a generated title) is taken.
    expect(copies.offer(thread(3, 11, "Titled"), before)).toBe(true);
    expect(seen).toEqual(["1", "2", "3"]);
    expect(copies.title("c")).toEqual({ title: "Titled", titleOrigin: "manual", updatedAtUnixMs: 11 });
  });
});

describe("Markdown as text", () => {
  it.each([
    ["**plums first**, then pears", "plums first, then pears"],
    ["see [the docs](https://example.com/docs) and `npm test`", "see the docs and npm test"],
    ["## Plan - first *this* then __that__", "Plan - first this then that"],
    ["> quoted\n- one\n2. two", "quoted\none\ntwo"],
    ["ms **bold cut off", "ms bold cut off"],
    ["snake_case and 2*3 stay", "snake_case and 2*3 stay"],
    ["an escaped \\*star\\*", "an escaped *star*"],
    ["You: **hello**", "You: hello"],
  ])("%j reads %j", (markdown, text) => {
    expect(markdownAsText(markdown)).toBe(text);
  });
});

describe("a snippet's matches", () => {
  const marked = (text: string, query: string) =>
    markMatches(text, query)
      .map((piece) => (piece.match ? `[${piece.text}]` : piece.text))
      .join("");

  it.each([
    ["Plums first, then plums again", "plums", "[Plums] first, then [plums] again"],
    ["the friend and the FRIENDS", " Friend ", "the [friend] and the [FRIEND]S"],
    ["pears and plums", "plums pears", "[pears] and [plums]"],
    ["a (b) c", "(b)", "a [(b)] c"],
    ["nothing here", "absent", "nothing here"],
  ])("%j searched for %j", (text, query, shown) => {
    expect(marked(text, query)).toBe(shown);
  });
});

describe("numbers in the user's locale", () => {
  it("groups digits as the locale does, never as the POSIX locale", () => {
    expect(formatCount(1234567, ["en-US"])).toBe("1,234,567");
    expect(formatCount(1234567, ["de-DE"])).toBe("1.234.567");
    expect(userLocales(["en-US-POSIX"])).toEqual(["en-US"]);
    expect(userLocales(["C", ""])).toEqual(["en-US"]);
    expect(userLocales(["fr-FR", "en"])).toEqual(["fr-FR", "en"]);
  });

  it("writes a chat's usage, or nothing before any", () => {
    expect(usageLine({ inputTokens: 1234, outputTokens: 56, costUsd: 0.0123 }, ["en-US"])).toBe("1,234 in · 56 out · $0.0123");
    expect(usageLine({ inputTokens: 1234, outputTokens: 0, costUsd: 0 }, ["de-DE"])).toBe("1.234 in · 0 out");
    expect(usageLine({ inputTokens: 0, outputTokens: 0, costUsd: 0 }, ["en-US"])).toBeNull();
    expect(usageLine(null)).toBeNull();
  });
});
