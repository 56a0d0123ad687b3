/*
 * Runs whole older threads through `convert_thread` from tables of cases and compares the outcome,
 * the complete tally and selected fields. The table functions derive their documents from one
 * sample thread by replacing members, and `check_case` converts each with a fresh tally and the
 * same context. Because the tally is compared as a whole, an unexpected note fails a case just as
 * a missing one does. The item limit and the two text readers are tested outside the tables.
 */
#include "import/legacy_swift_migration/chat_items/chat_conversion.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "import/legacy_swift_migration/chat_items/chats_test_support.hpp"
#include "import/legacy_swift_migration/migration_extras.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;
using domain::ChatThread;
using chats::WorkspaceOverride;
using Check = std::function<void(const ChatThread&)>;

constexpr std::string_view kOlderRoutine = "0b000000-0000-4000-8000-000000000001";
const core::Uuid kAgentAda = uuid_of("ad000000-0000-4000-8000-000000000001");
const core::Uuid kAgentGone = uuid_of("ad000000-0000-4000-8000-000000000002");
const core::Uuid kRoutine = uuid_of("4e000000-0000-4000-8000-000000000001");
const core::Uuid kApp = uuid_of("3a000000-0000-4000-8000-000000000001");
const core::Uuid kPaneWorkspace = uuid_of("3a000000-0000-4000-8000-000000000002");

chats::ChatConversionContext conversion_context() {
  chats::ChatConversionContext context;
  context.home = "/home/ada";
  // Only one Agent exists although `agent_ids` maps two, so an older owner can have a mapped id
  // with no Agent behind it. That is a different path from an owner with no mapping, and the
  // placement cases cover both.
  context.existing_agents = {kAgentAda};
  context.agent_ids = {{uuid_of(kOlderAda), kAgentAda}, {uuid_of(kOlderGone), kAgentGone}};
  context.routine_ids = {{uuid_of(kOlderRoutine), kRoutine}};
  // Keyed by the absolute path, while the documents write "~/code/app"; the two meet only when "~"
  // is resolved against `home`.
  context.workspace_ids = {{workspace_key("/home/ada/code/app"), kApp}};
  return context;
}

// The string constructor repeats a single `char`; this repeats pieces of several bytes, such as a
// combining accent.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// A cluster of 29 bytes: "e" and 14 combining acute accents.
const std::string kHeavyCluster = "e" + repeated("\u0301", 14);

// The helpers below fill this struct by position, so a new or moved field must be matched in each
// of them.
struct Case {
  std::string name;
  core::Json document;
  std::optional<WorkspaceOverride> placement;
  // Kept: the thread is checked; else the reason returned, or none for
  // nothing carried.
  bool kept = true;
  std::optional<Reason> refused;
  Reasons reasons;
  Check check;
};

// The default check is an empty lambda rather than an empty `std::function`, because `check_case`
// calls the check of every kept case and calling an empty function throws.
Case keep(std::string name, core::Json document, Reasons reasons = {}, Check check = [](const ChatThread&) {},
          std::optional<WorkspaceOverride> placement = std::nullopt) {
  return Case{std::move(name), std::move(document), placement, true, std::nullopt, std::move(reasons), std::move(check)};
}
// Lets a case that expects no notes pass its check straight after the document.
Case keep(std::string name, core::Json document, Check check) {
  return keep(std::move(name), std::move(document), {}, std::move(check));
}
// The check stays empty, which is fine because `check_case` calls it only for kept threads.
Case refuse(std::string name, core::Json document, Reason reason, Reasons reasons = {}) {
  return Case{std::move(name), std::move(document), std::nullopt, false, reason, std::move(reasons), {}};
}
// Not kept and without a reason: this pair is what makes `check_case` expect `std::monostate`.
Case nothing(std::string name, core::Json document, Reasons reasons = {}) {
  return Case{std::move(name), std::move(document), std::nullopt, false, std::nullopt, std::move(reasons), {}};
}

// Takes the document by value, so a shared `base` is never altered and calls can be nested to
// replace several members.
core::Json with(core::Json document, const std::string& key, core::Json value) {
  document[key] = std::move(value);
  return document;
}

// The byte limit is raised to 64 MiB because the "bounds" case carries two texts of about 8 MiB
// each, over 16 MiB together. JSON that fails to parse throws at `value()` instead of giving an
// empty case.
core::Json items_of(const std::string& items_json) {
  return with(older_thread(1), "items", core::parse_json(items_json, {.max_bytes = 64u << 20}).value());
}

