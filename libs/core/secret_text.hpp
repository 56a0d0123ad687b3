#pragma once

// Text that holds a secret (a token, a key, a request that may carry one).
// Its bytes, over the whole allocated capacity, are overwritten with zeros
// whenever it lets go of them: on destruction, on assignment, when moved
// from and on `wipe`. A copy is a new secret with the same property.
// A plain value; not synchronised.

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::core {

// Zeros every allocated byte of `text` and empties it; the buffer stays.
void wipe_string(std::string& text) noexcept;

class SecretText {
 public:
  SecretText() = default;
  // A short text is copied out of `text`'s inline buffer, not moved, so
  // that buffer is wiped too.
  explicit SecretText(std::string text) : text_(std::move(text)) { wipe_string(text); }
  explicit SecretText(std::string_view text) : text_(text) {}
  explicit SecretText(const char* text) : text_(text) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  std::string_view reveal() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // For filling in place (a receive buffer). Growing it must not
  // reallocate a buffer that already holds secret bytes: reserve first.
  std::string& buffer() { return text_; }

  // Zeros every allocated byte, then empties the text (keeping its buffer).
  void wipe() noexcept;

  friend bool operator==(const SecretText& a, std::string_view b) { return a.text_ == b; }

 private:
  std::string text_;
};

}  // namespace vz::core
