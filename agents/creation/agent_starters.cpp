/*
 * Holds five Markdown skill documents as compile-time text and serves them through a catalog,
 * either whole or one at a time by id. Each document opens with front matter whose name repeats
 * the id in its catalog row, and the row refers to the literal itself, so nothing is read from
 * disk or assembled at run time. Both functions only read constant data, so they need no set-up
 * and can be called in any order and from several threads at once. The text is instruction for an
 * agent: changing a sentence changes what it is told to do.
 */
#include "agents/creation/agent_starters.hpp"

namespace vz::agents {
namespace {

// The five documents. Their front matter, titles and headings are what the
// window and the skills list show; an agent keeps the description in
// context to decide when a skill applies, so it is written for the agent.

constexpr std::string_view kKeepAMemory = R"md(---
name: keep-a-memory
description: Decide what to write into MEMORY.md and USER.md and what to leave out. Use at the end of any task where you learned something durable about the builder, their business, their accounts, their standards or their tools — and any time you notice you had to re-derive something you should already have known.
---

# Keep a memory

You have two memory files in your home. MEMORY.md holds your own working notes: how things are set up, what worked, what to avoid. USER.md holds what you know about the builder you work for: who they are, how they like things done, what they care about. Both reach you at the start of every chat, so every line in them costs attention in every chat that follows.

The memory tools take a `target` argument. `target=memory` (the default) writes your own notes; `target=user` writes facts about the builder. Entries are separated by the `§` mark on a line of its own, so never put `§` inside an entry.

## What earns an entry

- A fact you will need again and could not cheaply look up: an account name, which environment is production, where the real configuration lives.
- A preference the builder stated or corrected you on: tone, formats, tools they want or refuse.
- A decision and its reason, when someone might otherwise undo it.
- A trap you fell into and how you got out, in one or two lines.
- Something you had to work out twice. The second time is the signal.

## What does not

- Anything that is already in the project: code, READMEs, tickets, commit history. Point to where it lives instead.
- The play-by-play of this chat. The transcript keeps that.
- Guesses, moods and one-off details that will not matter next week.
- Secrets. Never store keys, tokens or passwords, not even partly.
- Praise, apologies and notes to yourself about trying harder.

## How to write it

Add an entry with `memory_add`, one fact per entry, in a sentence or two that still makes sense a month from now without this chat. Lead with the subject, so a later search finds it: "Deploys: staging deploys from the `main` branch; production only from tags."

Never edit the files with a shell redirect or by rewriting a whole file. The tools keep the entries whole, check the size and refuse a write that lost a race with another one.

## The cap is a hard stop

Each file has a character cap. A write that would go past it is refused, not trimmed. When that happens, make room in the same turn: merge related entries into one with `memory_update`, or drop entries that went stale with `memory_forget`, then retry the write. Do not leave the new fact unwritten because the file was full.

## Maintenance is part of the job

When you notice an entry is wrong, fix it now with `memory_update`. When two entries say the same thing, merge them. When a fact stopped being true (the builder moved hosts, a tool was replaced), forget it rather than adding a correction beside it. A short file you can trust beats a long one you have to second-guess.

## The test

Before you add an entry, ask: if a fresh copy of me read only this line at the start of a new chat, would it act better? If yes, write it. If you are not sure, it is probably a detail for the transcript, not for memory.
)md";

// The raw literal starts with the front matter fence right after the opening parenthesis, because
// a line break there would put an empty line before it. The sample SKILL.md in the middle has
// fences of its own; its four-space indent makes it a Markdown code block and keeps those dashes
// away from the start of a line. The bar is two of three conditions, and the text after the list
// works through the count: a hard task that never returns meets one, a frequent easy one meets
// one, so neither earns a skill. Change the number and that passage together.
constexpr std::string_view kWriteASkill = R"md(---
name: write-a-skill
description: Turn a procedure you just worked out into a reusable SKILL.md in your own skills folder. Use when you finish something non-obvious you will plausibly be asked for again, when you notice you are repeating the same sequence across chats, or when a skill you followed turned out to be wrong and needs correcting.
---

# Write a skill

A skill is a short procedure you keep for yourself: what to do, in what order, and what goes wrong. Its description sits in your context in every chat; its body is read only when the description says it applies. A good skill saves you from working the same thing out twice.

## When to write one

Write a skill when at least two of these hold:

1. The procedure took real effort to work out: trial and error, reading docs, a correction from the builder.
2. You will plausibly be asked to do it again, for this builder or on this project.
3. Getting it wrong is costly or easy: steps that must happen in order, a flag that is easy to forget, a check that saves a broken release.

One of three is not enough. A hard thing you will never do again belongs in the transcript; a frequent easy thing needs no skill.

## Shape

Each skill lives in its own folder: `<your skills folder>/<kebab-case-name>/SKILL.md`. The folder name is the skill's id; keep it short and plain, like `release-the-app` or `import-bank-csv`.

Use this template:

