/*
 * Turns a chat thread into a revision text and holds the gates that compare it, date a change and
 * decide whose chat a thread is. A thread is validated first, then its payload walk feeds a sink
 * that hashes the bytes as they come, and the digest becomes hex text. The bounded form runs the
 * same walk with a byte count placed before the hash. Domain errors leave through one conversion,
 * so callers see chat failures only. Nothing is kept between calls.
 */
#include "chat/service/chat_revision.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "chat/service/views/chat_payload_json.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;

// Collects the payload in a fixed buffer and hands it to the digest a full
// buffer at a time.
class DigestSink final : public JsonSink {
 public:
  DigestSink() : buffer_(std::make_unique<char[]>(kRevisionDigestBuffer)) {}

  bool write(std::string_view bytes) override {
    // One write may span several buffers. With 65,000 bytes held, a write of 1,000 copies 536,
    // flushes at 65,536 and then copies the remaining 464.
    while (!bytes.empty()) {
      const std::size_t room = kRevisionDigestBuffer - used_;
      const std::size_t take = std::min(room, bytes.size());
      std::memcpy(buffer_.get() + used_, bytes.data(), take);
      used_ += take;
      bytes.remove_prefix(take);
      // Flushing as soon as the buffer is full keeps `used_` below its size between rounds, so
      // `room` is at least 1 and the loop advances.
      if (used_ == kRevisionDigestBuffer) flush();
    }
    return true;
  }

  std::string finish() {
    // The last, partly filled buffer has to reach the hasher before it is finished, or the digest
    // would miss the payload's tail.
    flush();
    return revision_of_digest(hasher_.finish());
  }

 private:
  void flush() {
    hasher_.update(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  core::Sha256 hasher_;
};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::expected<void, ChatApplicationError> validated(const domain::ChatThread& thread) {
  if (auto valid = thread.validate_scoped(); !valid) return std::unexpected(chat_error(std::move(valid.error())));
  return {};
}

}  // namespace

ChatApplicationError chat_error(domain::AppError error) {
  switch (error.kind()) {
    case domain::AppErrorKind::InvalidRequest:
      return ChatApplicationError::invalid_request(domain::StaticSentence::from_table(error.sentence()));
    case domain::AppErrorKind::UnsupportedSchema:
      return chat_read_only();
    default:
      return ChatApplicationError::app(std::move(error));
  }
}

ChatApplicationError chat_conflict() { return ChatApplicationError::plain(ChatApplicationErrorKind::Conflict); }
ChatApplicationError chat_not_found() { return ChatApplicationError::plain(ChatApplicationErrorKind::NotFound); }
ChatApplicationError chat_read_only() { return ChatApplicationError::plain(ChatApplicationErrorKind::ReadOnly); }

bool is_revision_text(std::string_view text) {
  return text.size() == kChatRevisionChars && std::all_of(text.begin(), text.end(), is_lower_hex);
}

std::expected<void, ChatApplicationError> check_revision_text(std::string_view text) {
  if (!is_revision_text(text))
    return std::unexpected(ChatApplicationError::invalid_request("The chat revision is invalid."));
  return {};
}

std::expected<std::string, ChatApplicationError> thread_revision(const domain::ChatThread& thread) {
  VZ_TRY(validated(thread));
  DigestSink digest;
  // The digest sink takes everything, so the walk cannot stop early.
  write_chat_thread_payload(thread, digest);
  return digest.finish();
}

std::expected<std::optional<std::string>, ChatApplicationError> bounded_thread_revision(
    const domain::ChatThread& thread, std::uint64_t max_payload_bytes) {
  VZ_TRY(validated(thread));
  // The bytes go to the count first, which stops the walk past the limit.
  class CountedDigest final : public JsonSink {
   public:
    explicit CountedDigest(std::uint64_t limit) : count(limit) {}
    // The count's answer decides whether the digest sees the bytes at all. A payload of exactly
    // the limit passes; one byte more makes this false.
    bool write(std::string_view bytes) override { return count.write(bytes) && digest.write(bytes); }
    CountingWriter count;
    DigestSink digest;
  } sink(max_payload_bytes);
  // Too large is a successful result without a value, so callers can tell it from the error of a
  // thread that failed validation.
  if (!write_chat_thread_payload(thread, sink)) return std::optional<std::string>();
  return sink.digest.finish();
}

std::string revision_of_digest(const core::Sha256Digest& digest) {
  // Two digits per byte: the 32 bytes of a SHA-256 give the 64 characters that is_revision_text
  // asks for.
  return core::hex_encode(core::ByteView(digest.data(), digest.size()));
}

std::expected<void, ChatApplicationError> require_revision(const domain::ChatThread& thread,
                                                           std::string_view expected) {
  // `expected` is not checked for its form here, so a malformed or empty text is a conflict like
  // any other mismatch.
  if (VZ_TRY(thread_revision(thread)) != expected) return std::unexpected(chat_conflict());
  return {};
}

std::int64_t now_unix_ms(const core::Clock& clock) { return std::max<std::int64_t>(clock.now_unix_ms(), 0); }

std::int64_t mutation_time(const core::Clock& clock, const domain::ChatThread& thread) {
  // The result can equal the old stamp, when the clock is behind or in the same millisecond, so
  // stamps do not go back but need not grow.
  return std::max(now_unix_ms(clock), thread.updated_at_unix_ms);
}

bool is_general_chat(const domain::ChatThread& thread) {
  return !thread.profile_id && !thread.routine_id && domain::is_chat_engine(thread.provider);
}

// The owner and engine are looked at before the thread's own validation:
// the domain's validation refuses a thread of an engine that cannot chat or
// a routine chat without an Agent as invalid, and such a thread is simply
// no chat of the caller's.
std::expected<void, ChatApplicationError> require_general_thread(const domain::ChatThread& thread) {
  if (!is_general_chat(thread)) return std::unexpected(chat_not_found());
  return validated(thread);
}

std::expected<void, ChatApplicationError> require_agent_thread(const domain::ChatThread& thread,
                                                               const core::Uuid& agent_id) {
  // Without the nil test, a nil `agent_id` would match a thread whose stored owner is nil too.
  const bool owned = !agent_id.is_nil() && thread.profile_id == agent_id;
  if (!domain::is_chat_engine(thread.provider) || !owned) return std::unexpected(chat_not_found());
  return validated(thread);
}

}  // namespace vz::chat
