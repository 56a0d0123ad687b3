#include "voice/persona/tavren_memory_target.hpp"

namespace vz::voice {

std::string_view tavren_memory_target_name(TavrenMemoryTarget target) {
  return core::enum_name(target, core::EnumNames<TavrenMemoryTarget>(kTavrenMemoryTargetNames));
}

std::expected<TavrenMemoryTarget, core::JsonError> read_tavren_memory_target(const core::Json& value,
                                                                             const std::string& path) {
  return core::read_enum<TavrenMemoryTarget>(value, kTavrenMemoryTargetNames, path);
}

}  // namespace vz::voice
