#include "agents/reflection/reflection_transport.hpp"

#include <algorithm>
#include <array>

namespace vz::agents {

void ReflectionAdmission::close() {
  open_.store(false, std::memory_order_release);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  closes_.set(closes_.get() + 1);
}

void ReflectionAdmission::reopen() {
  if (is_open()) return;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  open_.store(true, std::memory_order_release);
  closes_.set(closes_.get() + 1);
}

boost::asio::awaitable<void> ReflectionAdmission::lost(std::uint64_t pass_generation) {
  for (;;) {
    // Read the version first: a close that lands after the check below
    // still changes it, so the wait cannot miss it.
    const std::uint64_t seen = closes_.snapshot().version;
    if (!is_open() || generation() != pass_generation) co_return;
    (void)co_await closes_.changed(seen);
  }
}

std::string_view outcome_name(ReflectionRunOutcome outcome) {
  switch (outcome) {
    case ReflectionRunOutcome::Unavailable:
      return "unavailable";
    case ReflectionRunOutcome::Failed:
      return "failed";
    case ReflectionRunOutcome::Cancelled:
      return "cancelled";
    case ReflectionRunOutcome::Succeeded:
      return "succeeded";
  }
  return "failed";
}

boost::asio::awaitable<void> ReflectionProviderTransport::cancel_all() { co_return; }

boost::asio::awaitable<ReflectionRunOutcome> UnavailableReflectionProvider::run(ReflectionRequest,
                                                                                std::shared_ptr<ReflectionToolTransport>,
                                                                                ReflectionAdmissionToken) {
  co_return ReflectionRunOutcome::Unavailable;
}

bool is_exact_reflection_catalog(std::span<const AgentToolName> catalog) {
  static constexpr std::array<AgentToolName, 5> kMemoryTools = {AgentToolName::MemoryAdd, AgentToolName::MemoryUpdate,
                                                                AgentToolName::MemoryForget,
                                                                AgentToolName::MemorySearch, AgentToolName::SkillUsed};
  return std::ranges::equal(catalog, kMemoryTools);
}

}  // namespace vz::agents
