/*
 * Resolves conflicts in opposite directions: merge lets the incoming scope overwrite, while
 * apply_to fills just the gaps, so values set on an event outrank those of any scope.
 */
#include "app/telemetry/scope.hpp"

namespace vz::app::telemetry {

void Scope::merge(const Scope& inner) {
  for (const auto& [key, value] : inner.tags) tags[key] = value;
  if (inner.user) user = inner.user;
  if (!inner.fingerprint.empty()) fingerprint = inner.fingerprint;
}

void Scope::apply_to(Event& event) const {
  for (const auto& [key, value] : tags) event.tags.try_emplace(key, value);
  if (!event.user && user) event.user = user;
  if (event.fingerprint.empty()) event.fingerprint = fingerprint;
}

}  // namespace vz::app::telemetry
