#pragma once

// The revision of a live run's working copy without digesting its whole
// transcript on every change.
//
// A streaming turn changes the end of its thread (the growing answer, the
// status, the times) while the items before it stay as they are, and every
// reader's reply carries the revision of the copy as it is now. The digest
// of the payload up to the last item but one is kept with the cached
// revision; the next revision digests only what follows it. Whoever changes
// the copy empties the cache, which drops the kept digest too; only a batch
// of engine events, which knows the first item it changed, keeps the digest
// of the items before that one (`reset_from_item`).
//
// Call with the run's state locked.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "domain/chat/chat_application_error.hpp"
#include "libs/core/crypto.hpp"

namespace vz::chat {

struct ActiveChatRunState;

// The digest of a payload's beginning: what the thread writes before its
// items, then its first `items` items. Never changed once made, so copies
// of the run state share it.
struct RunRevisionPrefix {
  std::size_t items = 0;
  std::string header;  // the bytes before the first item, checked before use
  core::Sha256 digest;
};

// The working copy's cached revision (reads like an optional text) and the
// kept digest of its beginning.
class RunRevisionCache {
 public:
  RunRevisionCache() = default;
  // A revision computed elsewhere: nothing is known of its parts.
  RunRevisionCache& operator=(std::string text) {
    text_ = std::move(text);
    prefix_.reset();
    return *this;
  }

  // Read as the optional text it stands for.
  operator const std::optional<std::string>&() const { return text_; }  // NOLINT(google-explicit-constructor)
  explicit operator bool() const { return text_.has_value(); }
  bool has_value() const { return text_.has_value(); }
  const std::string& operator*() const { return *text_; }
  friend bool operator==(const RunRevisionCache& cache, const std::string& text) { return cache.text_ == text; }

  // The copy changed: the revision and the kept digest go.
  void reset() {
    text_.reset();
    prefix_.reset();
  }
  // The copy changed, but no item before `first_changed`.
  void reset_from_item(std::size_t first_changed) {
    text_.reset();
    if (prefix_ && prefix_->items > first_changed) prefix_.reset();
  }

  const std::shared_ptr<const RunRevisionPrefix>& prefix() const { return prefix_; }
  void keep(std::string text, std::shared_ptr<const RunRevisionPrefix> prefix) {
    text_ = std::move(text);
    prefix_ = std::move(prefix);
  }

 private:
  std::optional<std::string> text_;
  std::shared_ptr<const RunRevisionPrefix> prefix_;
};

// The working copy's revision, as thread_revision gives it (the same
// validation first, the same failures), from the kept digest where it
// serves; keeps the revision and a new digest in the state's cache.
std::expected<std::string, domain::ChatApplicationError> live_thread_revision(ActiveChatRunState& state);

}  // namespace vz::chat
