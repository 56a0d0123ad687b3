#include "libs/core/secret_text.hpp"

#include <openssl/crypto.h>

namespace vz::core {

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity never reallocates, so the bytes past the end
  // (an earlier, longer content) are reached through the string itself.
  text.resize(text.capacity());
  // OPENSSL_cleanse is not optimised away, unlike a plain memset before free.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void SecretText::wipe() noexcept { wipe_string(text_); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  // A short text is copied out of the other's inline buffer, not moved.
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

}  // namespace vz::core
