#pragma once

// Opening a connected plugin once per session. The first call that needs a
// plugin starts a loader task, which opens it through the authority within
// 60 seconds; every call that arrives meanwhile waits on the same load, and
// a successful load is kept for the rest of the session. A failed load is
// not reused: the next caller starts a new one. At most kLoadSlots loads of
// a session run at once; a caller finding none free is refused at once.
//
// The loader is a task of the session's loads, so a caller that stops
// waiting leaves the load to finish for the others; it ends soon after the
// session's control is cancelled, closing what it opened. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/set_once.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/gateway/control.hpp"
#include "plugins/gateway/slots.hpp"

namespace vz::plugins::gateway {

inline constexpr std::chrono::seconds kOpenLimit{60};
inline constexpr std::chrono::seconds kCloseLimit{2};

using SharedLoaded = std::shared_ptr<const Loaded>;

// The result of one load, set once by its loader.
struct LoadFlight {
  core::SetOnce<Outcome<SharedLoaded>> result;
};

struct LoadState {
  std::mutex mutex;
  SharedLoaded loaded;                  // guarded by mutex; set once
  std::shared_ptr<LoadFlight> flight;   // guarded by mutex; the last load started
};

// What a load needs of its session.
struct LoadContext {
  std::shared_ptr<Authority> authority;
  std::shared_ptr<Control> control;
  std::shared_ptr<Slots> load_slots;
  const core::Clock& clock;
  core::TaskSet& loads;  // the session's, where the loader runs
};

// The plugin's `Loaded`, opening it when no load has succeeded yet. The
// context is the load's own copy: a caller may start the load with a
// temporary and await it later.
boost::asio::awaitable<Outcome<SharedLoaded>> load(const Connected& connected, PluginId plugin, LoadContext context);

// The opened plugin, if a load succeeded.
SharedLoaded loaded_of(const Connected& connected);

// Closes the plugin's upstream under its lock within kCloseLimit; a close
// that takes longer is abandoned.
boost::asio::awaitable<void> close_loaded(const Loaded& loaded, const core::Clock& clock);

}  // namespace vz::plugins::gateway
