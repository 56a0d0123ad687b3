/*
 * Zeroes secret buffers and reports each wipe to an optional observer. SecretBytes wipes through
 * the same function, so its wipes are observed too.
 */
#include "remote/kit/secret_bytes.hpp"

#include <atomic>

#include <openssl/crypto.h>

namespace vz::remote::kit {
namespace {

std::atomic<WipeObserver> wipe_observer{nullptr};

}  // namespace

void wipe(std::span<std::uint8_t> bytes) noexcept {
  // Empty spans are not reported, so wiping a moved-from buffer causes no observer call.
  if (bytes.empty()) return;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (WipeObserver observer = wipe_observer.load(std::memory_order_relaxed)) observer(bytes);
}

void observe_wipes(WipeObserver observer) noexcept { wipe_observer.store(observer, std::memory_order_relaxed); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Must come before the assignment, which may free the old buffer or leave old bytes beyond a
    // shorter new value.
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

SecretBytes SecretBytes::concatenation(core::ByteView a, core::ByteView b) {
  core::Bytes joined;
  joined.reserve(a.size() + b.size());
  joined.insert(joined.end(), a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  return SecretBytes(std::move(joined));
}

void SecretBytes::wipe() noexcept {
  kit::wipe(bytes_);
  bytes_.clear();
}

}  // namespace vz::remote::kit
