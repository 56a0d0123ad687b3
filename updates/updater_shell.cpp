/*
 * Fetches the release feed over the given transport and turns it into a newer release, no update,
 * or a failure with its kind. The check gathers the response in a sink held in its own coroutine
 * frame, judges the HTTP status before the exchange's result, and only then passes the body to the
 * feed reader. The reader does no I/O: it picks the entry for the target and compares versions by
 * semantic precedence. Installing is handed on to the installer given at construction.
 */
#include "updates/updater_shell.hpp"

#include <algorithm>
#include <charconv>

#include "libs/core/json/json.hpp"
#include "web/shell_context.hpp"

namespace vz::updates {
namespace {

UpdaterOutcome failed_with(std::string text) {
  return std::unexpected(UpdaterFailure{UpdaterFailureKind::Failed, std::move(text)});
}
UpdaterOutcome no_release() {
  return std::unexpected(UpdaterFailure{UpdaterFailureKind::NoRelease, "no release for this target"});
}

// Gives a value only for a non-empty run of digits that fits in 64 bits; anything else comes back
// empty and is compared as a word. The empty check is needed because all_of is true for an empty
// range.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Pre-release precedence: identifier by identifier, numbers below words.
int compare_pre_release(std::string_view a, std::string_view b) {
  // For rc.2 against rc.10, the first pass finds equal words and drops "rc."; the second compares
  // 2 with 10 as numbers and returns -1, where a text comparison would put 10 first.
  while (!a.empty() && !b.empty()) {
    const std::string_view left = a.substr(0, a.find('.'));
    const std::string_view right = b.substr(0, b.find('.'));
    const auto left_number = numeric_identifier(left);
    const auto right_number = numeric_identifier(right);
    if (left_number && right_number && *left_number != *right_number) return *left_number < *right_number ? -1 : 1;
    if (left_number.has_value() != right_number.has_value()) return left_number ? -1 : 1;
    if (!left_number && left != right) return left < right ? -1 : 1;
    // The extra one skips the dot. The last identifier has no dot after it, so the minimum keeps
    // the removal within the view; going past its end would be undefined.
    a.remove_prefix(std::min(a.size(), left.size() + 1));
    b.remove_prefix(std::min(b.size(), right.size() + 1));
  }
  // At least one side has run out with the shared identifiers equal, so the shorter one ranks
  // lower: rc against rc.1 gives -1.
  if (a.empty() == b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

// Semantic-version precedence; the build part does not count.
int compare_versions(const web::SemanticVersion& a, const web::SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.2.0 against 1.2.0-rc.1 gives 1.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

// Absent and non-text members both come back empty, so a caller that must tell them apart has to
// look the member up itself.
std::optional<std::string> text_member(const core::Json& object, std::string_view name) {
  const core::Json* value = core::find_member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The release entry for `target`: the platforms table's, or the top level.
const core::Json* entry_for(const core::Json& feed, std::string_view target) {
  // Once the feed has a platforms member, the top level is not consulted, even if the target has
  // no entry there.
  if (const core::Json* platforms = core::find_member(feed, "platforms"); platforms != nullptr) {
    if (!platforms->is_object()) return nullptr;
    const core::Json* entry = core::find_member(*platforms, target);
    return entry != nullptr && entry->is_object() ? entry : nullptr;
  }
  return core::find_member(feed, "url") != nullptr ? &feed : nullptr;
}

class HttpUpdaterShell final : public UpdaterShell {
 public:
  HttpUpdaterShell(std::shared_ptr<platform::HttpTransport> transport, std::shared_ptr<UpdateInstaller> installer)
      : transport_(std::move(transport)), installer_(std::move(installer)) {}

  InstallResult install(const UpdateRecord& update, std::string_view bytes) override {
    if (!installer_) return std::unexpected(std::string("this build has no installer"));
    return installer_->install(update, bytes);
  }

  boost::asio::awaitable<UpdaterOutcome> check(UpdaterCheck request) override {
    platform::HttpRequest get{.method = platform::HttpMethod::Get, .url = request.feed_url, .headers = {}, .body = {}};
    get.headers.push_back({"Accept", core::SecretText("application/json")});
    get.headers.push_back({"User-Agent", core::SecretText(request.user_agent)});
    get.route.connect_to = request.connect_to;
    FeedSink sink;
    auto exchanging = transport_->exchange(std::move(get), sink);
    auto exchanged = co_await std::move(exchanging);
    // The status comes before the exchange's result, because the sink turns down the body of a 204
    // or a non-2xx answer and the exchange may then end in an error. A 404 is thus no release
    // rather than a failed fetch.
    if (sink.status == 204) co_return std::optional<UpdateRecord>();
    // Zero means that no response head arrived; that case goes on to the exchange's own result.
    if (sink.status != 0 && (sink.status < 200 || sink.status > 299)) co_return no_release();
    if (!exchanged) co_return failed_with(sink.too_large ? "the feed is too large" : "the feed could not be fetched");
    co_return read_release_feed(sink.body, request.target, request.current_version);
  }

 private:
  struct FeedSink final : platform::HttpResponseSink {
    std::uint16_t status = 0;
    std::string body;
    bool too_large = false;
    bool on_head(std::uint16_t code, const std::vector<platform::HttpHeaderLine>&) override {
      status = code;
      return code >= 200 && code <= 299 && code != 204;
    }
    bool on_body(std::string_view piece) override {
      // Tested before appending, so the body never exceeds 1,048,576 bytes; a piece that exactly
      // fills the limit is still taken.
      if (body.size() + piece.size() > kMaxFeedBytes) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    }
  };

  std::shared_ptr<platform::HttpTransport> transport_;
  std::shared_ptr<UpdateInstaller> installer_;
};

}  // namespace

UpdaterOutcome read_release_feed(std::string_view body, std::string_view target, std::string_view current_version) {
  auto parsed = core::parse_json(body, {.max_bytes = kMaxFeedBytes});
  if (!parsed || !parsed->is_object()) return failed_with("the feed is not a JSON object");
  const core::Json& feed = *parsed;
  std::optional<std::string> version = text_member(feed, "version");
  if (!version) version = text_member(feed, "name");
  if (!version) return failed_with("the feed names no version");

  const core::Json* entry = entry_for(feed, target);
  if (entry == nullptr) return no_release();
  std::optional<std::string> url = text_member(*entry, "url");
  if (!url) return failed_with("the release entry names no address");
  // Presence is tested apart from type: a missing signature gets its own failure kind, while one
  // that is present but not text is an ordinary failure.
  if (core::find_member(*entry, "signature") == nullptr) {
    return std::unexpected(
        UpdaterFailure{UpdaterFailureKind::SignatureMissing, "the release entry names no signature"});
  }
  std::optional<std::string> signature = text_member(*entry, "signature");
  if (!signature) return failed_with("the release entry's signature is not a text");

  std::string_view feed_version = *version;
  while (!feed_version.empty() && (feed_version.front() == ' ' || feed_version.front() == '\t'))
    feed_version.remove_prefix(1);
  while (!feed_version.empty() && (feed_version.back() == ' ' || feed_version.back() == '\t'))
    feed_version.remove_suffix(1);
  const auto offered = web::parse_semantic_version(feed_version);
  if (!offered) return failed_with("the feed's version is not a version");
  const auto running = web::parse_semantic_version(current_version);
  if (!running) return failed_with("the running version is not a version");
  // An equal or older version is a successful check that holds no record: 1.2.0 offered to a
  // running 1.2.0 compares as 0.
  if (compare_versions(*offered, *running) <= 0) return std::optional<UpdateRecord>();
  return std::optional<UpdateRecord>(UpdateRecord{
      .version = std::move(*version), .download_url = std::move(*url), .signature = std::move(*signature)});
}

std::shared_ptr<UpdaterShell> make_http_updater_shell(std::shared_ptr<platform::HttpTransport> transport,
                                                      std::shared_ptr<UpdateInstaller> installer) {
  return std::make_shared<HttpUpdaterShell>(std::move(transport), std::move(installer));
}

}  // namespace vz::updates
