/*
 * Builds the GTK widgets of the application menu and changes custom items after they are shown. A
 * bar is assembled on the main thread from items created earlier, and choosing an item runs a
 * callback held by its signal connection. Later changes may come from elsewhere, so they go
 * through the item's post function and find the item again through a weak pointer. The item keeps
 * its own widget reference, so the widget outlives a bar that held it.
 */
#include "app/shell/shell_menu.hpp"

#include "app/shell/main_thread.hpp"

namespace vz::app::shell {
namespace {

// What a signal handler needs of its item, owned by the signal connection.
struct MenuItemChosen {
  std::string id;
  std::function<void(const std::string&)> heard;
};

struct Editing {
  PredefinedMenuItem kind;
  std::function<void(PredefinedMenuItem)> edit;
};

// The underscore marks the mnemonic letter, so "Cu_t" answers to t. Separator shares the fall-out
// path but never reaches it, since predefined_item returns first.
const char* editing_label(PredefinedMenuItem kind) {
  switch (kind) {
    case PredefinedMenuItem::Cut:
      return "Cu_t";
    case PredefinedMenuItem::Copy:
      return "_Copy";
    case PredefinedMenuItem::Paste:
      return "_Paste";
    case PredefinedMenuItem::SelectAll:
    case PredefinedMenuItem::Separator:
      break;
  }
  return "Select _All";
}

GtkWidget* predefined_item(PredefinedMenuItem kind, const std::function<void(PredefinedMenuItem)>& edit) {
  if (kind == PredefinedMenuItem::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(editing_label(kind));
  // The connection owns the Editing copy: the destroy notify deletes it when the handler goes away
  // with the widget.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* editing = static_cast<Editing*>(data);
        if (editing->edit) editing->edit(editing->kind);
      }),
      new Editing{kind, edit}, [](gpointer data, GClosure*) { delete static_cast<Editing*>(data); }, GConnectFlags{});
  return item;
}

}  // namespace

std::shared_ptr<ShellMenuItem> ShellMenuItem::create(std::string id, const std::string& text, bool enabled,
                                                     std::function<void(const std::string& id)> chosen,
                                                     MainLoopPost post) {
  std::shared_ptr<ShellMenuItem> item(new ShellMenuItem(std::move(id), std::move(post)));
  // Sinking turns the floating reference into one the item owns, which the destructor gives back.
  item->widget_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label(text.c_str())));
  gtk_widget_set_name(item->widget_, item->id_.c_str());
  gtk_widget_set_sensitive(item->widget_, enabled ? TRUE : FALSE);
  g_signal_connect_data(
      item->widget_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* heard = static_cast<MenuItemChosen*>(data);
        if (heard->heard) heard->heard(heard->id);
      }),
      new MenuItemChosen{item->id_, std::move(chosen)}, [](gpointer data, GClosure*) { delete static_cast<MenuItemChosen*>(data); },
      GConnectFlags{});
  return item;
}

ShellMenuItem::~ShellMenuItem() {
  GtkWidget* widget = widget_;
  if (widget == nullptr) return;
  // The toolkit's objects are let go on their own thread.
  if (on_main_thread()) {
    g_object_unref(widget);
  } else {
    // The raw pointer is captured because this object is gone by the time the loop runs the task.
    run_on_main_loop([widget] { g_object_unref(widget); });
  }
}

bool ShellMenuItem::set_text(std::string text, std::function<void(bool)> applied) {
  std::weak_ptr<ShellMenuItem> weak = weak_from_this();
  // The result says whether the change was queued, not whether it was made. If the item has died
  // by then, or its widget is being destroyed, the label is left alone and `applied` hears false.
  return post_([weak, text = std::move(text), applied = std::move(applied)] {
    auto self = weak.lock();
    const bool alive = self && !gtk_widget_in_destruction(self->widget_);
    if (alive) gtk_menu_item_set_label(GTK_MENU_ITEM(self->widget_), text.c_str());
    if (applied) applied(alive);
  });
}

bool ShellMenuItem::set_enabled(bool enabled) {
  std::weak_ptr<ShellMenuItem> weak = weak_from_this();
  return post_([weak, enabled] {
    if (auto self = weak.lock()) gtk_widget_set_sensitive(self->widget_, enabled ? TRUE : FALSE);
  });
}

GtkWidget* build_menu_bar(const std::vector<Submenu>& menus, std::function<void(PredefinedMenuItem)> edit) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& submenu : menus) {
    GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
    for (const MenuEntry& entry : submenu.entries) {
      GtkWidget* item = nullptr;
      if (const auto* custom = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
        auto* shell_item = dynamic_cast<ShellMenuItem*>(custom->get());
        // A null entry fails the cast as well and is left out of the menu.
        if (shell_item == nullptr) continue;  // not one of this shell's
        item = shell_item->widget();
      } else {
        item = predefined_item(std::get<PredefinedMenuItem>(entry), edit);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
  }
  return bar;
}

}  // namespace vz::app::shell