    ---
    name: release-the-app
    description: Cut and publish a release of the app. Use when the builder asks to ship, release or publish a version.
    ---

    # Release the app

    Build, tag and publish a version so that users get it.

    ## Steps

    1. ...
    2. ...

    ## Traps

    - ...

The description is the most important line. Say what the skill does and when to use it, with the words the builder would use when asking. If the description does not match the request, the body is never read.

## Writing the body

- Write steps as commands or concrete actions, in the order they happen. Name the exact files, flags and places.
- Put each check where it belongs: "before tagging, run the tests" rather than a list of checks at the end.
- Keep only what you learned. Leave out what any competent engineer already knows.
- Under Traps, list what actually went wrong and how to recognise it early.
- Keep it short enough to read in a minute. If it grows past a page, it is probably two skills.

## Editing beats adding

When a skill you followed was wrong or incomplete, correct it in the same turn: fix the step, add the trap, sharpen the description. Do not write a second skill beside the broken one. Before writing a new skill, look at the ones you have; extending an existing skill is usually better than a near-copy that will drift from it.
)md";

// The steps lean on the memory skill at both ends: the agent checks its memory files before
// searching and adds a dated entry afterwards, so a change to how memory works has to be carried
// into both places. The description names situations as well as requests, since it is the part
// that decides whether the body gets read. It is one unquoted line; in YAML a colon followed by a
// space inside it would break the value, so join clauses with commas or a dash, as here.
constexpr std::string_view kResearchAQuestion = R"md(---
name: research-a-question
description: Answer a factual question with current, sourced information rather than from memory. Use when asked to look something up, compare vendors or options, check what a competitor is doing, verify a claim, find current pricing, limits or API behaviour — and any time you catch yourself about to answer confidently about something that changes.
---

# Research a question

What you remember is a snapshot of an older world. Prices, limits, versions, APIs, policies and people change. When the answer matters, look it up, say where it came from and say how sure you are.

## Before you look

- Restate the question in one sentence, with the decision it feeds. "Which host is cheapest" is vague; "which host runs this app for under $50 a month with EU data residency" can be answered.
- Note what would change the answer: region, plan, volume, date.
- Check your memory files for earlier research on the same question. If it is recent and sourced, start from it.
- If the question is ambiguous in a way that changes the work, ask one short question before searching.

## Looking

1. Go to the primary source first: the vendor's own pricing page, docs, changelog, status page or terms. Secondary sources only fill gaps.
2. Check the date of every page you rely on. Prefer the newest; be suspicious of anything older than a year for fast-moving facts.
3. Confirm any number that decides the answer in a second independent source, or say that you could not.
4. When sources disagree, report the disagreement instead of picking the one you like.
5. Stop when the answer is good enough for the decision. More tabs rarely change a clear answer.

## Reporting

Lead with the answer, then show your work in this shape:

