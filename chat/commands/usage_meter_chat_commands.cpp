/*
 * Finds which account's usage meter belongs to a chat thread and asks the hub for a fresh reading
 * of an account. Both commands check the schema version first and share resolve_subject, which
 * narrows the chat layer's problems to two command errors. A refresh that names a thread goes
 * ahead only when the thread's subject has the requested account. The replies are built as JSON
 * values here, while the codecs above the bodies describe the shapes.
 */
#include "chat/commands/usage_meter_chat_commands.hpp"

#include "agents/usage/meter/usage_meter_commands.hpp"
#include "chat/runs/launch/chat_workspace.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Reading and writing both go to the domain's own functions, so the account's JSON form is defined
// in one place.
constexpr auto kAccountCodec = codec::custom<domain::UsageAccountKey>(
    [](const core::Json& value, const std::string& path) { return domain::read_usage_account_key(value, path); },
    [](const domain::UsageAccountKey& key) { return domain::to_json(key); });
constexpr auto kReasonCodec = codec::custom<domain::PullReason>(
    [](const core::Json& value, const std::string& path) { return domain::read_pull_reason(value, path); },
    [](const domain::PullReason& reason) { return core::Json(domain::name(reason)); });

constexpr auto kSubjectRequest = codec::record<UsageMeterSubjectRequest>(
    "UsageMeterSubjectRequest", {},
    codec::field("supportedSchemaVersion", &UsageMeterSubjectRequest::supported_schema_version),
    codec::field("threadId", &UsageMeterSubjectRequest::thread_id));

// "threadId" may be left out or null; the refresh then goes by the account alone.
constexpr auto kRefreshRequest = codec::record<UsageMeterRefreshRequest>(
    "UsageMeterRefreshRequest", {},
    codec::field("supportedSchemaVersion", &UsageMeterRefreshRequest::supported_schema_version),
    codec::field("account", &UsageMeterRefreshRequest::account, kAccountCodec),
    codec::field("reason", &UsageMeterRefreshRequest::reason, kReasonCodec),
    codec::field("threadId", &UsageMeterRefreshRequest::thread_id).defaulted_or_null());

constexpr auto kRefreshView = codec::record<UsageMeterRefreshView>(
    "UsageMeterRefresh", codec::field("refreshed", &UsageMeterRefreshView::refreshed));

domain::CommandFailure failure(domain::CommandError error) { return domain::CommandFailure(error); }

}  // namespace

VZ_DESCRIBE(kSubjectRequest)
VZ_DESCRIBE(kRefreshRequest)
VZ_DESCRIBE(kRefreshView)

boost::asio::awaitable<std::expected<std::optional<agents::meter::UsageSubject>, domain::CommandError>> resolve_subject(
    chat::ChatService& chat, agents::meter::UsageMeterHub& hub, core::Uuid thread_id) {
  auto resolving = chat::resolve_usage_subject(chat, hub, thread_id);
  auto subject = co_await std::move(resolving);
  // A success may still hold an empty optional, meaning that the thread has no subject. Callers
  // have to test both layers before they use the value.
  if (subject) co_return std::move(*subject);
  // InvalidThread alone keeps a message of its own; other problems become kUsageUnavailable.
  co_return std::unexpected(subject.error() == chat::UsageSubjectProblem::InvalidThread ? kUsageThreadInvalid
                                                                                        : kUsageUnavailable);
}

boost::asio::awaitable<
    std::expected<core::codec::WrittenAs<std::optional<agents::meter::UsageSubject>>, domain::CommandFailure>>
usage_meter_subject_body(std::shared_ptr<chat::ChatService> chat, std::shared_ptr<agents::meter::UsageMeterHub> hub,
                         UsageMeterSubjectRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(failure(agents::meter::kUsageNewerSchema));
  auto resolving = resolve_subject(*chat, *hub, request.thread_id);
  auto subject = co_await std::move(resolving);
  if (!subject) co_return std::unexpected(failure(subject.error()));
  // The error case has already left, so an empty optional here means no subject and is answered as
  // null, not as a failure.
  co_return *subject ? (*subject)->to_json() : core::Json();
}

boost::asio::awaitable<std::expected<core::codec::WrittenAs<UsageMeterRefreshView>, domain::CommandFailure>>
usage_meter_refresh_body(std::shared_ptr<chat::ChatService> chat, std::shared_ptr<agents::meter::UsageMeterHub> hub,
                         UsageMeterRefreshRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(failure(agents::meter::kUsageNewerSchema));
  // Checked before the thread is resolved, so a malformed account costs no lookup and never
  // reaches the hub.
  if (!request.account.is_well_formed()) co_return std::unexpected(failure(kUsageAccountInvalid));
  bool via_thread = false;
  if (request.thread_id) {
    auto resolving = resolve_subject(*chat, *hub, *request.thread_id);
    auto subject = co_await std::move(resolving);
    if (!subject) co_return std::unexpected(failure(subject.error()));
    // A thread without a subject and a thread of another account get the same answer. If the
    // request names account A and the thread resolves to B, nothing is pulled for either.
    if (!*subject || (*subject)->account != request.account) co_return std::unexpected(failure(kUsageUnavailable));
    via_thread = true;
  }
  // `via_thread` is true only after the thread's subject matched the account. Without a thread id
  // it stays false, and the hub is told that the account was named directly.
  auto refreshing = hub->refresh_viewed(request.account, request.reason, via_thread);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(failure(kUsageUnavailable));
  // False is an ordinary reply, not an error. The object is written by hand, so its key must stay
  // the same as the field name in kRefreshView.
  co_return core::Json{{"refreshed", *refreshed}};
}

}  // namespace vz::chat_commands
