#pragma once

// The usage meter's commands that look at chats: `usage_meter_subject`,
// which provider account's meter belongs to a chat, and
// `usage_meter_refresh`, a fresh Codex reading of an account the window
// shows, at most once a minute.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/usage/meter/usage_meter_hub.hpp"
#include "domain/app_error.hpp"
#include "domain/usage/usage_meter.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::chat_commands {

inline constexpr domain::CommandError kUsageThreadInvalid{"invalid_request", "The usage thread is invalid."};
inline constexpr domain::CommandError kUsageAccountInvalid{"invalid_request", "The usage meter account is invalid."};
inline constexpr domain::CommandError kUsageUnavailable{"usage_meter_unavailable",
                                                        "Plan usage couldn't be refreshed. Try again in a minute."};

struct UsageMeterSubjectRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
};
VZ_DESCRIBED(UsageMeterSubjectRequest);

struct UsageMeterRefreshRequest {
  std::uint16_t supported_schema_version = 1;
  domain::UsageAccountKey account;
  domain::PullReason reason = domain::PullReason::Popover;
  std::optional<core::Uuid> thread_id;
};
VZ_DESCRIBED(UsageMeterRefreshRequest);

// The subject of a chat thread: none when its engine has no plan meter or
// its turns do not run on this machine.
boost::asio::awaitable<std::expected<std::optional<agents::meter::UsageSubject>, domain::CommandError>>
resolve_subject(chat::ChatService& chat, agents::meter::UsageMeterHub& hub, core::Uuid thread_id);

// The refresh's reply.
struct UsageMeterRefreshView {
  bool refreshed = false;  // a pull was made and stored
  friend bool operator==(const UsageMeterRefreshView&, const UsageMeterRefreshView&) = default;
};
VZ_DESCRIBED(UsageMeterRefreshView);

// The subject's JSON form, or null.
boost::asio::awaitable<
    std::expected<core::codec::WrittenAs<std::optional<agents::meter::UsageSubject>>, domain::CommandFailure>>
usage_meter_subject_body(
    std::shared_ptr<chat::ChatService> chat, std::shared_ptr<agents::meter::UsageMeterHub> hub,
    UsageMeterSubjectRequest request);

// {"refreshed": boolean}
boost::asio::awaitable<std::expected<core::codec::WrittenAs<UsageMeterRefreshView>, domain::CommandFailure>>
usage_meter_refresh_body(
    std::shared_ptr<chat::ChatService> chat, std::shared_ptr<agents::meter::UsageMeterHub> hub,
    UsageMeterRefreshRequest request);

}  // namespace vz::chat_commands