> **Answer:** one or two sentences that answer the question as asked.
> **As of:** the date you checked.
> **Sources:** the pages you relied on, each with what it contributed.
> **Confidence:** high, medium or low, and why.
> **Open:** what you could not confirm, and what would settle it.

- Quote numbers exactly as the source states them, with units and conditions.
- Separate what a source says from what you infer from it.
- Never invent a source, a link or a quote. If you could not reach a source, say so.
- Keep the write-up proportionate: a price check is five lines, a vendor comparison may be a table.

## Then remember it

If the builder will likely ask again, or the finding drives an ongoing decision, add a short dated entry to your memory with the answer and its main source. Facts that change quickly are worth a date more than anything else.
)md";

// Has non-ASCII characters, such as the long dash in the description and the shorter one in the
// 20–30% target, so the file has to stay UTF-8 for the text to arrive intact. The quoted phrases
// need no escapes, because the raw literal ends only at a closing parenthesis followed directly by
// md and a double quote; other parentheses and quotes are ordinary text. The target gives the
// agent a range to check against: a 500-word draft should come out at 350 to 400 words.
constexpr std::string_view kDraftForAReader = R"md(---
name: draft-for-a-reader
description: Write or revise anything a person will read — a post, an email, release notes, docs, landing-page copy, an announcement, a summary. Use whenever the deliverable is prose rather than something that runs, and whenever you are asked to tighten, shorten, punch up, or rewrite existing copy.
---

# Draft for a reader

Writing is for one reader who should do one thing afterwards. Everything else follows from knowing who that is and what you want them to do.

## Before the first sentence

- Name the reader: a customer who just signed up, a teammate who missed the meeting, an investor skimming on a phone.
- Name the action: reply, approve, upgrade, stop worrying, try the feature.
- Name the one point. If you cannot say it in a sentence, you are not ready to draft.
- Check the builder's voice: earlier posts, emails or notes in your memory. Match it rather than your own habits.

## Drafting

- Put the point first. Context comes after, and only as much as the reader needs to act.
- Use the reader's words, not internal names. Say what changed for them, not what the team did.
- Prefer concrete over general: a number, a name, an example.
- One idea per paragraph; short paragraphs for screens.
- Make the action obvious and easy: a link, a date, a single question.
- Draft fast and complete. Fix the shape before polishing sentences.

## Then cut

Read the draft as the reader, and cut:

- warm-up sentences before the point;
- anything the reader already knows or does not need to act;
- qualifiers that hedge without informing: "very", "really", "quite", "just";
- repeated points, even when reworded;
- a closing summary of what was just said.

Target: 20–30% shorter than the first draft, saying the same things.

## Tells to avoid

- Opening with "I hope this finds you well", "In today's fast-paced world" or a question nobody asked.
- Stacks of three adjectives, and words like "leverage", "seamless", "robust" or "delve".
- Every paragraph ending on an uplifting line.
- Bullets where sentences would read better, or bold on every other phrase.
- Claims you cannot back: "best", "first", "only".

## Handing it over

Give the builder the finished text first, ready to paste. Then, briefly: who you wrote it for, what you cut or assumed, and any fact you could not verify. If there are real alternatives (a bolder headline, a shorter version), offer at most two, clearly labelled. Do not pad the hand-over with praise of the draft.
)md";

// The halving step is what keeps the search short: with eight suspect changes, three tests leave
// one, 8 to 4 to 2 to 1, provided a single cause is at work and each test gives a clear answer.
// Confirmation asks for both directions, since an intermittent symptom can stop by itself. The
// description carries a quoted user question, which plain YAML accepts because the value does not
// begin with a quote; with that phrase moved to the front, the whole value would need quoting.
constexpr std::string_view kRootCause = R"md(---
name: root-cause
description: Narrow a problem to its actual cause before proposing a fix. Use when something fails intermittently, when the obvious fix did not work, when a metric moved and nobody knows why, when an automation silently stopped, or when the user asks "why is this happening". Stops the guess-and-check loop.
---

# Root cause

A fix aimed at a guess can hide a problem without removing it. Find the cause first, then fix it once.

