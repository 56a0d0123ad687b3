#pragma once

// Message channels from the core to the front end, one per call that asks
// for one: the page picks a channel name, listens to it as a shell event
// and hands the name to a command, whose messages then reach the page's
// callback in the order they were sent. A channel belongs to the document
// of the main web view that created it: once that view starts loading
// another document, every send on the channel fails.
//
// `open` and `send` from any thread; `new_document` from the page-load
// handler on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::platform {

class FrontEndChannel {
 public:
  virtual ~FrontEndChannel() = default;
  // Queues `message` for the page; false once the page that created the
  // channel is gone (nothing is sent then).
  virtual bool send(const core::Json& message) = 0;
};

class FrontEndChannels {
 public:
  // Sends `payload` as the event `name` to the main window's page; false
  // when the shell can no longer deliver anything.
  using Emit = std::function<bool(std::string_view name, const core::Json& payload)>;

  explicit FrontEndChannels(Emit emit) : emit_(std::make_shared<const Emit>(std::move(emit))) {}

  // The channel `name` of the current document; none for a name the shell
  // cannot carry.
  std::shared_ptr<FrontEndChannel> open(std::string_view name) const;
  // The main web view starts another document: the channels of the one
  // before are gone.
  void new_document() { document_->fetch_add(1); }

 private:
  std::shared_ptr<const Emit> emit_;
  std::shared_ptr<std::atomic<std::uint64_t>> document_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Channel names the shell carries as event names: 1 to 128 characters,
// each an ASCII letter, a digit, "-", "/", ":" or "_".
bool valid_channel_name(std::string_view name);

}  // namespace vz::platform
