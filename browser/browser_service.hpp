#pragma once

// The application-side owner of the browser surfaces: isolated native web
// views laid over the main window, one per pane of the front end.
//
// It keeps:
//   - the main web view's current document: a random token and a renderer
//     epoch. Every browser call carries the token of the document that made
//     it and is refused once that document is gone (a reload, a navigation of
//     the front end, sign-out), so an old page never acts on the surfaces of
//     the new one;
//   - the registry: committed surfaces by id, the owner of each, and the
//     owners whose surface is still being created (pending). Committed plus
//     pending never pass 64;
//   - the native integration, and the operation lock that every mutating
//     browser command holds for its whole run.
//
// Locking rules:
//   1. The document mutex is taken before the registry mutex, never the
//      other way round.
//   2. Neither is held across a wait; nothing here calls the integration
//      with either held.
//   3. Apart from clearing, the registry changes only while both are held
//      and the caller's token and epoch name the current, active document,
//      so a renderer navigation comes either before a change (which is
//      refused) or after it (which it wipes).
//   4. A holder that fails midway poisons its mutex for good; every later
//      operation that needs it answers Unavailable.
//
// One per process, built by the browser module and shared by handle. Any
// thread; the asynchronous operations run on the task runtime.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_error.hpp"
#include "browser/browser_surface.hpp"
#include "browser/poisonable.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::browser {

inline constexpr std::size_t kMaxBrowserSurfaces = 64;

class BrowserService {
 public:
  // Main thread: drops every native surface at once; true when it did.
  using NativeReset = std::function<bool()>;

  // Over the platform's integration rooted in `profile_root`, the folder of
  // the surfaces' throw-away profiles. Unavailable when it cannot be built.
  static std::expected<std::shared_ptr<BrowserService>, BrowserError> create(const std::filesystem::path& profile_root);
  // Over an integration the caller built.
  static std::shared_ptr<BrowserService> create(platform::NativeBrowser native);

  // A fresh token, epoch 0, active; the registry empty.
  BrowserService(std::shared_ptr<platform::BrowserIntegration> integration, NativeReset reset_native_on_main);

  platform::BrowserIntegration& integration() const { return *integration_; }
  // Main thread: drops every native surface at once; true when it did.
  bool reset_native_surfaces() const { return reset_native_on_main_ && reset_native_on_main_(); }
  core::AsyncMutex& operation_lock() { return operation_lock_; }

  // The document.
  std::expected<core::Uuid, BrowserError> current_document_token() const;
  // The token names the current, active document; the epoch is not compared.
  std::expected<void, BrowserError> ensure_current_document_token(const core::Uuid& token) const;
  // The current epoch for the current document's token.
  std::expected<std::uint64_t, BrowserError> authorize_document(const core::Uuid& token) const;
  std::expected<void, BrowserError> ensure_document(const core::Uuid& token, std::uint64_t epoch) const;
  std::uint64_t renderer_epoch() const;

  // The registry. Each answers Unavailable unless (token, epoch) is current.
  // A copy of the owner's committed surface, or none.
  std::expected<std::optional<BrowserSurface>, BrowserError> surface_for_owner(const core::Uuid& token,
                                                                                std::uint64_t epoch,
                                                                                const BrowserSurfaceOwner& owner) const;
  // Limit when committed plus pending reach 64 (checked first), Busy when
  // the owner is pending already. Does not look at committed owners: the
  // caller asks surface_for_owner first.
  std::expected<void, BrowserError> reserve_owner(const core::Uuid& token, std::uint64_t epoch,
                                                  const BrowserSurfaceOwner& owner);
  // The reserved owner's surface joins the registry. Unavailable (and the
  // surface dropped, the owner no longer pending) when the owner was not
  // pending, is committed already or the id is taken.
  std::expected<void, BrowserError> commit_surface(const core::Uuid& token, std::uint64_t epoch,
                                                   const BrowserSurfaceOwner& owner, const core::Uuid& surface_id,
                                                   BrowserSurface surface);
  // Forgets the reservation; a stale document changes nothing and succeeds.
  std::expected<void, BrowserError> clear_pending_if_current(const core::Uuid& token, std::uint64_t epoch,
                                                             const BrowserSurfaceOwner& owner);
  // InvalidRequest for an invalid owner or a nil id (before any lock);
  // NotFound when the id is unknown or belongs to another owner.
  std::expected<BrowserSurface, BrowserError> authorized_surface(const core::Uuid& token, std::uint64_t epoch,
                                                                 const BrowserSurfaceOwner& owner,
                                                                 const core::Uuid& surface_id) const;
  // Forgets a surface whose native view the caller has closed.
  std::expected<void, BrowserError> remove_surface(const core::Uuid& token, std::uint64_t epoch,
                                                   const BrowserSurfaceOwner& owner, const core::Uuid& surface_id);

  // The main web view starts a new document (or the account signs out): a
  // fresh token, the registry emptied, the next epoch. The caller then
  // resets every native surface. Unavailable leaves the document inactive.
  std::expected<void, BrowserError> begin_renderer_navigation();
  // A fresh token, the registry emptied, inactive until the next renderer
  // navigation; the epoch stays.
  std::expected<void, BrowserError> disable_document_and_clear_registry();

  // Gets rid of a native surface that was opened but could not be
  // committed: closes it; when that fails, disables the document (with the
  // flag) and resets every native surface on the main thread; when that
  // fails too, hides and destroys the main window rather than leave a view
  // the registry does not know.
  boost::asio::awaitable<void> compensate_uncommitted_surface(platform::MainWindowHandle window,
                                                              core::Uuid surface_id, bool disable_on_failure);

 private:
  struct DocumentState {
    core::Uuid document_token;
    std::uint64_t renderer_epoch = 0;
    bool active = true;

    bool current(const core::Uuid& token, std::uint64_t epoch) const;
  };
  struct Registry {
    std::map<core::Uuid, BrowserSurface> surfaces;
    std::map<BrowserSurfaceOwner, core::Uuid> owners;
    std::set<BrowserSurfaceOwner> pending;

    void clear();
  };

  // Runs `change` with the registry while (token, epoch) is current and
  // both mutexes are held.
  template <typename Change>
  auto with_current_registry(const core::Uuid& token, std::uint64_t epoch, Change change) const
      -> decltype(change(std::declval<Registry&>()));
  // Steps 1 to 4 of a renderer navigation; the document stays inactive.
  std::expected<void, BrowserError> retire_document(bool next_epoch);
  // Whether the native reset ran on the main thread and reported success.
  boost::asio::awaitable<bool> reset_native_on_main(platform::MainWindow* window);

  std::shared_ptr<platform::BrowserIntegration> integration_;
  NativeReset reset_native_on_main_;
  core::AsyncMutex operation_lock_;
  mutable Poisonable<DocumentState> document_;
  mutable Poisonable<Registry> registry_;
};

}  // namespace vz::browser
