#include "agents/provider_accounts/codex_rpc.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "agents/process/program_run.hpp"
#include "libs/core/async/deadline.hpp"

namespace vz::agents::provider_accounts {
namespace {

constexpr AccountError kCodexSignInFailed{AccountProvider::Codex, AccountErrorKind::SignInFailed};
constexpr AccountError kCodexStorage{AccountProvider::Codex, AccountErrorKind::Storage};
constexpr std::string_view kLoginCompleted = "account/login/completed";

boost::asio::awaitable<void> end_app_server(std::shared_ptr<LifeBoundProcess> process) {
  auto ending = process->terminate_process_tree();
  (void)co_await std::move(ending);
  process.reset();
}

// Whether `value` is a response to request `id`: a non-negative integer
// id, never text or a fraction.
bool answers(const core::Json& value, std::uint64_t id) {
  if (!value.is_object()) return false;
  const auto found = value.find("id");
  if (found == value.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
  if (found->is_number_integer()) return found->get<std::int64_t>() >= 0 && found->get<std::uint64_t>() == id;
  return false;
}

// Back-slashes, white space and control characters, which a browser's URL
// parser would strip or rewrite rather than refuse.
bool has_refused_characters(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\\' || byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace

Rpc::Rpc(CodexRpcContext context, std::shared_ptr<LifeBoundProcess> process, ProviderOutputReceiver output)
    : context_(std::move(context)),
      process_(std::move(process)),
      output_(std::make_unique<ProviderOutputReceiver>(std::move(output))) {}

Rpc::~Rpc() { end(); }

Rpc& Rpc::operator=(Rpc&& other) noexcept {
  if (this == &other) return *this;
  end();
  context_ = std::move(other.context_);
  process_ = std::move(other.process_);
  output_ = std::move(other.output_);
  next_id_ = other.next_id_;
  login_outcome_ = other.login_outcome_;
  over_ = other.over_;
  return *this;
}

void Rpc::end() {
  // Closed with the client, so that nothing fills a channel nobody reads.
  output_.reset();
  over_ = true;
  if (process_ && context_.ends) context_.ends->start(end_app_server(std::move(process_)), "codex_accounts.end_rpc");
  process_.reset();
}

boost::asio::awaitable<std::expected<Rpc, AccountError>> Rpc::open(const CodexRpcContext& context,
                                                                  const CodexHome& home) {
  auto folder = ProviderWorkingDirectory::try_from_backend_path(home.path());
  if (!folder) co_return std::unexpected(kCodexStorage);
  auto launch = ProviderProcessLaunch::try_new_with_additional_directories(
      domain::AgentEngine::Codex, {"app-server"}, std::move(*folder), ProviderInputMode::NdjsonFrames);
  if (!launch) co_return std::unexpected(kCodexSignInFailed);
  auto homed = ProviderProcessLaunch::with_codex_home(std::move(*launch), home);
  if (!homed) co_return std::unexpected(kCodexSignInFailed);
  co_return co_await start(context, std::move(*homed));
}

boost::asio::awaitable<std::expected<Rpc, AccountError>> Rpc::open_in(const CodexRpcContext& context,
                                                                     ProviderWorkingDirectory folder) {
  auto launch = ProviderProcessLaunch::try_new_with_additional_directories(
      domain::AgentEngine::Codex, {"app-server"}, std::move(folder), ProviderInputMode::NdjsonFrames);
  if (!launch) co_return std::unexpected(kCodexSignInFailed);
  co_return co_await start(context, std::move(*launch));
}

boost::asio::awaitable<std::expected<Rpc, AccountError>> Rpc::start(const CodexRpcContext& context,
                                                                   ProviderProcessLaunch launch) {
  if (!context.backend || !context.clock || !context.ends) co_return std::unexpected(kCodexSignInFailed);
  // Its life ends with the exit `next` reads, or with an end of its tree
  // that succeeded. It runs under no account: it uses the home its launch
  // names, or its own, and holds no lease.
  auto running = run_program(context.backend,
                             {.start = {.purpose = ProgramPurpose::CodexAppServer,
                                        .engine = domain::AgentEngine::Codex,
                                        .id = core::Uuid::v4()},
                              .launch = std::move(launch),
                              .start_deadline = kCodexSpawnLimit},
                             *context.clock);
  auto run = co_await std::move(running);
  if (!run) co_return std::unexpected(kCodexSignInFailed);
  Rpc client(context, std::move(run->process), std::move(run->output));
  auto initializing =
      client.request("initialize", core::Json{{"clientInfo", {{"name", "velmora-zenth"}, {"version", "1.0.0"}}}});
  if (!co_await std::move(initializing)) co_return std::unexpected(kCodexSignInFailed);
  auto notifying = client.send(core::Json{{"method", "initialized"}});
  if (!co_await std::move(notifying)) co_return std::unexpected(kCodexSignInFailed);
  co_return std::move(client);
}

boost::asio::awaitable<std::expected<void, AccountError>> Rpc::send(core::Json message) {
  if (!process_) co_return std::unexpected(kCodexSignInFailed);
  auto writing = process_->write_ndjson_frame(core::write_sorted_json(message));
  if (!co_await std::move(writing)) co_return std::unexpected(kCodexSignInFailed);
  co_return std::expected<void, AccountError>{};
}

boost::asio::awaitable<std::optional<core::Json>> Rpc::next() {
  while (!over_ && output_) {
    auto waiting = output_->wait_ready();
    co_await std::move(waiting);
    std::optional<ProviderOutputEvent> event = output_->try_recv();
    const auto* exited = event ? std::get_if<ProviderOutputEvent::Exited>(&event->value) : nullptr;
    if (!event || exited != nullptr) {
      if (process_) process_->exited(exited != nullptr ? exited->status.code : std::nullopt);
      over_ = true;
      break;
    }
    const auto* line = std::get_if<ProviderOutputEvent::Output>(&event->value);
    if (!line) co_return std::nullopt;
    if (line->stream == ProviderStream::Stderr) continue;
    if (line->text.size() > kMaxCodexLineBytes) co_return std::nullopt;
    auto value = core::parse_json(line->text);
    if (!value) co_return std::nullopt;
    if (value->is_object()) {
      const auto method = value->find("method");
      if (method != value->end() && method->is_string() && method->get_ref<const std::string&>() == kLoginCompleted) {
        const core::Json* success = nullptr;
        if (const auto params = value->find("params"); params != value->end() && params->is_object()) {
          if (const auto flag = params->find("success"); flag != params->end()) success = &*flag;
        }
        login_outcome_ = success != nullptr && success->is_boolean() && success->get<bool>();
      }
    }
    co_return std::move(*value);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Rpc::Result> Rpc::request(std::string method, core::Json params) {
  const std::uint64_t id = ++next_id_;
  auto sending = send(core::Json{{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}});
  if (!co_await std::move(sending)) co_return std::unexpected(kCodexSignInFailed);
  const core::SteadyTime deadline = context_.clock->now_monotonic() + kCodexRequestLimit;
  for (;;) {
    auto receiving = core::with_deadline(*context_.clock, deadline, next());
    std::optional<std::optional<core::Json>> value = co_await std::move(receiving);
    if (!value || !*value) co_return std::unexpected(kCodexSignInFailed);
    core::Json& message = **value;
    if (!answers(message, id)) continue;
    if (!message.contains("result") || message.contains("error")) co_return std::unexpected(kCodexSignInFailed);
    co_return std::move(message["result"]);
  }
}

std::expected<core::WebUrl, AccountError> login_url(std::string_view text, const CodexSignInHosts& allowed) {
  if (has_refused_characters(text)) return std::unexpected(kCodexSignInFailed);
  std::optional<core::WebUrl> url = core::parse_web_url(text);
  if (!url || url->scheme != "https" || url->has_user || url->has_password || url->port || url->host_is_ipv4) {
    return std::unexpected(kCodexSignInFailed);
  }
  if (std::ranges::find(allowed.hosts, url->host) == allowed.hosts.end()) return std::unexpected(kCodexSignInFailed);
  return std::move(*url);
}

}  // namespace vz::agents::provider_accounts
