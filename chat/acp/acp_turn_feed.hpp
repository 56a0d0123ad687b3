#pragma once

// The driver task of one protocol chat turn after its prompt was sent: it
// waits for the turn's items, the driver's wake time or a revocation,
// turns each item into the `TurnDriver`'s events (turn_driver.hpp, the
// same rules as a command-line turn's: batched deltas on the flush beat,
// the start and quiet deadlines, an open tool call or approval holding
// the stall timer) and carries out what the driver answers through the
// sink, until the turn's last item, a closed channel, a refused batch, a
// stall or a revocation.
//
// The run itself (folding events into the thread, failing it) belongs to
// the chat runs; they pass it in as the sink.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "chat/acp/acp_session_state.hpp"
#include "chat/runs/remote_authority.hpp"
#include "chat/runs/turn_driver.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {

// Folds a batch into the run; false when that failed. `final` with the
// turn's last batch.
using AcpEventSink = std::function<boost::asio::awaitable<bool>(domain::ChatEngineEvents events, bool final)>;

struct AcpTurnOutcome {
  enum class End : std::uint8_t {
    Finished,       // the last item was applied
    ChannelClosed,  // the channel closed without a last item
    ApplyFailed,    // the sink refused a batch
    Stalled,
    Revoked,        // the paired phone's authority was revoked
    Stopped,        // the run ended elsewhere
  };
  End end = End::Finished;
  bool went_silent = false;         // Stalled: some activity had been seen
  std::uint64_t quiet_seconds = 0;  // Stalled: since the last activity or the start
};

// Drives the turn to its end. The sink gets every event in order.
boost::asio::awaitable<AcpTurnOutcome> feed_acp_turn(std::shared_ptr<acp::AcpTurnChannel> items, AcpEventSink sink,
                                                     const core::Clock& clock, TurnDeadlines deadlines = {},
                                                     std::shared_ptr<RemoteAuthority> authority = {});

}  // namespace vz::chat
