#pragma once

// The body of the remote service's link task, one loop for the run: every
// 2 seconds (missed ticks skipped, never a burst) a pass of the link work
// (link_work.hpp) unless the back-off holds it, then the socket's renewal;
// between passes the relay socket's events, one at a time: control frames
// (control_frames.hpp), a binary message, a close or a broken socket. Any
// failure goes the one path back (link_recovery.hpp). While the last
// failure chose the exponential wait, a reconnect a Remote action asked
// for runs the next pass at once.
//
// The loop holds the service only weakly and ends once it is gone; the
// socket is read by a task of the loop's own, on the loop's strand, which
// hands each event over and then reads on.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vz::remote {

class Host;
class RemoteService;

inline constexpr std::chrono::seconds kTickInterval{2};

boost::asio::awaitable<void> drive(std::shared_ptr<const Host> host, std::weak_ptr<RemoteService> service);

}  // namespace vz::remote
