#pragma once

// The in-memory side of the call review: at most one review at a time,
// whichever account it belongs to, the note of the last one that failed,
// and the generation that every cancellation, claim, decision and failure
// advances. The command that waits on the hosted review call watches the
// generation and gives up when it moves.
//
// Guarded by the persona service's one lock; `watch` itself is thread-safe
// and is published under that lock, a short step that never waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/agent/persona.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/uuid.hpp"
#include "voice/persona/tavren_memory_target.hpp"

namespace vz::voice {

// One proposed change of a memory file.
struct ReflectionItem {
  std::string text;  // trimmed; for a forget, the exact entry to remove
  core::Uuid id;     // random, drawn when the item is made
  TavrenMemoryTarget target = TavrenMemoryTarget::Notes;
  bool forget = false;
};

// The review in progress or awaiting the user's decision.
struct ReflectionPending {
  std::string owner_key;
  domain::TavrenPersona persona;      // the settings when the call was claimed
  std::vector<ReflectionItem> items;  // empty until the answer is accepted
  core::Uuid id;                      // the reviewed call's id
  std::uint64_t generation = 0;       // right after the claim
};

struct ReflectionProblem {
  std::string owner_key;
  std::string message;
};

struct ReflectionRuntime {
  // No review, no problem, generation 0 published to nobody yet.
  ReflectionRuntime() : watch(std::make_shared<core::Watch<std::uint64_t>>(0)) {}

  std::optional<ReflectionPending> pending;
  std::optional<ReflectionProblem> problem;
  std::shared_ptr<core::Watch<std::uint64_t>> watch;
  std::uint64_t generation = 0;

  // Ends any review: the generation advances, the pending review and the
  // problem note go, and the new generation is published.
  void cancel() {
    ++generation;
    pending.reset();
    problem.reset();
    watch->set(generation);
  }
};

}  // namespace vz::voice
