// unity-build: excluded (replaces the program's global operator new and delete)
//
// A transcription leaves no copy of its access tokens behind in memory it
// gives back, through a refused first upload and a second one: a watching
// allocator scans every block freed while it runs for the tokens' marker.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "account/bearer_token_source.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "tests/support/async_test.hpp"
#include "voice/velmora_voice_transcriber.hpp"

namespace {

constexpr std::string_view kMarker = "VzSecretMarker";

std::atomic<bool> watching{false};
std::atomic<int> marked_blocks{0};

void scan(void* block) {
  if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
  const std::size_t size = malloc_usable_size(block);
  const std::string_view bytes(static_cast<const char*>(block), size);
  if (bytes.find(kMarker) != std::string_view::npos) marked_blocks.fetch_add(1);
}

}  // namespace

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
  scan(block);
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

namespace vz::voice {
namespace {

// A token of three markers, written straight into its own buffer.
core::SecretText marked() {
  core::SecretText text;
  text.buffer().reserve(3 * kMarker.size());
  for (int i = 0; i < 3; ++i) text.buffer().append(kMarker);
  return text;
}

class MarkedTokens final : public account::BearerTokenSource {
 public:
  boost::asio::awaitable<std::optional<core::SecretText>> token() override { co_return marked(); }
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override { co_return marked(); }
};

// Refuses the first upload's token and answers the second; keeps nothing
// of what it is sent.
class RefusingOnce final : public platform::HttpTransport {
 public:
  boost::asio::awaitable<std::expected<void, platform::HttpExchangeFailure>> exchange(
      platform::HttpRequest, platform::HttpResponseSink& sink) const override {
    if (exchanges_.fetch_add(1) == 0) {
      if (!sink.on_head(401, {})) co_return std::unexpected(platform::HttpExchangeFailure::Stopped);
      co_return std::expected<void, platform::HttpExchangeFailure>{};
    }
    if (!sink.on_head(200, {{"content-type", "application/json"}}) || !sink.on_body(R"({"text":"ok"})")) {
      co_return std::unexpected(platform::HttpExchangeFailure::Stopped);
    }
    co_return std::expected<void, platform::HttpExchangeFailure>{};
  }
  int exchanges() const { return exchanges_.load(); }

 private:
  mutable std::atomic<int> exchanges_{0};
};

TEST(TranscriptionTokenWipe, BothAttemptsWipeTheirTokenCopies) {
  // The watch itself: a marked text that nobody wiped is seen.
  marked_blocks = 0;
  watching = true;
  {
    std::string plain;
    plain.reserve(64);
    plain.append(kMarker).append(kMarker);
  }
  watching = false;
  ASSERT_EQ(marked_blocks.load(), 1);

  auto transport = std::make_shared<RefusingOnce>();
  const account::HostedClient client(transport, "0.3.4");
  auto api = std::make_shared<const hosted::VelmoraBearerApi>(
      hosted::BearerClients{client, client, client, client, client, client},
      *account::parse_origin("https://api.velmora.example/"));
  auto bearer = std::make_shared<hosted::BearerHandle>(hosted::BearerHandle{api, std::make_shared<MarkedTokens>()});
  boost::asio::io_context io;
  auto transcriber = std::make_shared<VelmoraVoiceTranscriber>(bearer, std::make_shared<core::SystemClock>(),
                                                               io.get_executor());
  std::vector<std::int16_t> samples(16'000, 100);

  marked_blocks = 0;
  watching = true;
  auto text = vz::testing::run_to_completion(io, transcriber->transcribe(std::move(samples)));
  vz::testing::run_to_completion(io, transcriber->stop());
  watching = false;
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(transport->exchanges(), 2);
  EXPECT_EQ(marked_blocks.load(), 0);
}

}  // namespace
}  // namespace vz::voice
