#include "chat/service/run_revision.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;

// What a thread without items writes where its transcript stands.
constexpr std::string_view kNoItems = "\"items\":[]";

// Hands the payload to the digest in large pieces; can give a hasher of
// what it has taken in so far.
class RunDigestSink final : public JsonSink {
 public:
  explicit RunDigestSink(core::Sha256 digest) : digest_(std::move(digest)) { buffer_.reserve(kRevisionDigestBuffer); }

  bool write(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kRevisionDigestBuffer) {
      flush();
      if (bytes.size() >= kRevisionDigestBuffer) {
        digest_.update(bytes);
        return true;
      }
    }
    buffer_.append(bytes);
    return true;
  }

  core::Sha256 taken_in_so_far() {
    flush();
    return digest_.clone();
  }

  std::string finish() {
    flush();
    const core::Sha256Digest digest = digest_.finish();
    return core::hex_encode(core::ByteView(digest.data(), digest.size()));
  }

 private:
  void flush() {
    if (buffer_.empty()) return;
    digest_.update(std::string_view(buffer_));
    buffer_.clear();
  }

  core::Sha256 digest_;
  std::string buffer_;
};

// The payload before and after the items: the thread's payload without its
// items, cut inside the empty brackets. A key cannot occur inside a string
// value (its quotes would be escaped), and the members before the items
// have fixed names, so the first match is the items member.
struct PayloadEnds {
  std::string header;  // up to and with "items":[
  std::string tail;    // from the closing ] on
};

std::optional<PayloadEnds> payload_ends(domain::ChatThread& thread) {
  struct PutBack {
    domain::ChatThread& thread;
    std::vector<domain::ChatItem> items;
    ~PutBack() { thread.items = std::move(items); }
  } put_back{thread, std::move(thread.items)};
  thread.items.clear();
  std::string text;
  StringSink sink(text);
  if (!write_chat_thread_payload(thread, sink)) return std::nullopt;
  const std::size_t at = text.find(kNoItems);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t cut = at + kNoItems.size() - 1;
  return PayloadEnds{.header = text.substr(0, cut), .tail = text.substr(cut)};
}

}  // namespace

std::expected<std::string, ChatApplicationError> live_thread_revision(ActiveChatRunState& state) {
  domain::ChatThread& thread = state.thread;
  if (auto valid = thread.validate_scoped(); !valid) return std::unexpected(chat_error(std::move(valid.error())));
  std::optional<PayloadEnds> ends = payload_ends(thread);
  if (!ends) return thread_revision(thread);
  const std::vector<domain::ChatItem>& items = thread.items;

  const std::shared_ptr<const RunRevisionPrefix>& kept = state.revision.prefix();
  const bool reuse = kept && kept->items <= items.size() && kept->header == ends->header;
  RunDigestSink sink(reuse ? kept->digest.clone() : core::Sha256());
  std::size_t next = 0;
  if (reuse) {
    next = kept->items;
  } else {
    sink.write(ends->header);
  }
  auto write_item = [&](std::size_t at) {
    if (at > 0) sink.write(",");
    write_chat_item_payload(items[at], sink);
  };
  // Everything but the last item, which a streaming turn keeps growing, is
  // kept for next time.
  std::shared_ptr<const RunRevisionPrefix> prefix = reuse ? kept : nullptr;
  const std::size_t settled = items.empty() ? 0 : items.size() - 1;
  if (!reuse || next < settled) {
    for (; next < settled; ++next) write_item(next);
    prefix = std::make_shared<const RunRevisionPrefix>(
        RunRevisionPrefix{.items = next, .header = ends->header, .digest = sink.taken_in_so_far()});
  }
  for (; next < items.size(); ++next) write_item(next);
  sink.write(ends->tail);
  std::string revision = sink.finish();
  state.revision.keep(revision, std::move(prefix));
  return revision;
}

}  // namespace vz::chat
