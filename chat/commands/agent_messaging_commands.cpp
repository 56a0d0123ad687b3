/*
 * Translates between the window's JSON requests and the mail services: each body checks its
 * request, awaits one service call and copies the result into a view. The two reads need just the
 * persistence service, while the setter first begins an effect of the signed-in session and holds
 * it until the change is done. Errors from the lower layers are dropped at this boundary and
 * replaced by one shared failure, so the window can't tell the causes apart.
 */
#include "chat/commands/agent_messaging_commands.hpp"

#include <limits>
#include <utility>

#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_command_frame.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/mail/agent_messaging_service.hpp"
#include "chat/mail/messaging_preference_change.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

constexpr auto kInboxRequest = codec::record<AgentInboxRequest>(
    "AgentInboxRequest", codec::field("schemaVersion", &AgentInboxRequest::schema_version),
    codec::field("profileId", &AgentInboxRequest::profile_id),
    codec::field("beforeSequence", &AgentInboxRequest::before_sequence));
// expectedRevision travels with the new value so that the change can be tied to the state the
// caller last saw.
constexpr auto kPreferenceRequest = codec::record<AgentMessagingPreferenceRequest>(
    "AgentMessagingPreferenceRequest", codec::field("schemaVersion", &AgentMessagingPreferenceRequest::schema_version),
    codec::field("enabled", &AgentMessagingPreferenceRequest::enabled),
    codec::field("expectedRevision", &AgentMessagingPreferenceRequest::expected_revision));

constexpr auto kInboxMessage = codec::record<AgentInboxMessageView>(
    "AgentInboxMessage", codec::field("id", &AgentInboxMessageView::id),
    codec::field("senderName", &AgentInboxMessageView::sender_name), codec::field("body", &AgentInboxMessageView::body),
    codec::field("delivered", &AgentInboxMessageView::delivered));
// Uses kInboxMessage as the codec for its elements, so that record has to be declared above this
// one.
constexpr auto kInboxPage = codec::record<AgentInboxPageView>(
    "AgentInboxPage", codec::field("schemaVersion", &AgentInboxPageView::schema_version),
    codec::field("profileId", &AgentInboxPageView::profile_id),
    codec::field("messages", &AgentInboxPageView::messages, codec::array_of(kInboxMessage)),
    codec::field("nextCursor", &AgentInboxPageView::next_cursor));
constexpr auto kPreferenceView = codec::record<AgentMessagingPreferenceView>(
    "AgentMessagingPreference", codec::field("schemaVersion", &AgentMessagingPreferenceView::schema_version),
    codec::field("enabled", &AgentMessagingPreferenceView::enabled),
    codec::field("readOnly", &AgentMessagingPreferenceView::read_only),
    codec::field("revision", &AgentMessagingPreferenceView::revision));

// The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused before
// any arithmetic.
constexpr std::size_t kMaxCursorDigits = 20;

// Every failure of the three commands answers with the same bare sentence.
domain::CommandFailure messaging_failure() {
  // MessageOnly selects the bare sentence as the form of the reply, although the error also
  // carries a code.
  return domain::CommandFailure(domain::CommandError{"invalid_request", kAgentMessagingFailure},
                                domain::FailureForm::MessageOnly);
}

// A damaged stored preference is shown as read-only; the enabled value and the revision are passed
// on as they are.
AgentMessagingPreferenceView preference_view(const persistence::AgentMessagingPreference& preference) {
  return AgentMessagingPreferenceView{.schema_version = preference.schema_version,
                                      .enabled = preference.enabled,
                                      .read_only = preference.damaged,
                                      .revision = preference.revision};
}

}  // namespace

VZ_DESCRIBE(kInboxRequest)
VZ_DESCRIBE(kPreferenceRequest)
VZ_DESCRIBE(kInboxMessage)
VZ_DESCRIBE(kInboxPage)
VZ_DESCRIBE(kPreferenceView)

std::optional<std::uint64_t> parse_inbox_cursor(std::string_view text) {
  // The length limit counts leading zeros, which are otherwise accepted: "007" parses to 7.
  if (text.empty() || text.size() > kMaxCursorDigits) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    // Tested before the subtraction below, so digit stays within 0 to 9. Signs and spaces are
    // refused here as well.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit of 5 passes and gives exactly the maximum, while a 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

boost::asio::awaitable<std::expected<AgentInboxPageView, domain::CommandFailure>> agent_message_inbox_body(
    std::shared_ptr<persistence::PersistenceService> persistence, AgentInboxRequest request) {
  // A wrong schema version or a nil profile is refused before the database is asked.
  if (request.schema_version != 1 || request.profile_id.is_nil()) co_return std::unexpected(messaging_failure());
  // Stays empty when the request has no cursor. A cursor that is present but malformed is refused
  // below instead of being treated as absent, which would silently return a different page.
  std::optional<std::uint64_t> before;
  if (request.before_sequence) {
    before = parse_inbox_cursor(*request.before_sequence);
    if (!before) co_return std::unexpected(messaging_failure());
  }
  // Built on the service behind the shared pointer, which this coroutine's frame keeps alive
  // across the await.
  const agents::AgentMessagingService messaging(*persistence);
  auto reading = messaging.inbox_page(request.profile_id, before);
  auto page = co_await std::move(reading);
  if (!page) co_return std::unexpected(messaging_failure());
  AgentInboxPageView view{
      .schema_version = 1, .profile_id = page->profile_id, .messages = {}, .next_cursor = std::move(page->next_cursor)};
  view.messages.reserve(page->entries.size());
  // The entries are taken by mutable reference so that names and bodies can be moved out instead
  // of copied. The page isn't read again afterwards, and the order of its entries is kept.
  for (agents::AgentInboxEntry& entry : page->entries) {
    view.messages.push_back(AgentInboxMessageView{.id = entry.id,
                                                  .sender_name = std::move(entry.sender_name),
                                                  .body = std::move(entry.body),
                                                  .delivered = entry.delivered});
  }
  co_return view;
}

// Takes no session and begins no effect, since it just reads. The revision in its reply is what a
// caller can send back as expectedRevision.
boost::asio::awaitable<std::expected<AgentMessagingPreferenceView, domain::CommandFailure>>
agent_messaging_preference_body(std::shared_ptr<persistence::PersistenceService> persistence) {
  auto reading = persistence::agent_messaging_preference(*persistence);
  auto preference = co_await std::move(reading);
  if (!preference) co_return std::unexpected(messaging_failure());
  co_return preference_view(*preference);
}

boost::asio::awaitable<std::expected<AgentMessagingPreferenceView, domain::CommandFailure>>
set_agent_messaging_preference_body(std::shared_ptr<account::SignedInSession> session,
                                    std::shared_ptr<chat::AgentMail> mail, AgentMessagingPreferenceRequest request) {
  // Refused before the session is entitled, so an unsupported request never begins an effect.
  if (request.schema_version != 1) co_return std::unexpected(messaging_failure());
  account::EntitledCommand entitled = session->entitle();
  // The effect is held in a local until the coroutine returns, so it spans the whole change.
  // Discarding it after the check would let a sign-out proceed while runs are still being
  // cancelled.
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(messaging_failure());
  auto changing = chat::set_agent_messaging_preference(*mail, request.enabled, std::move(request.expected_revision));
  auto changed = co_await std::move(changing);
  if (!changed) co_return std::unexpected(messaging_failure());
  // The reply comes from the stored result of the change, not from the request, so it carries the
  // revision to use for the next one.
  co_return preference_view(*changed);
}

}  // namespace vz::agent_commands
