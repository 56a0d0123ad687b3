#include "voice/persona/tavren_reflection.hpp"

#include <algorithm>

#include "libs/core/json/json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "voice/persona/tavren_memory_files.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::voice {
namespace {

using Kind = TavrenMemoryErrorKind;

std::unexpected<TavrenMemoryError> refused(Kind kind) { return std::unexpected(TavrenMemoryError::of(kind)); }

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool inside = false;
  core::for_each_scalar(text, [&](char32_t scalar) {
    const bool blank = core::is_white_space(scalar);
    if (!blank && !inside) ++words;
    inside = !blank;
  });
  return words;
}

// The transcript as sent, after the turns' checks, with what the user said.
struct CheckedCall {
  core::Json transcript = core::Json::array();
  std::size_t builder_turns = 0;
  std::size_t last_builder_words = 0;
};

std::expected<CheckedCall, TavrenMemoryError> checked_call(const ReviewStartRequest& request) {
  if (request.call_id.is_nil() || request.turns.size() > kReviewMaxTurns) return refused(Kind::InvalidRequest);
  CheckedCall call;
  std::size_t total = 0;
  for (const ReviewTurn& turn : request.turns) {
    total += turn.text.size();
    if (turn.text.size() > kReviewTurnMaxBytes || total > kReviewTranscriptMaxBytes) {
      return refused(Kind::InvalidRequest);
    }
    VZ_TRY(require_safe_memory(turn.text));
    const bool builder = turn.speaker == ReviewSpeaker::Builder;
    if (builder && !core::trim_white_space(turn.text).empty()) {
      ++call.builder_turns;
      call.last_builder_words = word_count(turn.text);
    }
    call.transcript.push_back({{"speaker", builder ? "builder" : "tavren"}, {"text", turn.text}});
  }
  return call;
}

bool worth_reviewing(const TavrenMemoryState& state, const ReflectionDocument& document, const CheckedCall& call) {
  return document.enabled && state.persona.memory_enabled &&
         state.persona.reflection != domain::TavrenReflectionMode::Off && call.builder_turns >= 1 &&
         (call.builder_turns > 1 || call.last_builder_words >= 6);
}

std::string review_payload(const TavrenMemoryState& state, core::Json transcript) {
  core::Json payload = core::Json::object();
  payload["builder"] = state.builder.entries();
  payload["call"] = std::move(transcript);
  payload["notes"] = state.notes.entries();
  return core::write_sorted_json(payload);
}

// The hosted service's answer: three lists of texts.
struct Proposal {
  std::vector<std::string> builder;
  std::vector<std::string> notes;
  std::vector<std::string> forget;
};

constexpr auto kProposal = core::codec::record<Proposal>(
    "Proposal", {.positional = core::codec::Positional::Allowed}, core::codec::field("builder", &Proposal::builder),
    core::codec::field("notes", &Proposal::notes), core::codec::field("forget", &Proposal::forget));

