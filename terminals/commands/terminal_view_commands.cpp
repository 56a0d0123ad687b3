#include "terminals/commands/terminal_view_commands.hpp"

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "libs/core/json/json_codec.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals {

namespace {

// The account-scoped registry as the terminal commands reach it.
class AccountRegistry final : public AccountTerminals {
 public:
  explicit AccountRegistry(account::AuthenticatedResources& resources) : resources_(resources) {}
  boost::asio::awaitable<void> track_terminal(core::Uuid session) override {
    auto tracking = resources_.track_terminal(session);
    co_await std::move(tracking);
  }
  boost::asio::awaitable<void> forget_terminal(core::Uuid session) override {
    auto forgetting = resources_.forget_terminal(session);
    co_await std::move(forgetting);
  }

 private:
  account::AuthenticatedResources& resources_;
};

namespace codec = core::codec;

constexpr auto kTerminalProfile = codec::custom<domain::TerminalPreference>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<domain::TerminalPreference>{}).read(value, path);
    },
    [](const domain::TerminalPreference& profile) { return domain::to_json(profile); });

constexpr auto kTerminalProfileList = codec::record<TerminalProfileList>(
    "TerminalProfileList", codec::field("schemaVersion", &TerminalProfileList::schema_version),
    codec::field("profiles", &TerminalProfileList::profiles, codec::array_of(kTerminalProfile)));

}  // namespace

VZ_DESCRIBE(kTerminalProfileList)

// The bodies await their work here, so that the states outlive it.
boost::asio::awaitable<std::expected<TerminalReadView, domain::CommandFailure>> read_terminal_output_command(
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<TerminalManager> manager,
    ReadTerminalOutputRequest request) {
  AccountRegistry accounts(*resources);
  auto reading = read_terminal_output(*manager, &accounts, std::move(request));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<AttachReply> attach_terminal_command(std::shared_ptr<account::SessionLeases> sign_in,
                                                            std::shared_ptr<account::AuthenticatedResources> resources,
                                                            std::shared_ptr<TerminalManager> manager,
                                                            AttachTerminalRequest request) {
  if (auto refusal = attach_request_refusal(request)) co_return std::unexpected(std::move(*refusal));
  // Held until the reply is ready: a sign-out waits for the join to finish.
  auto entitled = account::EntitledCommand::issue(std::move(sign_in));
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  AccountRegistry accounts(*resources);
  auto joining = attach_terminal(*manager, &accounts, std::move(request));
  co_return co_await std::move(joining);
}

boost::asio::awaitable<std::expected<TerminalProfileList, domain::CommandFailure>> list_terminal_profiles_command(
    std::shared_ptr<TerminalManager> manager) {
  auto listing = manager->profile_catalog();
  auto profiles = co_await std::move(listing);
  if (!profiles) co_return std::unexpected(terminal_command_failure(profiles.error()));
  co_return TerminalProfileList{.profiles = std::move(*profiles)};
}

}  // namespace vz::terminals
