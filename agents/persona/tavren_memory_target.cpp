#include "agents/persona/tavren_memory_target.hpp"

#include <array>
#include <utility>

namespace vz::agents {
namespace {

constexpr std::array<std::pair<TavrenMemoryTarget, std::string_view>, 2> kTargetNames{{
    {TavrenMemoryTarget::Builder, "builder"},
    {TavrenMemoryTarget::Notes, "notes"},
}};

}  // namespace

std::string_view tavren_memory_target_name(TavrenMemoryTarget target) {
  return core::enum_name(target, core::EnumNames<TavrenMemoryTarget>(kTargetNames));
}

std::expected<TavrenMemoryTarget, core::JsonError> read_tavren_memory_target(const core::Json& value,
                                                                             const std::string& path) {
  return core::read_enum<TavrenMemoryTarget>(value, kTargetNames, path);
}

}  // namespace vz::agents
