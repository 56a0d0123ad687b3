#pragma once

// The two readers behind read_agent_message_snapshot: a quick one for the
// exact form the snapshot writer gives, and the strict reader of any JSON
// form of the snapshot. The quick one answers nothing for text in any other
// form, so the strict one decides; where the quick one answers, the strict
// one reads the same ledger. Tests hold them to each other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/mail/agent_message_router.hpp"

namespace vz::agents::snapshot_readers {

std::optional<AgentMessageLedger> read_written_form(std::string_view text);
std::optional<AgentMessageLedger> read_any_form(std::string_view text);

// The ledger that `text` reads as when it also keeps `rules`, else none:
// the same answer as reading the text and asking `rules` of the ledger.
// A ledger whose bytes pass twice in a row is kept with those exact bytes
// (and the rules it passed), so reading the same bytes again, as every
// operation between two saves does, is a comparison and a copy. Any other
// text is read and checked afresh; nothing that failed is kept. Safe to
// call from any thread.
//
// The rules are asked of a ledger together with one that kept them before
// (the one kept last, or none): what the rules found of that one they need
// not work out again for the same contents.
using LedgerRules = bool (*)(const AgentMessageLedger& ledger, const AgentMessageLedger* kept_before);
std::optional<AgentMessageLedger> read_checked(std::string_view text, LedgerRules rules);

// The ledger kept last under `rules` with the exact bytes it was kept for,
// or none: for a caller that compares the stored bytes in place, where
// they lie, instead of copying them out for read_checked. Kept entries
// never change.
//
// A ledger kept from its own save also holds where each message and each
// replay record lies in its text, as the snapshot writer wrote them: the
// next snapshot copies the bytes of every message and record it has
// unchanged from there instead of writing them again.
struct TextSpan {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};
struct KeptLedger {
  std::string text;
  LedgerRules rules = nullptr;
  AgentMessageLedger ledger;
  // Empty, or one for each of the ledger's messages and records, in order.
  std::vector<TextSpan> message_spans;
  std::vector<TextSpan> record_spans;
};
std::shared_ptr<const KeptLedger> kept_ledger(LedgerRules rules);

// The ledger kept last under any rules, or none: for the snapshot writer,
// which copies from its text. Where the last snapshot written put its
// entries in `text`, its string: kept with the ledger when a save keeps
// that very string (remember_checked).
std::shared_ptr<const KeptLedger> last_kept();
void note_written(const std::string& text, std::vector<TextSpan> messages, std::vector<TextSpan> records);

// An empty string for the snapshot writer, with the room of a kept text
// that nothing holds any more when there is one.
std::string snapshot_buffer();

// Keeps `ledger` as what `text` reads as, when it keeps `rules`; `text`
// must be the ledger's own snapshot (snapshot_json), as a save has just
// stored it. The next read_checked of those bytes is then a comparison and
// a copy: the ledger every operation changes is not read back after its
// own save.
void remember_checked(std::string text, AgentMessageLedger ledger, LedgerRules rules);

}  // namespace vz::agents::snapshot_readers
