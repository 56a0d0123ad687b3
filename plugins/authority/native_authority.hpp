#pragma once

// The application's authority behind one gateway session. It binds the
// session to the sign-in lease it was started under, to the Agent it runs
// for and that Agent's stored profile, and to the owner's stored connection
// records: whether the session still serves (`live`), whether a plugin's
// connection is still the one the session loaded (`connection`), the
// credential to use now, refreshing an OAuth grant that expires within a
// minute (`credential`), opening a plugin's upstream (`open`), noting an
// account that must sign in again (`failure`), and asking the user to
// approve a call in the shell's dialog (`approve`).
//
// Shared by the session's tasks and safe to call concurrently; read-only
// after creation. The upstream context outlives the authority.

#include <array>
#include <memory>
#include <optional>

#include "account/session/session_lease.hpp"
#include "agents/tools/agent_tool_call.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/uuid.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/oauth/token_request.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/upstream/upstream.hpp"

namespace vz::plugins {

inline constexpr std::string_view kNeedsSignInMessage = "The connected account needs to sign in again.";
inline constexpr std::uint64_t kRefreshMarginSeconds = oauth::kRefreshMarginSeconds;

struct NativeAuthoritySettings {
  std::shared_ptr<PluginService> service;
  std::shared_ptr<const account::SessionLease> lease;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::optional<core::Uuid> tools_agent_id;
  bool read_only = false;
  core::Sha256Digest profile_digest{};
  const UpstreamContext* upstream = nullptr;
  // Made at random when the session starts: agent tool calls of two
  // sessions never share an idempotency key.
  std::array<std::uint8_t, 16> session_nonce{};
};

// The idempotency key of one agent tool call: the first 16 bytes of the
// SHA-256 of the tools Agent, the conversation, the session's nonce and the
// compact JSON of the agent's request id. A retry inside one session keeps
// its key; a later session (whose agent program numbers its requests
// afresh) never reuses one.
core::Uuid agent_call_key(const core::Uuid& tools_agent, const core::Uuid& thread,
                          const std::array<std::uint8_t, 16>& session_nonce, const core::Json& request_id);

class NativeAuthority final : public gateway::Authority {
 public:
  explicit NativeAuthority(NativeAuthoritySettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<gateway::Outcome<void>> live() override;
  boost::asio::awaitable<gateway::Outcome<std::vector<Tool>>> agent_catalog() override;
  boost::asio::awaitable<gateway::Outcome<core::Json>> agent_call(std::string tool, core::Json arguments,
                                                                  core::Json request) override;
  boost::asio::awaitable<gateway::Outcome<gateway::Loaded>> open(PluginId plugin, Record record) override;
  boost::asio::awaitable<gateway::Outcome<void>> connection(PluginId plugin, core::Uuid revision) override;
  boost::asio::awaitable<gateway::Outcome<Credential>> credential(PluginId plugin, core::Uuid revision) override;
  boost::asio::awaitable<void> failure(PluginId plugin, PluginError error) override;
  boost::asio::awaitable<gateway::Outcome<void>> approve(PluginId plugin, std::string account, std::string tool,
                                                         core::Json arguments, policy::Risk risk,
                                                         std::optional<core::Json> spend) override;

  // The owner's record for the plugin with a usable credential, read under
  // the plugin's refresh lock and refreshed when its grant is due.
  boost::asio::awaitable<gateway::Outcome<Record>> current_record(PluginId plugin);

  // The agent tool capability of this session now; `check_turn` also asks
  // for a live chat run of the session's conversation by its Agent (whose
  // run id becomes the capability's id).
  boost::asio::awaitable<gateway::Outcome<agents::AgentToolCapability>> agent_capability(bool check_turn);

  const std::string& owner() const { return settings_.lease->user_id; }

 private:
  bool lease_valid() const;
  boost::asio::awaitable<gateway::Outcome<Record>> refreshed(PluginId plugin, Record record);
  boost::asio::awaitable<gateway::Outcome<domain::AgentProfile>> agent_profile() const;
  boost::asio::awaitable<gateway::Outcome<core::Json>> profile_json() const;
  boost::asio::awaitable<gateway::Outcome<bool>> messaging_allowed(const domain::AgentProfile& profile) const;
  // The agent tools the capability lists for this session's access.
  gateway::Outcome<std::vector<Tool>> listed_tools(const agents::AgentToolCapability& capability) const;
  boost::asio::awaitable<gateway::Outcome<core::Json>> route_agent_call(const AgentTools& tools,
                                                                        agents::AgentToolIntent intent,
                                                                        const agents::AgentToolCapability& capability);
  boost::asio::awaitable<gateway::Outcome<core::Json>> list_messaging_agents() const;
  struct ApprovalCall {
    PluginId plugin;
    const std::string& tool;
    const core::Json& arguments;
    policy::Risk risk;
    const std::optional<core::Json>& spend;
  };
  struct Subject {
    core::Sha256Digest digest;
    core::Uuid revision;
  };
  boost::asio::awaitable<gateway::Outcome<Subject>> approval_subject(const ApprovalCall& call);
  struct HeldLock;
  boost::asio::awaitable<gateway::Outcome<bool>> ask(std::string text, std::shared_ptr<HeldLock> held);
  bool remembered(const core::Sha256Digest& digest, std::uint64_t generation) const;

  NativeAuthoritySettings settings_;
};

// The approval key of a call: what makes it the call it is, so that an
// answer "Allow for session" covers exactly this call.
struct ApprovalKeyParts {
  const core::Json& arguments;
  const std::optional<core::Json>& spend;
  std::string_view owner;
  PluginId plugin;
  const core::Json& profile;
  core::Uuid revision;
  policy::Risk risk;
  core::Uuid thread;
  std::string_view tool;
};
core::Json approval_key(const ApprovalKeyParts& parts);

}  // namespace vz::plugins
