/*
 * Turns one parsed JSON thread into a domain::ChatThread, into nothing when it has no items, or
 * into a reason for leaving it out. convert_thread runs the steps in order: identity and engine,
 * times and title, owner and workspace, settings, items, plans, then validation. A usable id and a
 * supported engine are required; most other unusable fields fall back to a default, and some of
 * those leave a reason in the caller's tally. A thread that fails validation gets one more try
 * with its optional settings cleared.
 */
#include "import/legacy_swift_migration/chat_items/chat_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "domain/agent/engine_catalog.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration::chats {
namespace {

using Reason = MigrationReason;

// The pointer refers into `document`, so it is good only while that document lives unchanged. A
// missing member and one that is not a string both give null.
const std::string* thread_text(const core::Json& document, std::string_view key) {
  const core::Json* value = core::find_member(document, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<core::Uuid> thread_uuid(const core::Json& document, std::string_view key) {
  const std::string* text = thread_text(document, key);
  return text != nullptr ? core::Uuid::parse(*text) : std::nullopt;
}

// Strict on purpose of type: the number 1 or the string "true" counts as false.
bool is_true(const core::Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// A negative time is treated like a missing one; zero is kept.
std::optional<std::int64_t> counted_time(const core::Json& record, std::string_view key) {
  const auto time = profile::swift_timestamp(record, key);
  if (!time || *time < 0) return std::nullopt;
  return time;
}

// A missing provider, an unknown one and a known engine that does not do chats all give nothing,
// which convert_thread reports as ProviderUnsupported.
std::optional<domain::AgentEngine> chat_engine(const core::Json& document) {
  const std::string* provider = thread_text(document, "provider");
  if (provider == nullptr) return std::nullopt;
  const auto engine = domain::engine_for_legacy_id(*provider);
  if (!engine || !domain::is_chat_engine(*engine)) return std::nullopt;
  return *engine;
}

domain::ChatTitleOrigin title_origin(const core::Json& document) {
  static constexpr std::pair<std::string_view, domain::ChatTitleOrigin> kOrigins[] = {
      {"placeholder", domain::ChatTitleOrigin::Placeholder},
      {"fallback", domain::ChatTitleOrigin::Fallback},
      {"generated", domain::ChatTitleOrigin::Generated},
      {"manual", domain::ChatTitleOrigin::Manual},
  };
  // Names must match exactly, including case. Anything else, or no name, becomes Fallback without
  // a note in the tally.
  if (const std::string* text = thread_text(document, "titleOrigin")) {
    for (const auto& [name, origin] : kOrigins) {
      if (name == *text) return origin;
    }
  }
  return domain::ChatTitleOrigin::Fallback;
}

// Owner, routine and workspace (steps 9 to 11).
void place_thread(const core::Json& document, const ChatConversionContext& context,
                  const std::optional<WorkspaceOverride>& placement, domain::ChatThread& thread, Tally& tally) {
  // The owner is kept only if the old id maps to a new one and that agent exists. Otherwise the
  // thread stays, without an owner, and OwnerMissing is noted. An absent or malformed id leaves no
  // note.
  if (const auto older = thread_uuid(document, "profileID")) {
    const auto mapped = context.agent_ids.find(*older);
    if (mapped != context.agent_ids.end() && context.existing_agents.contains(mapped->second)) {
      thread.profile_id = mapped->second;
    } else {
      tally.note(Reason::OwnerMissing);
    }
  }
  // A routine is looked up only for a thread that kept its owner, and an unmapped one is dropped
  // without a note.
  if (thread.profile_id) {
    if (const auto routine = thread_uuid(document, "routineID")) {
      if (const auto mapped = context.routine_ids.find(*routine); mapped != context.routine_ids.end()) {
        thread.routine_id = mapped->second;
      }
    }
  }
  // Accepting null lets the result of thread_text be passed straight in.
  const auto mapped = [&](const std::string* reference) -> std::optional<core::Uuid> {
    if (reference == nullptr) return std::nullopt;
    return profile::mapped_workspace_in(context.workspace_ids, *reference, context.home);
  };
  // Three cases: without an owner, the thread gets a workspace and may be pinned; with an owner
  // but no routine, it gets a task workspace from "workspacePath"; with both, no workspace is set
  // here.
  if (!thread.profile_id) {
    // A given placement wins outright, and "places" is then not consulted.
    if (placement) {
      thread.workspace_id = placement->workspace;
    } else if (const core::Json* places = core::find_member(document, "places");
               places != nullptr && places->is_array() && !places->empty() && (*places)[0].is_string()) {
      // Only the first place counts; later entries are not read.
      thread.workspace_id = mapped(&(*places)[0].get_ref<const std::string&>());
    }
    thread.pinned = is_true(core::find_member(document, "pinned"));
  } else if (!thread.routine_id) {
    thread.task_workspace_id = mapped(thread_text(document, "workspacePath"));
  }
}

domain::ChatRunMode run_mode(const core::Json& document, Tally& tally) {
  const core::Json* mode = core::find_member(document, "mode");
  // No mode, or one that is not a string, takes the default quietly. A string that the reader
  // refuses takes the same default but is noted as FieldReset.
  if (mode == nullptr || !mode->is_string()) return domain::ChatRunMode::AcceptEdits;
  auto read = domain::read_chat_run_mode(*mode);
  if (read) return *read;
  tally.note(Reason::FieldReset);
  return domain::ChatRunMode::AcceptEdits;
}

// Lets the record codec below read each value through the domain's own reader, so the accepted
// forms are defined in one place.
constexpr auto kOptionValue = core::codec::custom<domain::ChatProviderOptionValue>(
    [](const core::Json& value, const std::string& path) {
      return domain::read_chat_provider_option_value(value, path);
    },
    [](const domain::ChatProviderOptionValue& value) { return domain::to_json(value); });

// One entry of a chat's provider options, whatever else it holds.
constexpr auto kOptionEntry = core::codec::record<domain::ChatProviderOptionSelection>(
    "OptionEntry", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("id", &domain::ChatProviderOptionSelection::id),
    core::codec::field("value", &domain::ChatProviderOptionSelection::value, kOptionValue));

// Each entry an object with a string "id" and a string or boolean "value";
// other members are ignored. A null value has no form here.
std::optional<std::vector<domain::ChatProviderOptionSelection>> option_list(const core::Json& list) {
  // A list over the limit is refused whole, not cut to size; one exactly at the limit is accepted.
  if (!list.is_array() || list.size() > domain::kChatMaxProviderOptions) return std::nullopt;
  std::vector<domain::ChatProviderOptionSelection> options;
  for (const core::Json& element : list) {
    auto entry = kOptionEntry.read(element);
    // One bad entry discards the whole list, so a thread never ends up with part of its options.
    if (!entry) return std::nullopt;
    options.push_back(std::move(*entry));
  }
  return options;
}

// Settings of steps 12 to 19.
void configure_thread(const core::Json& document, domain::ChatThread& thread, Tally& tally) {
  // The settings are read independently, so a bad one does not stop those after it.
  thread.mode = run_mode(document, tally);
  thread.plan = is_true(core::find_member(document, "plan"));
  thread.model = bounded_optional(document, "model", domain::kChatModelMaxChars, tally);
  if (const core::Json* options = core::find_member(document, "providerOptions")) {
    auto list = option_list(*options);
    if (list) {
      thread.provider_options = std::move(*list);
    } else {
      tally.note(Reason::FieldReset);
    }
  }
  const std::string* status = thread_text(document, "status");
  // All three states become Error: a thread stored as "waiting" arrives as Error, while any other
  // text, or none, arrives as Idle.
  const bool active = status != nullptr && (*status == "running" || *status == "waiting" || *status == "error");
  thread.status = active ? domain::ChatThreadStatus::Error : domain::ChatThreadStatus::Idle;
  if (const core::Json* usage = core::find_member(document, "usage")) {
    auto read = domain::read_chat_usage(*usage);
    if (read) {
      thread.usage = *read;
    } else {
      tally.note(Reason::FieldReset);
    }
  }
  if (const core::Json* total = core::find_member(document, "engineUsageTotal")) {
    // Unlike "usage" above, a total that cannot be read is left unset without a note.
    if (auto read = domain::read_chat_usage(*total)) thread.engine_usage_total = *read;
  }
  // Integers pass this test too and are converted to double.
  if (const core::Json* order = core::find_member(document, "tabOrder"); order != nullptr && order->is_number()) {
    const double value = order->get<double>();
    if (std::isfinite(value)) thread.tab_order = value;
  }
}

// Used by convert_thread after a failed validation. The active plan id is reset along with the
// plans, so it cannot point at a plan that is gone. Identity, title, placement, mode, status and
// items are left alone.
void clear_settings(domain::ChatThread& thread) {
  thread.plans.clear();
  thread.active_plan_id.reset();
  thread.model.reset();
  thread.provider_options.clear();
  thread.usage = domain::ChatUsage{};
  thread.engine_usage_total.reset();
  thread.tab_order.reset();
}

}  // namespace

// Gives a trimmed title within both the byte and the grapheme limit, cutting only between grapheme
// clusters. A missing, non-string or blank title becomes kImportedChatTitle and is not noted as
// shortened.
std::string converted_title(const core::Json* title, Tally& tally) {
  std::string spaced;
  if (title != nullptr && title->is_string()) {
    // Each control character becomes one space and runs are not merged: "A\r\nB" turns into A, two
    // spaces, B. Those at the ends go with the trim below.
    core::for_each_scalar(title->get_ref<const std::string&>(), [&](char32_t scalar) {
      core::append_utf8(spaced, core::is_control(scalar) ? U' ' : scalar);
    });
  }
  const std::string_view trimmed = core::trim_white_space(spaced);
  if (trimmed.empty()) return std::string(kImportedChatTitle);
  if (trimmed.size() <= domain::kChatTitleMaxBytes &&
      core::grapheme_count_at_most(trimmed, domain::kChatTitleMaxGraphemes)) {
    return std::string(trimmed);
  }
  tally.note(Reason::TitleShortened);
  const std::string_view clusters = core::clip_graphemes(trimmed, domain::kChatTitleMaxGraphemes);
  std::string_view kept = clusters;
  // Clipping by bytes alone could split a cluster, so the byte clip only supplies a starting
  // count. With a limit of 10 bytes and clusters of two 2-byte characters, the clip holds two
  // whole clusters and half of a third, so the count is 3. Three clusters take 12 bytes, so the
  // loop goes down to 2, which take 8.
  if (kept.size() > domain::kChatTitleMaxBytes) {
    // The clusters wholly inside the byte bound: at most as many as the
    // byte-clipped text has, fewer when its last one was cut.
    std::size_t count = core::grapheme_count(core::clip_bytes_utf8(clusters, domain::kChatTitleMaxBytes));
    kept = core::clip_graphemes(clusters, count);
    while (kept.size() > domain::kChatTitleMaxBytes) kept = core::clip_graphemes(clusters, --count);
  }
  // The cut can fall just after a space, so the end is trimmed again; this only shortens the text
  // and both limits still hold.
  return std::string(core::trim_white_space(kept));
}

ConversionOutcome convert_thread(const core::Json& document, const ChatConversionContext& context,
                                 const std::optional<WorkspaceOverride>& placement, Tally& tally) {
  if (!document.is_object()) return Reason::ThreadSkipped;
  const auto id = thread_uuid(document, "id");
  // An all-zero id parses as a UUID but identifies nothing, so it is refused like a malformed one.
  if (!id || id->is_nil()) return Reason::ThreadSkipped;
  const auto engine = chat_engine(document);
  if (!engine) return Reason::ProviderUnsupported;

  // The time 0 passed here is a placeholder that is overwritten below.
  domain::ChatThread thread = domain::ChatThread::new_general(*engine, std::nullopt, 0);
  thread.id = *id;
  const auto created = counted_time(document, "createdAt");
  const auto updated = counted_time(document, "updatedAt");
  thread.created_at_unix_ms = created.value_or(0);
  // Keeps the update time from preceding creation: created 5000 and updated 3000 give 5000 for
  // both. With no update time the creation time is used, and with neither both are 0.
  thread.updated_at_unix_ms = updated ? std::max(thread.created_at_unix_ms, *updated) : thread.created_at_unix_ms;
  thread.title = converted_title(core::find_member(document, "title"), tally);
  thread.title_origin = title_origin(document);
  thread.resume_cursor.reset();
  thread.needs_provider_handoff = true;
  // The thread's own list stays empty; place_thread uses the document's "places" just to choose a
  // workspace.
  thread.places.clear();
  place_thread(document, context, placement, thread, tally);
  configure_thread(document, thread, tally);

  // Relies on the creation time set above, so the times have to be settled first.
  thread.items = convert_items(core::find_member(document, "items"), thread.created_at_unix_ms, tally);
  // Nothing is imported, but notes already made for this thread stay in the tally.
  if (thread.items.empty()) return std::monostate{};
  // Comes after the items, so that the thread passed in already holds them.
  convert_plans(document, thread, tally);

  if (!thread.validate_scoped()) {
    // Noted before the second attempt, so the tally has FieldReset even if the thread is skipped
    // after all.
    tally.note(Reason::FieldReset);
    clear_settings(thread);
    if (!thread.validate_scoped()) return Reason::ThreadSkipped;
  }
  return thread;
}

}  // namespace vz::import::legacy_swift_migration::chats