std::vector<Case> thread_cases() {
  const core::Json base = older_thread(1);
  // The heavy title has 150 clusters, under the limit of 160, but 150 × 29 = 4,350 bytes; 141
  // clusters take 4,089 bytes and fit, 142 would take 4,118. The last title is one cluster of 1 +
  // 2 × 2,100 = 4,201 bytes, which cannot be cut on a boundary, so no title remains. That thread
  // is refused even after its optional settings were reset, and both notes stay in the tally.
  return {
      refuse("not an object", core::Json::array(), Reason::ThreadSkipped),
      refuse("bad id", with(base, "id", "nope"), Reason::ThreadSkipped),
      refuse("nil id", with(base, "id", "00000000-0000-0000-0000-000000000000"), Reason::ThreadSkipped),
      refuse("gemini", with(base, "provider", "gemini"), Reason::ProviderUnsupported),
      refuse("capitalised", with(base, "provider", "Claude"), Reason::ProviderUnsupported),
      keep("claude", base, [](const ChatThread& t) {
        EXPECT_EQ(t.provider, domain::AgentEngine::ClaudeCode);
        EXPECT_EQ(t.id, uuid_of(thread_uuid(1)));
        EXPECT_TRUE(t.needs_provider_handoff);
        EXPECT_EQ(t.title, "Chat 1");
        EXPECT_EQ(t.title_origin, domain::ChatTitleOrigin::Fallback);
        // 10:00 UTC on 1 January 2025; the update time is exactly one day later.
        EXPECT_EQ(t.created_at_unix_ms, 1735725600000);
        EXPECT_EQ(t.updated_at_unix_ms, 1735812000000);
      }),
      keep("upper-case id", with(with(base, "id", "7E000000-0000-4000-8000-000000000001"), "provider", "opencode"),
           [](const ChatThread& t) {
             // The id differs from the sample's only in letter case; ids are compared as parsed
             // UUIDs, not as text.
             EXPECT_EQ(t.id, uuid_of(thread_uuid(1)));
             EXPECT_EQ(t.provider, domain::AgentEngine::OpenCode);
           }),
      keep("updated before created", with(base, "updatedAt", "2024-01-01T00:00:00Z"),
           [](const ChatThread& t) { EXPECT_EQ(t.updated_at_unix_ms, t.created_at_unix_ms); }),
      keep("no times", with(with(base, "createdAt", nullptr), "updatedAt", "1969-12-31T23:59:59Z"),
           [](const ChatThread& t) {
             // With no creation time the thread falls back to 0. The update time given is one
             // second before 1970, so it is unusable and follows the creation time.
             EXPECT_EQ(t.created_at_unix_ms, 0);
             EXPECT_EQ(t.updated_at_unix_ms, 0);
           }),
      keep("blank title", with(base, "title", " \t\n "), [](const ChatThread& t) { EXPECT_EQ(t.title, "Imported chat"); }),
      keep("title not text", with(with(base, "title", 5), "titleOrigin", "manual"), [](const ChatThread& t) {
        // The origin is read on its own: a title that is no text is replaced, yet "manual"
        // survives.
        EXPECT_EQ(t.title, "Imported chat");
        EXPECT_EQ(t.title_origin, domain::ChatTitleOrigin::Manual);
      }),
      keep("tab in title", with(base, "title", " a\tb "), [](const ChatThread& t) { EXPECT_EQ(t.title, "a b"); }),
      keep("161 clusters", with(base, "title", std::string(161, 'x')), {{Reason::TitleShortened, 1}},
           [](const ChatThread& t) { EXPECT_EQ(t.title, std::string(160, 'x')); }),
      keep("title past 4,096 bytes", with(base, "title", repeated(kHeavyCluster, 150)), {{Reason::TitleShortened, 1}},
           [](const ChatThread& t) { EXPECT_EQ(t.title, repeated(kHeavyCluster, 141)); }),
      refuse("first cluster past 4,096 bytes", with(base, "title", "e" + repeated("\u0301", 2100)),
             Reason::ThreadSkipped, {{Reason::TitleShortened, 1}, {Reason::FieldReset, 1}}),
  };
}

