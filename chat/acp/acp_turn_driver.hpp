#pragma once

// One protocol chat turn after its prompt was sent: the driver reads the
// turn's items, batches text deltas (flushed every 16 ms, every other event
// at once), hands the batches to the run and watches the turn for stalls:
// nothing at all for 180 seconds, or nothing more for 1,800 seconds after
// the last event, while no tool call and no approval is open.
//
// The synthetic first event that names the agent's session is not activity:
// a silent agent is caught after 180 seconds, not 1,800.
//
// The run itself (folding events into the thread, failing it) belongs to
// the chat runs; they pass it in as the sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/acp/acp_session_state.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {

inline constexpr std::chrono::milliseconds kAcpTurnTick{16};

struct AcpTurnLimits {
  std::chrono::steady_clock::duration first_activity = std::chrono::seconds(180);
  std::chrono::steady_clock::duration silence = std::chrono::seconds(1800);
};

// Folds a batch into the run; false when that failed. `final` with the
// turn's last batch.
using AcpEventSink = std::function<boost::asio::awaitable<bool>(domain::ChatEngineEvents events, bool final)>;

struct AcpTurnOutcome {
  enum class End : std::uint8_t {
    Finished,       // the last item was applied
    ChannelClosed,  // the channel closed without a last item
    ApplyFailed,    // the sink refused a batch
    Stalled,
  };
  End end = End::Finished;
  bool went_silent = false;         // Stalled: some activity had been seen
  std::uint64_t quiet_seconds = 0;  // Stalled: since the last activity or the start
};

// Drives the turn until its last item, a closed channel, a refused batch
// or a stall. The sink gets every event in order.
boost::asio::awaitable<AcpTurnOutcome> drive_acp_turn(std::shared_ptr<acp::AcpTurnChannel> items, AcpEventSink sink,
                                                      const core::Clock& clock, AcpTurnLimits limits = {});

}  // namespace vz::chat
