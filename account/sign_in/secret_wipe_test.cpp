// unity-build: excluded (replaces the program's global operator new and delete)
//
// The sign-in values leave no secret behind in memory they give back: a
// watching allocator scans every block freed while a case runs for the
// marker its secrets are made of.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "account/hosted_service/velmora_auth_api.hpp"
#include "account/values/sign_in_values.hpp"
#include "account/vault/stored_auth_record.hpp"
#include "tests/support/freed_memory_watch.hpp"

namespace vz::account {
namespace {

using vz::testing::marked;
using vz::testing::marked_blocks_freed_by;
constexpr std::string_view kMarker = vz::testing::kSecretMarker;
constexpr std::string_view kHexMarker = vz::testing::kHexSecretMarker;

TEST(SecretWipe, TheWatchSeesAPlainTextThatWasNotWiped) {
  EXPECT_EQ(marked_blocks_freed_by([] {
              std::string plain;
              plain.reserve(64);
              plain.append(kMarker).append(kMarker);
            }),
            1);
}

TEST(SecretWipe, RefusedAndDroppedSecretsAreZeroedBeforeTheirMemoryGoes) {
  EXPECT_EQ(marked_blocks_freed_by([] {
              // Too long, then a control character: both refused.
              (void)SignInState::create(marked(4'096 / kMarker.size() + 1));
              (void)AuthorizationCode::create(marked(4, "\n"));
              // Accepted, cloned, replaced and dropped.
              auto code = AuthorizationCode::create(marked(4));
              ASSERT_TRUE(code);
              AuthorizationCode copy = code->clone();
              copy = std::move(*code);
            }),
            0);
}

TEST(SecretWipe, ARefusedTokenPairWipesBothTokens) {
  EXPECT_EQ(marked_blocks_freed_by([] {
              // Each token within its limit, the pair over its total.
              auto refused = SessionTokens::create("user-1", marked(16'384 / kMarker.size()),
                                                   marked(4'097 / kMarker.size() + 1));
              EXPECT_FALSE(refused);
              auto tokens = SessionTokens::create("user-1", marked(3), marked(3));
              ASSERT_TRUE(tokens);
              SessionTokens second = tokens->clone();
            }),
            0);
}

// A service that is always busy, and keeps nothing of what it is sent.
class BusyTransport final : public platform::HttpTransport {
 public:
  boost::asio::awaitable<std::expected<void, platform::HttpExchangeFailure>> exchange(
      platform::HttpRequest, platform::HttpResponseSink& sink) const override {
    if (!sink.on_head(503, {})) co_return std::unexpected(platform::HttpExchangeFailure::Stopped);
    co_return std::expected<void, platform::HttpExchangeFailure>{};
  }
};

TEST(SecretWipe, AnAnswerBodyLeavesNoCopyInBuffersItOutgrewOrNeverHandedOut) {
  EXPECT_EQ(marked_blocks_freed_by([] {
              // No declared length: the body grows piece by piece, then the
              // connection breaks and the body is never handed out.
              ResponseFinisher finisher;
              ASSERT_TRUE(finisher.on_head(200, {{"content-type", "application/json"}}));
              for (int i = 0; i < 64; ++i) ASSERT_TRUE(finisher.on_body(marked(8).reveal()));
              EXPECT_FALSE(std::move(finisher).finish(platform::HttpExchangeFailure::BodyBroken));
            }),
            0);
}

boost::asio::awaitable<void> exchange_failure(const VelmoraAuthApi& api, const AuthRedirectUri& redirect,
                                              AuthorizationCode code, const InstallationFingerprint& fingerprint,
                                              const PkceVerifier& verifier, std::optional<SignInApiFailure>& failure) {
  auto exchanging = api.exchange_code(redirect, std::move(code), fingerprint, verifier);
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) failure = exchanged.error();
}

TEST(SecretWipe, TheCodeHandedToAnExchangeIsWipedWhetherSentOrRefused) {
  const VelmoraAuthApi api(HostedClient(std::make_shared<BusyTransport>(), "0.3.4"),
                           *parse_origin("https://api.velmora.example/"), *parse_origin("https://velmora.example/"),
                           nullptr);
  auto redirect = AuthRedirectUri::create("http://127.0.0.1:49152/callback?corlith_nonce=" + std::string(43, 'n'));
  auto fingerprint = InstallationFingerprint::create(core::SecretText(std::string(40, 'f')));
  auto verifier = PkceVerifier::generate();
  ASSERT_TRUE(redirect && fingerprint && verifier);
  const auto exchange = [&](core::SecretText text) {
    auto code = AuthorizationCode::create(std::move(text));
    ASSERT_TRUE(code);
    boost::asio::io_context io;
    std::optional<SignInApiFailure> failure;
    boost::asio::co_spawn(io, exchange_failure(api, *redirect, std::move(*code), *fingerprint, *verifier, failure),
                          boost::asio::detached);
    io.run();
    EXPECT_TRUE(failure.has_value());
  };
  EXPECT_EQ(marked_blocks_freed_by([&] {
              exchange(marked(4, {}, kHexMarker));                 // sent: the service is busy
              exchange(marked(4, "zzzzzzzz"));                      // refused: not hexadecimal
            }),
            0);
}

// Edits a copy of a stored record in a buffer that never grows: `from`
// becomes `to` (no longer than it).
core::SecretText edited(const platform::SecretBytes& text, std::string_view from, std::string_view to) {
  core::SecretText copy;
  copy.buffer().reserve(text.size());
  copy.buffer().append(core::as_text(text.view()));
  const std::size_t at = copy.buffer().find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) copy.buffer().replace(at, from.size(), to);
  return copy;
}

TEST(SecretWipe, TheStoredRecordLeavesNoTokenBehind) {
  EXPECT_EQ(marked_blocks_freed_by([] {
              auto user = domain::AuthUser::create("user-1", "ada@example.com", true, {"admin"});
              // The quote is escaped in the text: read back in two pieces.
              auto tokens = SessionTokens::create("user-1", marked(3, "\""), marked(2));
              auto fingerprint = InstallationFingerprint::create(marked(1));
              ASSERT_TRUE(user && tokens && fingerprint);
              auto session = ActiveSession::create(3, std::move(*user), std::move(*tokens), std::move(*fingerprint));
              ASSERT_TRUE(session);
              const SessionRecord record(std::move(*session));
              auto text = encode_auth_record(record);
              ASSERT_TRUE(text);
              // Decoded whole, refused after the tokens were read, and
              // passed over by the version probe.
              EXPECT_TRUE(decode_auth_record(core::as_text(text->view())));
              EXPECT_FALSE(decode_auth_record(edited(*text, "\"ada@example.com\"", "\"ada\"").reveal()));
              EXPECT_FALSE(decode_auth_record(edited(*text, "\"kind\":\"active\"", "\"kind\":\"other\"").reveal()));
            }),
            0);
}

}  // namespace
}  // namespace vz::account