std::vector<Case> placement_cases() {
  const core::Json base = older_thread(1);
  // Captures `base` by reference, so it may only be used inside this function; the cases hold
  // finished documents and not the lambda.
  const auto owned = [&base](std::string_view older) { return with(base, "profileID", std::string(older)); };
  // The first place maps to a workspace of the context and the second does not.
  const core::Json app_place = core::Json::array({"~/code/app", "/x"});
  // `WorkspaceOverride{}` is an override that is present and names no workspace. It must win over
  // the thread's own places, whereas `std::nullopt`, the default of `keep`, lets those places
  // decide.
  return {
      keep("general in a place", with(with(base, "places", app_place), "pinned", true), [](const ChatThread& t) {
        EXPECT_TRUE(t.is_general());
        EXPECT_EQ(t.workspace_id, kApp);
        EXPECT_TRUE(t.pinned);
      }),
      keep("place not carried", with(base, "places", core::Json::array({"~/code/other"})),
           [](const ChatThread& t) { EXPECT_FALSE(t.workspace_id); }),
      keep("override without workspace", with(base, "places", app_place), {},
           [](const ChatThread& t) { EXPECT_FALSE(t.workspace_id); }, WorkspaceOverride{}),
      keep("override", base, {}, [](const ChatThread& t) { EXPECT_EQ(t.workspace_id, kPaneWorkspace); },
           WorkspaceOverride{kPaneWorkspace}),
      keep("deleted Agent", with(owned(kOlderGone), "places", app_place), {{Reason::OwnerMissing, 1}},
           [](const ChatThread& t) {
             // Losing the owner turns the thread into a general one, and its places then count,
             // hence the workspace.
             EXPECT_TRUE(t.is_general());
             EXPECT_EQ(t.workspace_id, kApp);
           }),
      keep("unmapped owner", owned("0a000000-0000-4000-8000-000000000009"), {{Reason::OwnerMissing, 1}},
           [](const ChatThread& t) { EXPECT_TRUE(t.is_general()); }),
      keep("Agent chat", with(with(owned(kOlderAda), "workspacePath", "~/code/app"), "pinned", true),
           [](const ChatThread& t) {
             // In an Agent's chat the path sets the task workspace and not the general one, and
             // the pin is given up.
             EXPECT_EQ(t.profile_id, kAgentAda);
             EXPECT_EQ(t.task_workspace_id, kApp);
             EXPECT_FALSE(t.pinned);
             EXPECT_FALSE(t.workspace_id);
           }),
      keep("routine chat",
           with(with(owned(kOlderAda), "routineID", std::string(kOlderRoutine)), "workspacePath", "~/code/app"),
           [](const ChatThread& t) {
             // The same path as in the case before, but with a routine the task workspace must
             // stay unset.
             EXPECT_EQ(t.routine_id, kRoutine);
             EXPECT_FALSE(t.task_workspace_id);
           }),
      keep("routine on a general chat", with(base, "routineID", std::string(kOlderRoutine)),
           [](const ChatThread& t) { EXPECT_FALSE(t.routine_id); }),
  };
}