std::optional<std::string> checked_entry(std::string_view entry) {
  const std::string_view trimmed = core::trim_white_space(entry);
  if (trimmed.empty() || trimmed.size() > kReviewEntryMaxBytes ||
      !core::grapheme_count_at_most(trimmed, kReviewEntryMaxGraphemes) || !require_safe_memory(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool holds(const domain::MemoryLedger& ledger, const std::string& text) {
  return std::find(ledger.entries().begin(), ledger.entries().end(), text) != ledger.entries().end();
}

// The items of a usable answer, in the order builder, notes, forget;
// nothing when the answer breaks a rule. A forget that does not name an
// entry of exactly one file is left out.
std::optional<std::vector<ReflectionItem>> proposed_items(const TavrenMemoryState& state, std::string_view answer) {
  if (answer.size() > kReviewAnswerMaxBytes) return std::nullopt;
  auto parsed = core::parse_json(answer, {.max_bytes = kReviewAnswerMaxBytes});
  if (!parsed) return std::nullopt;
  auto proposal = kProposal.read(*parsed, "$");
  if (!proposal) return std::nullopt;
  std::vector<ReflectionItem> items;
  const std::pair<const std::vector<std::string>*, int> lists[] = {
      {&proposal->builder, 0}, {&proposal->notes, 1}, {&proposal->forget, 2}};
  for (const auto& [list, kind] : lists) {
    if (list->size() > kReviewListMaxEntries) return std::nullopt;
    for (const std::string& entry : *list) {
      auto text = checked_entry(entry);
      if (!text) return std::nullopt;
      ReflectionItem item;
      item.id = core::Uuid::v4();
      item.forget = kind == 2;
      item.target = kind == 0 ? TavrenMemoryTarget::Builder : TavrenMemoryTarget::Notes;
      if (item.forget) {
        const bool in_builder = holds(state.builder, *text);
        if (in_builder == holds(state.notes, *text)) continue;  // in both files or in neither
        item.target = in_builder ? TavrenMemoryTarget::Builder : TavrenMemoryTarget::Notes;
      }
      item.text = std::move(*text);
      items.push_back(std::move(item));
    }
  }
  return items;
}

// One kept item written through `commit`; false when it was skipped.
bool apply_item(TavrenMemoryState& state, const ReflectionItem& item) {
  domain::MemoryLedger ledger = state.ledger(item.target);
  if (!item.forget) {
    if (!ledger.add(item.text, tavren_memory_budget(item.target))) return false;
    if (ledger == state.ledger(item.target)) return false;  // already there
  } else {
    const auto& entries = ledger.entries();
    if (std::find(entries.begin(), entries.end(), item.text) == entries.end()) return false;
    if (!ledger.remove_unique(core::trim_white_space(item.text))) return false;
  }
  return commit(state, item.target, std::move(ledger)).has_value();
}

}  // namespace

std::expected<std::optional<ReflectionClaim>, TavrenMemoryError> claim(const TavrenMemoryService& service,
                                                                       std::string_view owner,
                                                                       const ReviewStartRequest& request,
                                                                       std::int64_t unix_seconds) {
  auto call = VZ_TRY(checked_call(request));
  return service.with_state(
      [&](TavrenMemoryState& state) -> std::expected<std::optional<ReflectionClaim>, TavrenMemoryError> {
        auto document = VZ_TRY(read_reflection(state, owner, unix_seconds));
        if (!worth_reviewing(state, document, call)) return std::nullopt;
        auto& receipts = document.receipts;
        if (std::find(receipts.begin(), receipts.end(), request.call_id) != receipts.end()) return std::nullopt;
        std::string payload = review_payload(state, std::move(call.transcript));
        if (payload.size() > kReviewPayloadMaxBytes) return refused(Kind::InvalidRequest);
        if (receipts.size() >= kReflectionReceiptsKept) {
          receipts.erase(receipts.begin(), receipts.end() - static_cast<std::ptrdiff_t>(kReflectionReceiptsKept - 1));
        }
        receipts.push_back(request.call_id);
        VZ_TRY(save_reflection(state, owner, document));
        state.reflection.cancel();
        state.reflection.pending = ReflectionPending{.owner_key = owner_key(owner),
                                                     .persona = state.persona,
                                                     .items = {},
                                                     .id = request.call_id,
                                                     .generation = state.reflection.generation};
        return ReflectionClaim{.generation = state.reflection.generation, .payload = std::move(payload)};
      });
}

std::optional<ReflectionView> finish(const TavrenMemoryService& service, std::string_view owner,
                                     std::uint64_t generation, const std::optional<std::string>& answer,
                                     std::int64_t unix_seconds) {
  return service.with_state([&](TavrenMemoryState& state) -> std::optional<ReflectionView> {
    const std::string key = owner_key(owner);
    auto& pending = state.reflection.pending;
    if (!pending || pending->owner_key != key || pending->generation != generation ||
        pending->persona != state.persona) {
      return std::nullopt;
    }
    auto items = answer ? proposed_items(state, *answer) : std::nullopt;
    if (!items) {
      state.reflection.cancel();
      state.reflection.problem = ReflectionProblem{key, std::string(kReviewFailed)};
      return std::nullopt;
    }
    pending->items = std::move(*items);
    if (state.persona.reflection == domain::TavrenReflectionMode::Auto) {
      std::vector<core::Uuid> all;
      for (const ReflectionItem& item : pending->items) all.push_back(item.id);
      auto applied = apply(state, owner, pending->id, all, unix_seconds);
      return applied ? std::optional<ReflectionView>(std::move(*applied)) : std::nullopt;
    }
    auto view = view_reflection(state, owner, unix_seconds);
    return view ? std::optional<ReflectionView>(std::move(*view)) : std::nullopt;
  });
}

std::expected<ReflectionView, TavrenMemoryError> apply(TavrenMemoryState& state, std::string_view owner,
                                                       const core::Uuid& pending_id,
                                                       const std::vector<core::Uuid>& keep, std::int64_t unix_seconds) {
  auto document = VZ_TRY(read_reflection(state, owner, unix_seconds));
  const auto& pending = state.reflection.pending;
  if (!document.enabled || !pending || pending->id != pending_id || pending->owner_key != owner_key(owner) ||
      pending->persona != state.persona || keep.size() > kReviewMaxKept) {
    return refused(Kind::InvalidRequest);
  }
  const std::vector<ReflectionItem> items = pending->items;
  for (const core::Uuid& id : keep) {
    const bool known =
        std::any_of(items.begin(), items.end(), [&](const ReflectionItem& item) { return item.id == id; });
    if (!known) return refused(Kind::InvalidRequest);
  }
  state.reflection.cancel();
  std::uint64_t applied = 0;
  for (const ReflectionItem& item : items) {
    if (std::find(keep.begin(), keep.end(), item.id) == keep.end()) continue;
    if (apply_item(state, item)) ++applied;
  }
  auto view = VZ_TRY(view_reflection(state, owner, unix_seconds));
  view.applied = applied;
  return view;
}

}  // namespace vz::voice
