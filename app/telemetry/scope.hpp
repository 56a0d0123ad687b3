#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/telemetry/event.hpp"

namespace vz::app::telemetry {

// What a scope adds to the events captured inside it: tags, the user and a
// fingerprint. Plain value.
struct Scope {
  std::map<std::string, std::string> tags;
  std::optional<User> user;
  std::vector<std::string> fingerprint;

  void set_tag(std::string key, std::string value) { tags[std::move(key)] = std::move(value); }
  void remove_tag(const std::string& key) { tags.erase(key); }

  // Layers `inner` on top of this scope: its tags win, its user and
  // fingerprint replace these when set.
  void merge(const Scope& inner);
  // Adds the scope to an event: the event's own tags, user and fingerprint
  // win over the scope's.
  void apply_to(Event& event) const;
};

}  // namespace vz::app::telemetry