std::vector<Case> setting_cases() {
  const core::Json base = older_thread(1);
  core::Json options = core::Json::array();
  // The over-long list is expected to be dropped whole, with one note, rather than cut to its
  // first options.
  for (int i = 0; i < 33; ++i) options.push_back({{"id", fmt::format("o{}", i)}, {"value", "x"}});
  // The cost is written as an integer on purpose; the "usage" case expects it to be read as 1.0.
  const core::Json usage = {{"inputTokens", 5}, {"outputTokens", 7}, {"costUsd", 1}};
  // An explicit null for the options or the usage is expected to note a reset. An interrupted run,
  // "running" or "waiting", becomes an error, while an unknown status becomes idle without a note.
  return {
      keep("unknown mode", with(base, "mode", "yolo"), {{Reason::FieldReset, 1}},
           [](const ChatThread& t) { EXPECT_EQ(t.mode, domain::ChatRunMode::AcceptEdits); }),
      keep("read-only", with(base, "mode", "readOnly"),
           [](const ChatThread& t) { EXPECT_EQ(t.mode, domain::ChatRunMode::ReadOnly); }),
      keep("model over two lines", with(base, "model", "opus\nlatest"), {{Reason::FieldReset, 1}},
           [](const ChatThread& t) { EXPECT_EQ(t.model, "opuslatest"); }),
      keep("model of 257", with(base, "model", std::string(257, 'm')), {{Reason::FieldReset, 1}},
           [](const ChatThread& t) { EXPECT_EQ(t.model, std::string(256, 'm')); }),
      keep("33 options", with(base, "providerOptions", options), {{Reason::FieldReset, 1}},
           [](const ChatThread& t) { EXPECT_TRUE(t.provider_options.empty()); }),
      keep("null options", with(base, "providerOptions", nullptr), {{Reason::FieldReset, 1}}),
      keep("running", with(base, "status", "running"),
           [](const ChatThread& t) { EXPECT_EQ(t.status, domain::ChatThreadStatus::Error); }),
      keep("waiting", with(base, "status", "waiting"),
           [](const ChatThread& t) { EXPECT_EQ(t.status, domain::ChatThreadStatus::Error); }),
      keep("unknown status", with(base, "status", "busy"),
           [](const ChatThread& t) { EXPECT_EQ(t.status, domain::ChatThreadStatus::Idle); }),
      keep("usage", with(with(base, "usage", usage), "tabOrder", 2.5), [](const ChatThread& t) {
        EXPECT_EQ(t.usage, (domain::ChatUsage{5, 7, 1.0}));
        EXPECT_EQ(t.tab_order, 2.5);
      }),
      keep("null usage", with(base, "usage", nullptr), {{Reason::FieldReset, 1}}),
      keep("usage with more", with(base, "usage", with(usage, "x", 1)), {{Reason::FieldReset, 1}}),
      keep("negative cost reset",
           with(with(with(base, "usage", core::Json::array({5, 7, -1.5})), "tabOrder", 3), "model", "opus"),
           {{Reason::FieldReset, 1}}, [](const ChatThread& t) {
             // The negative cost makes the thread fail validation, and the second attempt gives up
             // the optional settings together. The tab order and the model are lost with the usage
             // although neither was at fault, under a single note.
             EXPECT_EQ(t.usage, domain::ChatUsage{});
             EXPECT_FALSE(t.tab_order);
             EXPECT_FALSE(t.model);
           }),
  };
}

