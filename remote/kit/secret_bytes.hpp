#pragma once

// Buffers that hold key material. Their bytes are overwritten with zeros
// before the memory is released: on destruction, on assignment and when
// moved from. Every wipe of the kit goes through `wipe`, which tests can
// watch (`observe_wipes`) to see that a secret really was overwritten.
// Plain values; not synchronised.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "libs/core/text/bytes.hpp"

namespace vz::remote::kit {

// Overwrites `bytes` with zeros in a way the optimiser keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// For tests: called with each span right after `wipe` zeroed it (nullptr
// stops the calls). Set it while no other thread wipes.
using WipeObserver = void (*)(std::span<const std::uint8_t> wiped);
void observe_wipes(WipeObserver observer) noexcept;

// A fixed-size secret held inline.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  SecretArray(const SecretArray& other) = default;
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  core::ByteView view() const { return bytes_; }
  void wipe() noexcept { kit::wipe(bytes_); }

  // In constant time.
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < N; ++i) difference |= a.bytes_[i] ^ b.bytes_[i];
    return difference == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey32 = SecretArray<32>;

// A secret of any length on the heap.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(core::Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(core::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  // a ‖ b in one allocation of exactly that size, so no partial copy is
  // left behind by a growing buffer.
  static SecretBytes concatenation(core::ByteView a, core::ByteView b);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  core::ByteView view() const { return bytes_; }
  // Zeros the bytes and empties the buffer.
  void wipe() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  core::Bytes bytes_;
};

}  // namespace vz::remote::kit
