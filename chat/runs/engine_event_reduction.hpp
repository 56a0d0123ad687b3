#pragma once

// Folding engine events into a live run, and the update-log pieces the
// fold is made of.
//
// `reduce_engine_events` takes one batch of engine events, in order, into
// the run's live state: the working copy of the thread (items, resume
// cursor, usage, status, plans), the item index, the open approvals, the
// run's outcome flags, and the update log through which the window follows
// every change without reloading the thread. It is the gate where engine
// output that carries a credential is replaced before it reaches the
// transcript, the store or the window:
//   - an item's text with a marker becomes "Sensitive provider output
//     omitted.", its title "Sensitive content omitted"; its detail goes;
//   - streamed text is scanned as it arrives, the delta with 64 bytes of
//     look-back into the item's text, so a marker split across two deltas
//     is caught; text already shown is then withdrawn (the followers
//     reload);
//   - an approval's detail keeps its readable parts (approval_redaction.hpp);
//   - plugin tool output is never kept (domain/chat/runs/chat_redaction.hpp).
//
// Approvals: an engine may ask again before the first question is
// answered. The run keeps every open approval in arrival order; the oldest
// is `pending_approval`, the one the window shows, and when it is answered
// the next one opens with its own "approvalOpened".
//
// A turn's outcome: "finished" reports ok exactly when the run succeeded
// (completed, not stopped, no failure folded), and a turn that reported a
// failure ends `error` even when the engine then says it completed.
//
// The fold is synchronous and never waits; its caller holds the run's state
// lock (or folds into a private copy). On an error it stops at once and
// leaves what it changed: undoing the batch is the caller's.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/service/active_chat_run.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class Clock;
}

namespace vz::chat {

inline constexpr std::string_view kStopNoteText = "Stopped by you.";
inline constexpr std::string_view kQuitStopNoteText = "Stopped when Velmora quit.";
inline constexpr std::size_t kDeltaLookBackBytes = 64;
inline constexpr std::size_t kRuntimeTextChunkBytes = 65'536;
inline constexpr std::size_t kStderrTailBytes = 65'536;

// "error-" / "stopped-" and the run id as 32 lower-case hex digits.
std::string failure_item_id(const core::Uuid& run_id);
std::string stop_note_id(const core::Uuid& run_id);

std::expected<void, domain::ChatApplicationError> reduce_engine_events(ActiveChatRunState& state,
                                                                       const core::Uuid& run_id,
                                                                       domain::ChatEngineEvents events,
                                                                       const core::Clock& clock);

// Appends the item's view as an "upsert"; a text over 64 KiB travels apart
// as "delta" chunks (only what was added to `prior`'s text, or a
// resynchronisation when the text was not simply extended).
std::expected<void, domain::AppError> push_projected_upsert(ActiveChatRunState& state,
                                                            const std::optional<ChatItemView>& prior,
                                                            std::string_view item_id);
// "delta" events of at most 64 KiB each, cut at character boundaries, for
// the item of that presentation id. An empty text pushes nothing.
std::expected<void, domain::AppError> push_delta_chunks(ActiveChatRunState& state, std::string_view presentation_id,
                                                        std::string_view text);
// Appends a line of the engine's standard error, keeping the last 64 KiB
// (from a character boundary).
void push_bounded_stderr(std::string& tail, std::string_view line);
// The last `count` characters of the assistant replies, joined by line
// feeds, newest last.
std::string assistant_reply_tail(const domain::ChatThread& thread, std::size_t count);

}  // namespace vz::chat