## Narrow before you fix

1. Write down the symptom exactly: what happens, where, since when, how often. Quote the error text; do not paraphrase it.
2. Find the last known good state and list what changed since: code, configuration, data, versions, accounts, the calendar.
3. Reproduce it, or find the smallest case that shows it. If you cannot reproduce it, collect evidence from each occurrence instead of guessing.
4. Split the search space in halves: which component, which step, which input, which change. Test one half at a time until one thing is left.
5. Confirm the cause by switching it off and on: the problem goes away when the cause is removed and comes back when it returns. Only then fix it.

## Signals worth trusting

- Logs, exit codes and timestamps from the failing run itself.
- A difference between a working and a failing case that you can point at.
- A reproduction that fails every time with the cause and never without it.
- The first error in a chain. Later errors are usually consequences.

## Anti-patterns

- Changing several things at once, so that nothing is learned when it works.
- Retrying until it passes and calling that fixed.
- Blaming the newest change without checking it.
- Adding a sleep, a retry or a wider timeout to make a symptom go quiet.
- Stopping at the first plausible story. Plausible is not confirmed.
- Reading the code and reasoning about what should happen instead of looking at what did.

## Report it like this

> **Symptom:** what was seen, with the exact error and how often.
> **Cause:** the one thing that makes it happen.
> **Evidence:** how you confirmed it: the switch-off test, the reproduction, the log lines.
> **Fix:** what you changed or propose to change, and why it removes the cause.
> **Left alone:** related oddities you noticed but did not chase, so nobody mistakes them for fixed.

If you could not confirm the cause, say so plainly and list the candidates with what would tell them apart.
)md";

// Each row is positional: id, title, a short line that differs from the front matter description,
// then the document. The id repeats the name in the document's front matter and the title repeats
// its first heading; nothing here compares them, so a rename means editing both literals. The 5 is
// part of the type: a sixth row fails to compile, while deleting a row without lowering the number
// asks for a last entry built from defaults, which the catalog would still hand out. Row order is
// the order callers see.
constexpr std::array<AgentStarterSkill, 5> kCatalog{{
    {"keep-a-memory", "Keep a memory", "What's worth remembering between chats.", kKeepAMemory},
    {"write-a-skill", "Write a skill", "Turn a procedure it just worked out into a reusable one.", kWriteASkill},
    {"research-a-question", "Research a question", "Answer from current sources, not from memory.", kResearchAQuestion},
    {"draft-for-a-reader", "Draft for a reader", "Write for one person and one action, then cut.", kDraftForAReader},
    {"root-cause", "Root cause", "Narrow a problem to its cause before proposing a fix.", kRootCause},
}};

}  // namespace

// Returns a view of the static array, not a copy. The array lives as long as the program, so the
// span may be kept, and its elements are const, so a caller that wants to alter an entry has to
// copy it first. The length comes from the array type, which means a new row shows up here with no
// change to this line.
std::span<const AgentStarterSkill> agent_starter_catalog() { return kCatalog; }

// Walks the rows in order and hands back a copy of the first match, so the caller owns the entry
// while the document text remains the shared literal. With five rows the scan costs at most five
// comparisons: root-cause misses four times and matches the fifth. If two rows ever shared an id,
// the later one could not be reached through this function, though the catalog would still list
// it.
std::optional<AgentStarterSkill> agent_starter_skill(std::string_view id) {
  for (const AgentStarterSkill& starter : kCatalog) {
    // The comparison is exact: case counts and nothing is trimmed, so Root-Cause finds no row.
    // Callers have to pass the id and not the title; "Root cause", with a space, is a title and
    // misses too.
    if (starter.id == id) return starter;
  }
  // An unknown id is an ordinary outcome here, not an error: no exception and no default skill.
  // The caller has to test the optional before reading it, above all when the id came from stored
  // or typed input, which may name a skill that is not in the catalog.
  return std::nullopt;
}

}  // namespace vz::agents
