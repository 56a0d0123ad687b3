#pragma once

// The undo record of one batch of engine events applied to a live run, and
// the scope of the validation after its fold.
//
// A batch that holds a turn failure or the turn's end is staged in full: a
// copy of the whole live state. Any other batch (the streaming case) keeps
// only what it can change: the transcript length, a copy of each existing
// item it names, and a copy of the rest of the state without its items and
// plans (a partial batch cannot change plans). Dropping an uncommitted batch
// puts the live state back as it was when the batch was staged, update log
// and next sequence included, so followers never see a withdrawn batch;
// committing discards the record.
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

namespace vz::chat {

class StagedBatch {
 public:
  static StagedBatch begin(ActiveChatRunState& state, const domain::ChatEngineEvents& events);

  StagedBatch(StagedBatch&& other) noexcept;
  StagedBatch& operator=(StagedBatch&&) = delete;
  StagedBatch(const StagedBatch&) = delete;
  ~StagedBatch();

  void commit() { committed_ = true; }
  bool full() const { return full_.has_value(); }

 private:
  explicit StagedBatch(ActiveChatRunState& state) : state_(&state) {}
  void restore();

  ActiveChatRunState* state_;
  bool committed_ = false;
  std::optional<ActiveChatRunState> full_;
  // Partial form.
  std::optional<ActiveChatRunState> rest_;
  std::size_t item_count_ = 0;
  std::vector<std::pair<std::size_t, domain::ChatItem>> items_;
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
