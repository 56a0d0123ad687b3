#pragma once

// One browser surface as the application keeps it: its page state behind
// its own lock, the signal that wakes the readers waiting for its next
// revision, its id and the pane that owns it. Copies share the state and
// the signal with the registry entry; the last copy frees them.

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>

#include "browser/browser_metadata.hpp"
#include "browser/poisonable.hpp"
#include "chat/service/run_update_signal.hpp"
#include "libs/core/uuid.hpp"

namespace vz::browser {

// The pane that owns a surface. Valid when the workspace, pane and
// descriptor ids are non-nil, and the thread id too when there is one.
struct BrowserSurfaceOwner {
  std::optional<core::Uuid> thread_id;  // present for a pane inside a chat thread
  core::Uuid workspace_id;
  core::Uuid pane_id;
  core::Uuid descriptor_id;

  bool valid() const {
    return !workspace_id.is_nil() && !pane_id.is_nil() && !descriptor_id.is_nil() &&
           !(thread_id && thread_id->is_nil());
  }
  friend auto operator<=>(const BrowserSurfaceOwner&, const BrowserSurfaceOwner&) = default;
};

// Wakes every task waiting at the moment of a revision change and keeps
// nothing for later ones: a waiter reads `version` before it looks at the
// metadata and then waits for another version, so a change between the two
// is not missed. The chat runs' signal is exactly that.
using SurfaceUpdates = chat::RunUpdateSignal;

using SharedMetadata = std::shared_ptr<Poisonable<BrowserMetadata>>;

struct BrowserSurface {
  SharedMetadata metadata;
  std::shared_ptr<SurfaceUpdates> updates;
  core::Uuid id;
  BrowserSurfaceOwner owner;
};

}  // namespace vz::browser
