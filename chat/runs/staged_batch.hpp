#pragma once

// The undo record of one batch of engine events applied to a live run, and
// the scope of the validation after its fold.
//
// A batch keeps only what it can change: the transcript length, a copy of
// each existing item it names (or, for a text that its deltas can only add
// to, the text's length: a reply's undo record does not grow with the
// reply), and a copy of the rest of the state without
// its items, plans and item index (the fold changes the index only by the
// ids of the items it appends, which an undo takes out again). A batch that
// holds a turn failure or the turn's end also keeps the plans, the
// positions of the items still streaming (the end closes them) and copies
// of the turn's failure item and stop note where they stand: the end of a
// turn changes nothing else of the transcript, so even a long transcript's
// texts are not copied for it. Dropping an uncommitted batch puts the live
// state back as it was when the batch was staged, update log and next
// sequence included, so followers never see a withdrawn batch; committing
// discards the record.
//
// The batch lives under the run's state lock from staging to commit or
// drop and refers to the state it guards, which must outlive it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/service/active_chat_run.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class StagedBatch {
 public:
  // `run_id` names the turn's failure item and stop note.
  static StagedBatch begin(ActiveChatRunState& state, const domain::ChatEngineEvents& events,
                           const core::Uuid& run_id);

  StagedBatch(StagedBatch&& other) noexcept;
  StagedBatch& operator=(StagedBatch&&) = delete;
  StagedBatch(const StagedBatch&) = delete;
  ~StagedBatch();

  void commit() { committed_ = true; }
  // The record of a batch that ends the turn.
  bool ends_turn() const { return plans_.has_value(); }

 private:
  explicit StagedBatch(ActiveChatRunState& state) : state_(&state) {}
  void restore();

  ActiveChatRunState* state_;
  bool committed_ = false;
  std::optional<ActiveChatRunState> rest_;
  std::size_t item_count_ = 0;
  std::vector<std::pair<std::size_t, domain::ChatItem>> items_;
  // Items whose text the batch only appends to, with the text's length.
  std::vector<std::pair<std::size_t, std::size_t>> appended_;
  // A batch that ends the turn.
  std::optional<std::vector<domain::ChatPlan>> plans_;
  std::vector<std::size_t> streaming_;
};

// What must be validated after a batch's fold: the whole thread, or the
// non-item parts and the items of these ids.
struct BatchValidation {
  bool whole = false;
  std::vector<std::string> item_ids;

  static BatchValidation for_events(const domain::ChatEngineEvents& events);
  // Falls back to the whole thread when an id cannot be placed.
  std::expected<void, domain::ChatApplicationError> validate(const ActiveChatRunState& state) const;
};

}  // namespace vz::chat
