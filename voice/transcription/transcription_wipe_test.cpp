// unity-build: excluded (replaces the program's global operator new and delete)
//
// A transcription leaves no copy of its access tokens behind in memory it
// gives back, through a refused first upload and a second one: a watching
// allocator scans every block freed while it runs for the tokens' marker.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/bearer_token_source.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/freed_memory_watch.hpp"
#include "voice/transcription/velmora_voice_transcriber.hpp"

namespace vz::voice {
namespace {

using vz::testing::marked;
using vz::testing::marked_blocks_freed_by;

class MarkedTokens final : public account::BearerTokenSource {
 public:
  boost::asio::awaitable<std::optional<core::SecretText>> token() override { co_return marked(3); }
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override { co_return marked(3); }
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
  auto transport = std::make_shared<RefusingOnce>();
  const account::HostedClient client(transport, "0.3.4");
  auto api = std::make_shared<const hosted::VelmoraBearerApi>(
      hosted::BearerClients{client, client, client, client, client, client, {}},
      *account::parse_origin("https://api.velmora.example/"));
  auto bearer = std::make_shared<hosted::BearerHandle>(hosted::BearerHandle{api, std::make_shared<MarkedTokens>()});
  boost::asio::io_context io;
  auto transcriber =
      std::make_shared<VelmoraVoiceTranscriber>(bearer, std::make_shared<core::SystemClock>(), io.get_executor());
  std::vector<std::int16_t> samples(16'000, 100);

  std::expected<std::string, VoiceTranscriptionError> text;
  EXPECT_EQ(marked_blocks_freed_by([&] {
              text = vz::testing::run_to_completion(io, transcriber->transcribe(std::move(samples)));
              vz::testing::run_to_completion(io, transcriber->stop());
            }),
            0);
  EXPECT_EQ(text, "ok");
  EXPECT_EQ(transport->exchanges(), 2);
}

}  // namespace
}  // namespace vz::voice