std::vector<Case> item_cases() {
  // The three elements of the first case fail for different reasons: no kind, no id, and not an
  // object. With no item left there is nothing to carry, which is a different outcome from a
  // refusal.
  return {
      nothing("every item fails", items_of(R"([{"id": "a"}, {"kind": "user"}, 7])"), {{Reason::ItemMalformed, 3}}),
      nothing("no items", with(older_thread(1), "items", nullptr)),
      keep("repeated id", items_of(R"([{"id": "a", "kind": "user", "text": "one"},
                                      {"id": "a", "kind": "assistant", "text": "two"}])"),
           {{Reason::ItemMalformed, 1}}, [](const ChatThread& t) {
             ASSERT_EQ(t.items.size(), 1u);
             EXPECT_EQ(t.items[0].text, "one");
           }),
      keep("statuses", items_of(R"([{"id": "a", "kind": "tool", "status": "inProgress"},
          {"id": "b", "kind": "tool", "status": "completed", "exitCode": -1},
          {"id": "c", "kind": "tool", "status": "weird", "exitCode": 2147483648, "attachments": [{"path": "/x"}]}])"),
           {{Reason::FieldReset, 1}, {Reason::AttachmentsOmitted, 1}}, [](const ChatThread& t) {
             // The one `FieldReset` belongs to the status "weird". The exit code 2147483648 is one
             // too large for 32 bits and disappears without a note.
             ASSERT_EQ(t.items.size(), 3u);
             EXPECT_EQ(t.items[0].status, domain::ChatItemStatus::Failed);
             EXPECT_EQ(t.items[1].exit_code, -1);
             EXPECT_FALSE(t.items[2].status);
             EXPECT_FALSE(t.items[2].exit_code);
             EXPECT_TRUE(t.items[2].attachments.empty());
             // The item has no time of its own, so it takes the thread's.
             EXPECT_EQ(t.items[0].created_at_unix_ms, t.created_at_unix_ms);
           }),
      keep("mail", items_of(R"([
          {"id": "a", "kind": "mail", "title": "x", "mail": {"direction": "sent", "recipientName": "Ana"}},
          {"id": "b", "kind": "mail", "mail": {"direction": "received", "senderName": " \u0007 "}},
          {"id": "c", "kind": "mail", "mail": {"senderName": "Bo\u0001b"}, "createdAt": "2025-03-01T00:00:00.250Z"},
          {"id": "d", "kind": "mail", "mail": {"direction": "sent"}},
          {"id": "e", "kind": "mail", "mail": 3}])"),
           {{Reason::MailAsNote, 5}}, [](const ChatThread& t) {
             // All five mail items are kept as notes, even the one whose `mail` is the number 3.
             // The first item's own title "x" must give way to the built one.
             ASSERT_EQ(t.items.size(), 5u);
             EXPECT_EQ(t.items[0].kind, domain::ChatItemKind::Note);
             EXPECT_EQ(t.items[0].title, "Message to Ana");
             // The sender's name is a bell character between two spaces; once the control is gone
             // it is blank, so the wording without a name is used.
             EXPECT_EQ(t.items[1].title, "Message received");
             // No direction is given, which reads as received, and the control inside the name is
             // dropped without leaving a space.
             EXPECT_EQ(t.items[2].title, "Message from Bob");
             // Midnight UTC on 1 March 2025 plus the 250 milliseconds of the fraction.
             EXPECT_EQ(t.items[2].created_at_unix_ms, 1740787200250);
             EXPECT_EQ(t.items[3].title, "Message sent");
             EXPECT_EQ(t.items[4].title, "Message received");
           }),
      keep("bounds",
           items_of(fmt::format(R"([{{"id": "{}", "kind": "user"}}, {{"id": "{}", "kind": "user"}},
          {{"id": "t", "kind": "user", "text": "{}"}}, {{"id": "u", "kind": "user", "text": "{}"}},
          {{"id": "", "kind": "user"}}, {{"id": "a\tb", "kind": "user"}}, {{"id": "k", "kind": "mystery"}},
          {{"id": "w", "kind": "tool", "detail": "{}", "toolName": "bash\nrun"}}])",
                                std::string(256, 'i'), std::string(257, 'i'), std::string(8'388'608, 't'),
                                std::string(8'388'609, 't'), std::string(4'097, 'd'))),
           {{Reason::ItemMalformed, 5}, {Reason::FieldReset, 2}}, [](const ChatThread& t) {
             // Five of the eight items are dropped: the id of 257 characters, the text one byte
             // too long, the empty id, the id with a tab and the unknown kind. The id of 256
             // characters and the text of exactly 8,388,608 bytes sit on their limits and stay.
             // Both resets come from the last item, for its detail and its tool name.
             ASSERT_EQ(t.items.size(), 3u);
             EXPECT_EQ(t.items[0].id, std::string(256, 'i'));
             EXPECT_EQ(t.items[1].text.size(), 8'388'608u);
             EXPECT_EQ(t.items[2].detail, std::string(4'096, 'd'));
             EXPECT_EQ(t.items[2].tool_name, "bashrun");
           }),
  };
}

std::vector<Case> plan_cases() {
  // Doubled braces are literal ones in a format string. Since this template is an ordinary string,
  // it has to pass through `fmt::runtime`, as fmt otherwise wants the format at compile time.
  const std::string plan = R"({{"id": "{}", "revision": {}, "sourceTurnID": "5e000000-0000-4000-8000-000000000001",
                              "markdown": "{}", "status": "{}"}})";
  const std::string p1 = "9a000000-0000-4000-8000-000000000001";
  const std::string p2 = "9a000000-0000-4000-8000-000000000002";
  const std::string p3 = "9a000000-0000-4000-8000-000000000003";
  // Six plans, of which the first and the fifth are kept. The others fail for revision 0, blank
  // markdown, a repeated id and missing members, which makes the four notes expected below. The
  // fifth shares its id with the blank third one, and is kept because a refused plan does not
  // claim its id.
  const core::Json plans = core::parse_json(
      "[" + fmt::format(fmt::runtime(plan), p1, 1, "Do it.", "implementing") + "," +
      fmt::format(fmt::runtime(plan), p2, 0, "Zero.", "ready") + "," +
      fmt::format(fmt::runtime(plan), p3, 2, " ", "ready") + "," +
      fmt::format(fmt::runtime(plan), p1, 3, "Again.", "ready") + "," +
      fmt::format(fmt::runtime(plan), p3, 1, "Later.", "revising") + R"(, {"id": "x"}])").value();
  // The checks capture the ids by value because they run after this function has returned.
  return {
      keep("plans", with(with(older_thread(1), "plans", plans), "activePlanID", p2), {{Reason::PlansOmitted, 4}},
           [p1, p3](const ChatThread& t) {
             ASSERT_EQ(t.plans.size(), 2u);
             EXPECT_EQ(t.plans[0].id, uuid_of(p1));
             EXPECT_EQ(t.plans[0].status, domain::ChatPlanStatus::Interrupted);
             EXPECT_EQ(t.plans[1].id, uuid_of(p3));
             EXPECT_EQ(t.plans[1].status, domain::ChatPlanStatus::Interrupted);
             // The active id names the plan refused for revision 0, so it must not be carried.
             EXPECT_FALSE(t.active_plan_id);
           }),
      keep("active plan", with(with(older_thread(1), "plans", plans), "activePlanID", p1), {{Reason::PlansOmitted, 4}},
           [p1](const ChatThread& t) { EXPECT_EQ(t.active_plan_id, uuid_of(p1)); }),
  };
}

