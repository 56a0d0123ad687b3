// `update_download`, in the order its steps run; the first failure answers,
// and every failure from the file's creation on removes the file:
//   1-2. the main window (the catalog's check), then the operation lock;
//   3. a staged release answers at once; without a candidate nothing is
//      ready; otherwise the candidate is copied out;
//   4-5. the update target, and the candidate's address checked again;
//   6-8. the signature: present, decodable, of the built-in key and
//      prehashed;
//   9. GET with redirects off, within the candidate's time-out (1,800 s);
//      a status outside 2xx or an announced length above the bound fails;
//   10-11. the progress counters reset, the private file created, and the
//      body written, hashed (BLAKE2b-512 and SHA-256) and counted chunk by
//      chunk, never past the bound;
//   12. the file forced to disk;
//   13-15. the signature, the trusted comment, then the announced length;
//   16-18. the digest kept and the release staged.
// The body is handled on the client's blocking thread as it arrives, so
// the file is never held in memory whole.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <strings.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "updates/app_update_state.hpp"
#include "updates/installer_stream.hpp"
#include "updates/minisign.hpp"
#include "updates/update_commands.hpp"
#include "updates/update_rules.hpp"

namespace vz::updates {
namespace {

std::unexpected<UpdateError> failed() { return std::unexpected(UpdateError::Failed); }

std::optional<std::uint64_t> declared_length(const std::vector<platform::HttpHeaderLine>& headers) {
  for (const auto& header : headers) {
    if (header.name != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(header.value.data(), header.value.data() + header.value.size(), length);
    if (error != std::errc() || end != header.value.data() + header.value.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

enum class Stop : std::uint8_t { None, Status, TooLarge, FileCreation, Overflow, Exceeded, Write };

Stop stop_for(InstallerStream::Refusal refusal) {
  switch (refusal) {
    case InstallerStream::Refusal::Overflow:
      return Stop::Overflow;
    case InstallerStream::Refusal::Exceeded:
      return Stop::Exceeded;
    case InstallerStream::Refusal::Write:
      return Stop::Write;
  }
  return Stop::Write;
}

// Takes the answer as it arrives, on the client's thread.
class InstallerSink final : public platform::HttpResponseSink {
 public:
  InstallerSink(AppUpdateState& state, MinisignVerifier& verifier) : state_(state), verifier_(verifier) {}

  bool on_head(std::uint16_t code, const std::vector<platform::HttpHeaderLine>& headers) override {
    status = code;
    if (code < 200 || code > 299) return stop(Stop::Status);
    declared = declared_length(headers);
    if (declared && *declared > state_.settings().size_bound) return stop(Stop::TooLarge);
    state_.reset_progress(declared.value_or(0));
    file = InstallerStream::create(update_temporary_folder(state_.settings()), state_.settings().size_bound, verifier_);
    if (!file) return stop(Stop::FileCreation);
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (auto taken = file->take(piece); !taken) return stop(stop_for(taken.error()));
    state_.set_downloaded(file->count());
    return true;
  }

  std::uint16_t status = 0;
  std::optional<std::uint64_t> declared;
  Stop stopped = Stop::None;
  std::optional<InstallerStream> file;

  std::uint64_t count() const { return file ? file->count() : 0; }

 private:
  bool stop(Stop why) {
    stopped = why;
    return false;
  }

  AppUpdateState& state_;
  MinisignVerifier& verifier_;
};

std::string_view exchange_error(platform::HttpExchangeFailure failure) {
  switch (failure) {
    case platform::HttpExchangeFailure::NotSent:
      return "the request could not be sent or was not answered";
    case platform::HttpExchangeFailure::Untrusted:
      return "the release host's certificate was not trusted";
    case platform::HttpExchangeFailure::BodyBroken:
      return "the download broke off";
    case platform::HttpExchangeFailure::Stopped:
      return "the download was stopped";
  }
  return "the request failed";
}

// What a stopped or failed exchange answers, with its event.
std::unexpected<UpdateError> exchange_refused(const InstallerSink& sink, platform::HttpExchangeFailure failure,
                                              std::uint64_t bound) {
  switch (sink.stopped) {
    case Stop::Status:
      core::log_warn("app_update.download_status_failed", {{"status", sink.status}});
      return failed();
    case Stop::TooLarge:
      core::log_warn("app_update.download_too_large", {{"content_length", *sink.declared}, {"maximum", bound}});
      return failed();
    case Stop::Exceeded:
      core::log_warn("app_update.download_exceeded_limit", {{"downloaded", sink.count()}, {"maximum", bound}});
      return failed();
    case Stop::FileCreation:
    case Stop::Overflow:
    case Stop::Write:
      return failed();
    case Stop::None:
      break;
  }
  if (failure == platform::HttpExchangeFailure::BodyBroken) {
    core::log_warn("app_update.download_stream_failed", {{"error", exchange_error(failure)}});
  } else {
    core::log_warn("app_update.download_failed", {{"error", exchange_error(failure)}});
  }
  return failed();
}

platform::HttpRequest installer_request(const UpdateCandidate& candidate, const UpdateSettings& settings) {
  platform::HttpRequest request{
      .method = platform::HttpMethod::Get, .url = candidate.update.download_url, .headers = {}, .body = {}};
  bool accept = false;
  for (const auto& [name, value] : candidate.update.headers) {
    accept = accept || (name.size() == 6 && strncasecmp(name.c_str(), "accept", 6) == 0);
    request.headers.push_back({name, core::SecretText(value)});
  }
  if (!accept) request.headers.push_back({"Accept", core::SecretText("application/octet-stream")});
  request.route.connect_to = settings.connect_to;
  return request;
}

// An installer is read from the connection in big pieces.
constexpr std::size_t kReceiveBuffer = 512u << 10;

platform::NativeHttpSettings client_settings(const UpdateCandidate& candidate, const UpdateSettings& settings) {
  const std::chrono::seconds total = candidate.update.timeout.value_or(kDownloadTimeout);
  return platform::NativeHttpSettings{.user_agent = update_user_agent(settings.app_version),
                                      .proxies = candidate.update.proxies,
                                      .connections = platform::HttpConnections::OnePerExchange,
                                      .connect_timeout = std::chrono::milliseconds(10'000),
                                      .total_timeout = total,
                                      .extra_trust_pem = settings.extra_trust_pem,
                                      .receive_buffer = kReceiveBuffer};
}

// Steps 4-8: the target, the address and the verifier for this candidate.
struct Prepared {
  platform::UpdateTarget target;
  MinisignSignature signature;
  MinisignVerifier verifier;
};

std::expected<Prepared, UpdateError> prepare(const AppUpdateState& state, const UpdateCandidate& candidate) {
  const std::optional<platform::UpdateTarget> target = state.target();
  if (!target) return std::unexpected(UpdateError::Unavailable);
  const UpdateSettings& settings = state.settings();
  VZ_TRY(
      validate_download_url(candidate.update.download_url, candidate.update.version, *target, settings.release_host));
  if (candidate.update.signature.empty()) {
    core::log_warn("app_update.missing_signature", {{"version", candidate.update.version}});
    return std::unexpected(UpdateError::Unsigned);
  }
  auto signature = VZ_TRY(decode_signature(candidate.update.signature));
  auto key = VZ_TRY(update_public_key(settings.public_key));
  auto verifier = MinisignVerifier::prepare(signature, key);
  if (!verifier) {
    core::log_warn("app_update.signature_setup_failed", {{"error", verifier.error()}});
    return failed();
  }
  return Prepared{*target, std::move(signature), std::move(*verifier)};
}

}  // namespace

boost::asio::awaitable<UpdateAnswer> download_update(std::shared_ptr<AppUpdateState> state) {
  auto locking = state->operation_lock().lock();
  core::AsyncMutex::Guard held = co_await std::move(locking);

  const UpdateLifecycle now = state->lifecycle();
  if (now.staged) co_return UpdateStatusView{true, now.staged->candidate.version, true, false};
  if (!now.candidate) co_return std::unexpected(UpdateError::NotReady);
  const UpdateCandidate candidate = *now.candidate;
  const UpdateSettings& settings = state->settings();

  auto prepared = prepare(*state, candidate);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto client = state->download_client()(client_settings(candidate, settings));
  if (!client) co_return failed();

  InstallerSink sink(*state, prepared->verifier);
  auto exchanging = (*client)->exchange(installer_request(candidate, settings), sink);
  auto exchanged = co_await std::move(exchanging);
  // The file goes with the sink on every failure below.
  if (!exchanged) co_return exchange_refused(sink, exchanged.error(), settings.size_bound);
  if (!sink.file) co_return failed();

  auto syncing = core::run_blocking(state->blocking(), [&stream = *sink.file] { return stream.sync(); });
  auto synced = co_await std::move(syncing);
  if (!synced || !*synced) co_return failed();

  if (auto verified = prepared->verifier.finish(); !verified) {
    core::log_warn("app_update.signature_failed", {{"error", verified.error()}});
    co_return failed();
  }
  auto comment = validate_trusted_comment(prepared->signature.trusted_comment, settings.build_timestamp,
                                          prepared->target, candidate.update.version);
  if (!comment) co_return std::unexpected(comment.error());
  const std::uint64_t count = sink.file->count();
  if (sink.declared && *sink.declared != count) {
    core::log_warn("app_update.download_length_mismatch", {{"downloaded", count}, {"content_length", *sink.declared}});
    co_return failed();
  }
  if (!sink.declared) state->set_total(count);

  const std::optional<core::Sha256Digest> digest = sink.file->finish();
  if (!digest) co_return failed();
  state->stage(StagedUpdate{candidate, sink.file->file(), *digest});
  core::log_info("app_update.staged", {{"version", candidate.version}});
  co_return UpdateStatusView{true, candidate.version, true, false};
}

}  // namespace vz::updates
