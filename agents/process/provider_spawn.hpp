#pragma once

// Starting a provider launch: the checks of the resolved program and of the
// working folder right before the start, the command built from the launch
// (arguments, the launch's whole environment, the program's search path),
// and the native backend that resolves the program for each launch and
// places it on this machine or over ssh.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/process/native_provider_process.hpp"
#include "agents/process/provider_launch.hpp"
#include "libs/core/async/blocking_pool.hpp"

namespace vz::agents {

// An agent program found on this machine, as discovery resolved it.
struct ProviderExecutable {
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::filesystem::path canonical_path;
  // The path it is started by (a version manager's link keeps its name);
  // it must still lead to the canonical path.
  std::optional<std::filesystem::path> launch_path;
  // The search path it runs with, replacing the environment's PATH.
  std::optional<std::string> search_path;
};

// Blocking (file checks and a fork): run it on the blocking pool.
// InvalidLaunch for another engine's program or a working folder that is no
// longer the canonical folder it was; ExecutableUnavailable when the program
// changed since it was resolved or cannot be executed.
std::expected<std::shared_ptr<NativeProviderProcess>, ProviderProcessError> spawn_provider_process(
    const ProviderExecutable& executable, const ProviderProcessLaunch& launch, const ProviderProcessContext& context);

// Finds the program of an engine for a launch on this machine; a missing
// program is ExecutableUnavailable.
using ProviderExecutableResolver =
    std::function<boost::asio::awaitable<std::expected<ProviderExecutable, ProviderProcessError>>(
        domain::AgentEngine engine)>;

// Runs "/usr/bin/ssh" (`ssh_program` in tests) as the provider process of
// an SSH placement, in TMPDIR (or /tmp), with the ssh client's environment.
boost::asio::awaitable<std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>> spawn_ssh_transport(
    std::vector<std::string> arguments, ProviderInputMode mode, domain::AgentEngine kind,
    std::shared_ptr<const SshProviderTarget> target, const ProviderProcessContext& context,
    core::BlockingPool& blocking, std::filesystem::path ssh_program = "/usr/bin/ssh");

class NativeProviderProcessBackend final : public ProviderProcessBackend {
 public:
  // `attachments`: what every launch attaches (none: nothing).
  NativeProviderProcessBackend(ProviderExecutableResolver resolve, ProviderProcessContext context,
                               core::BlockingPool& blocking, std::shared_ptr<ProgramAttachments> attachments = {})
      : resolve_(std::move(resolve)),
        context_(std::move(context)),
        blocking_(blocking),
        attachments_(std::move(attachments)) {}

  boost::asio::awaitable<std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>> spawn(
      ProviderProcessLaunch launch) override;
  ProgramAttachments& attachments() override {
    return attachments_ ? *attachments_ : ProviderProcessBackend::attachments();
  }

 private:
  ProviderExecutableResolver resolve_;
  ProviderProcessContext context_;
  core::BlockingPool& blocking_;
  std::shared_ptr<ProgramAttachments> attachments_;
};

}  // namespace vz::agents