void check_case(const Case& c) {
  // Names the case in every failure below, which would otherwise show only this shared function.
  SCOPED_TRACE(c.name);
  Tally tally;
  const chats::ConversionOutcome outcome = chats::convert_thread(c.document, conversion_context(), c.placement, tally);
  // Compared before the outcome is looked at, so refused and empty threads have their notes
  // checked too.
  EXPECT_EQ(tally.reasons, c.reasons);
  if (c.kept) {
    const auto* thread = std::get_if<ChatThread>(&outcome);
    // A fatal failure leaves only this function: it keeps the null pointer from being used, and
    // the loop in the test goes on with the next case.
    ASSERT_NE(thread, nullptr);
    // Holds for every kept thread whatever its case tests: it passes the domain's validation and
    // carries neither places nor a resume cursor.
    EXPECT_TRUE(thread->validate_scoped().has_value());
    EXPECT_TRUE(thread->places.empty());
    EXPECT_FALSE(thread->resume_cursor);
    c.check(*thread);
  } else if (c.refused) {
    ASSERT_TRUE(std::holds_alternative<Reason>(outcome));
    EXPECT_EQ(std::get<Reason>(outcome), *c.refused);
  } else {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome));
  }
}

TEST(ChatConversion, Threads) {
  for (const Case& c : thread_cases()) check_case(c);
}

TEST(ChatConversion, OwnersRoutinesAndWorkspaces) {
  for (const Case& c : placement_cases()) check_case(c);
}

TEST(ChatConversion, Settings) {
  for (const Case& c : setting_cases()) check_case(c);
}

TEST(ChatConversion, Items) {
  for (const Case& c : item_cases()) check_case(c);
}

TEST(ChatConversion, Plans) {
  for (const Case& c : plan_cases()) check_case(c);
}

TEST(ChatConversion, OnlyTheFirstHundredThousandItemsCount) {
  // One item more than the limit. The surplus is expected to give the single `ItemsTruncated` note
  // and no `ItemMalformed`.
  core::Json document = older_thread(1, 100'001);
  Tally tally;
  const auto outcome = chats::convert_thread(document, conversion_context(), std::nullopt, tally);
  ASSERT_TRUE(std::holds_alternative<ChatThread>(outcome));
  EXPECT_EQ(std::get<ChatThread>(outcome).items.size(), 100'000u);
  EXPECT_EQ(tally.reasons, (Reasons{{Reason::ItemsTruncated, 1}}));
}

TEST(ChatConversion, BoundedOptionalText) {
  const core::Json record = core::parse_json(R"({"a": "x\u0001y", "b": "\n\u0002", "c": 5, "d": "", "e": "héllo"})").value();
  struct Expectation {
    std::string key;
    std::size_t max;
    std::optional<std::string> text;
    bool reset;
  };
  // Row "a" fits its bound of 2 only because the control is not counted. Row "b" holds nothing but
  // a line feed and a control, so it ends as none with a note, while the empty text of "d" stays a
  // text without one. Row "e" shows that the bound counts characters: "héll" is 4 characters but 5
  // bytes.
  for (const auto& [key, max, text, reset] : std::vector<Expectation>{{"a", 2, "xy", false},
                                                                        {"b", 5, std::nullopt, true},
                                                                        {"c", 5, std::nullopt, false},
                                                                        {"d", 5, "", false},
                                                                        {"e", 4, "héll", true},
                                                                        {"missing", 5, std::nullopt, false}}) {
    // A fresh tally for each row, or the note of row "b" would still be there for the rows after
    // it.
    Tally tally;
    EXPECT_EQ(chats::bounded_optional(record, key, max, tally), text) << key;
    EXPECT_EQ(tally.reasons.contains(Reason::FieldReset), reset) << key;
  }
  const core::Json mail = core::parse_json(fmt::format(R"({{"n": "{}"}})", std::string(250, 'n'))).value();
  EXPECT_EQ(chats::mail_name(&mail, "n"), std::string(200, 'n'));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
