#pragma once

// Internal to the shell: the application menu's GTK widgets. Included only by
// the shell's own sources (it pulls in GTK).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/shell/app_handle.hpp"

namespace vz::app::shell {

// Hands work to the event loop; false when it no longer takes any.
using MainLoopPost = std::function<bool(std::function<void()>)>;

// A custom item: a GtkMenuItem named after its id, made on the main thread.
class ShellMenuItem final : public MenuItem, public std::enable_shared_from_this<ShellMenuItem> {
 public:
  // `chosen` hears the item's id each time the user activates it.
  static std::shared_ptr<ShellMenuItem> create(std::string id, const std::string& text, bool enabled,
                                               std::function<void(const std::string& id)> chosen, MainLoopPost post);
  ~ShellMenuItem() override;

  const std::string& id() const override { return id_; }
  bool set_text(std::string text, std::function<void(bool applied)> applied) override;
  bool set_enabled(bool enabled) override;

  // Main thread.
  GtkWidget* widget() const { return widget_; }

 private:
  ShellMenuItem(std::string id, MainLoopPost post) : id_(std::move(id)), post_(std::move(post)) {}

  std::string id_;
  MainLoopPost post_;
  GtkWidget* widget_ = nullptr;  // a reference of our own; main thread
};

// The menu bar of `menus`; the toolkit's editing items call `edit` with
// their kind. Main thread; the bar is floating.
GtkWidget* build_menu_bar(const std::vector<Submenu>& menus, std::function<void(PredefinedMenuItem)> edit);

}  // namespace vz::app::shell
