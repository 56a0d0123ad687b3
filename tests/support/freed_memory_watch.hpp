#pragma once

// A watch over the memory a test program gives back: the program's global
// operator new and delete are replaced (all on malloc and free), and while
// `marked_blocks_freed_by` runs its body, every block freed is scanned for
// the secret markers. Secrets a test makes of markers must therefore be
// zeroed before their memory goes, or the watch counts them.
//
// It defines the replacement operators: include it from one source file of
// a test program only, and keep that file out of unity batches
// ("// unity-build: excluded"). Tests only.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "libs/core/secret_text.hpp"

namespace vz::testing {

inline constexpr std::string_view kSecretMarker = "VzSecretMarker";
// For secrets that must be lower-case hexadecimal.
inline constexpr std::string_view kHexSecretMarker = "c0dec0defacefeed";

namespace freed_memory {

inline std::atomic<bool> watching{false};
inline std::atomic<int> marked_blocks{0};

inline void scan(void* block) {
  if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(block);
  const std::string_view bytes(static_cast<const char*>(block), size);
  if (bytes.find(kSecretMarker) != std::string_view::npos || bytes.find(kHexSecretMarker) != std::string_view::npos) {
    marked_blocks.fetch_add(1);
  }
}

}  // namespace freed_memory

// A secret of `repeats` markers (then `tail`), written straight into its
// own buffer so no other copy of it exists.
inline core::SecretText marked(std::size_t repeats, std::string_view tail = {},
                               std::string_view marker = kSecretMarker) {
  core::SecretText text;
  text.buffer().reserve(repeats * marker.size() + tail.size());
  for (std::size_t i = 0; i < repeats; ++i) text.buffer().append(marker);
  text.buffer().append(tail);
  return text;
}

// Counts the freed blocks that held a marker while `body` ran.
template <typename F>
int marked_blocks_freed_by(F&& body) {
  freed_memory::marked_blocks = 0;
  freed_memory::watching = true;
  body();
  freed_memory::watching = false;
  return freed_memory::marked_blocks.load();
}

}  // namespace vz::testing

// Every form of operator new and delete is replaced, all of them on malloc
// and free: a form left to the library would pair its own allocation with
// one of these (a sanitizer reports that as a mismatch).
namespace {

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
  return std::aligned_alloc(align, rounded);
}
void* allocated(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void release(void* block) noexcept {
  vz::testing::freed_memory::scan(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocated(allocate(size)); }
void* operator new[](std::size_t size) { return allocated(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocated(allocate(size, alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocated(allocate(size, alignment)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
