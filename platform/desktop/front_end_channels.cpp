/*
 * Checks channel names and hands out channels tied to the document count at the moment of opening.
 * Each channel shares the emit function and the counter with its maker, so it can outlive it.
 * Raising the counter therefore ends all earlier channels at once, without a list of them.
 */
#include "platform/desktop/front_end_channels.hpp"

#include <algorithm>

namespace vz::platform {
namespace {

constexpr std::size_t kMaxChannelName = 128;

bool name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

// One channel of one document: sends fail once the document count moved.
class DocumentChannel final : public FrontEndChannel {
 public:
  // The count is read through the member document_, so document_ must stay declared before
  // opened_in_.
  DocumentChannel(std::shared_ptr<const FrontEndChannels::Emit> emit,
                  std::shared_ptr<std::atomic<std::uint64_t>> document, std::string name)
      : emit_(std::move(emit)), document_(std::move(document)), opened_in_(document_->load()), name_(std::move(name)) {}

  bool send(const core::Json& message) override {
    if (document_->load() != opened_in_) return false;
    return (*emit_)(name_, message);
  }

 private:
  std::shared_ptr<const FrontEndChannels::Emit> emit_;
  std::shared_ptr<std::atomic<std::uint64_t>> document_;
  std::uint64_t opened_in_;
  std::string name_;
};

}  // namespace

bool valid_channel_name(std::string_view name) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !name.empty() && name.size() <= kMaxChannelName && std::ranges::all_of(name, name_character);
}

std::shared_ptr<FrontEndChannel> FrontEndChannels::open(std::string_view name) const {
  if (!valid_channel_name(name)) return nullptr;
  return std::make_shared<DocumentChannel>(emit_, document_, std::string(name));
}

}  // namespace vz::platform
