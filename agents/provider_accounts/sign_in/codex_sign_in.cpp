#include "agents/provider_accounts/sign_in/codex_sign_in.hpp"

#include <utility>

#include "libs/core/deadline.hpp"
#include "libs/core/log.hpp"

namespace vz::agents::provider_accounts {
namespace {

template <typename T>
using Result = std::expected<T, AccountError>;

constexpr AccountError kCodexFailed{AccountProvider::Codex, AccountErrorKind::SignInFailed};

// The text at `pointer` of `value`, when it is text.
std::optional<std::string> text_at(const core::Json& value, const char* pointer) {
  const core::Json::json_pointer where(pointer);
  if (!value.contains(where) || !value.at(where).is_string()) return std::nullopt;
  return value.at(where).get<std::string>();
}

}  // namespace

CodexSignIn::CodexSignIn(Options options)
    : options_(std::move(options)), ends_(std::make_shared<core::TaskSet>(options_.executor)) {}

boost::asio::awaitable<void> CodexSignIn::after_connected() const {
  if (!options_.after_connected) co_return;
  auto following = options_.after_connected();
  co_await std::move(following);
}

boost::asio::awaitable<Result<CompletedSignIn>> CodexSignIn::login(std::optional<core::Uuid> account) const {
  auto logging_in =
      login_account(*options_.accounts, account, [this](Account pending) { return sign_in(std::move(pending)); });
  co_return co_await std::move(logging_in);
}

// Starts the browser sign-in and waits for its end: the address checked,
// then opened, then the completion within 300 seconds of the browser
// request returning.
boost::asio::awaitable<Result<void>> CodexSignIn::browse(Rpc& rpc) const {
  auto starting = rpc.request("account/login/start", core::Json{{"type", "chatgpt"}});
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  if (!started->is_object() || !started->contains("authUrl") || !(*started)["authUrl"].is_string()) {
    co_return std::unexpected(kCodexFailed);
  }
  auto address = login_url((*started)["authUrl"].get_ref<const std::string&>(), options_.hosts);
  if (!address || !options_.browser) co_return std::unexpected(kCodexFailed);
  auto opening = options_.browser->open_system_browser(address->serialized);
  if (!co_await std::move(opening)) co_return std::unexpected(kCodexFailed);
  const core::SteadyTime deadline = options_.clock->now_monotonic() + kCodexBrowserLimit;
  while (!rpc.login_outcome()) {
    auto waiting = core::with_deadline(*options_.clock, deadline, rpc.next());
    std::optional<std::optional<core::Json>> message = co_await std::move(waiting);
    if (!message || !*message) co_return std::unexpected(kCodexFailed);
  }
  if (!*rpc.login_outcome()) co_return std::unexpected(kCodexFailed);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<Identity>> CodexSignIn::sign_in(Account pending) const {
  if (options_.keyring_answers) {
    auto asking = options_.keyring_answers();
    if (!co_await std::move(asking)) {
      co_return std::unexpected(AccountError{AccountProvider::Codex, AccountErrorKind::KeyringUnavailable});
    }
  }
  auto finding =
      options_.accounts->on_store<CodexHome>([id = pending.id](RegistryStore& store) { return store.home(id, true); });
  auto home = co_await std::move(finding);
  if (!home) co_return std::unexpected(home.error());
  const CodexRpcContext context{
      .backend = options_.backend ? options_.backend() : nullptr, .clock = options_.clock, .ends = ends_};
  auto opening = Rpc::open(context, *home);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  Rpc& rpc = *opened;
  auto browsing = browse(rpc);
  if (auto browsed = co_await std::move(browsing); !browsed) co_return std::unexpected(browsed.error());
  auto reading = rpc.request("account/read", core::Json{{"refreshToken", true}});
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  std::optional<std::string> email = text_at(*read, "/account/email");
  if (!email) co_return std::unexpected(kCodexFailed);
  Identity identity{.email = std::move(*email), .plan = text_at(*read, "/account/planType")};
  if (pending.email && !same_email(*pending.email, identity.email)) {
    auto signing_out = rpc.request("account/logout", core::Json::object());
    if (!co_await std::move(signing_out)) core::log_warn("codex_accounts.mismatched_login_not_signed_out");
    co_return std::unexpected(AccountError{AccountProvider::Codex, AccountErrorKind::DifferentAccount});
  }
  co_return identity;
}

}  // namespace vz::agents::provider_accounts
