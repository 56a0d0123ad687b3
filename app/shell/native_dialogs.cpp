/*
 * Shows GTK dialogs and reports each outcome through a callback, without blocking the caller. A
 * NativeDialogs method passes its request to the main loop, where a helper builds the dialog, puts
 * the callback on the heap, connects it to the "response" signal and returns. The response handler
 * later turns GTK's response code into the caller's answer and disposes of the dialog. Message
 * dialogs leave the callback to the signal connection to free, while file choosers free it in the
 * handler. A choice also shares a ShownChoice with the function that withdraws it.
 */
#include <gtk/gtk.h>

#include "app/shell/dialogs.hpp"
#include "app/shell/main_thread.hpp"

namespace vz::app::shell {
namespace {

// Dialogs are skipped so that a new dialog is not parented to another one. Gives nullptr when no
// window of the program is active, which GTK accepts as "no parent".
GtkWindow* focused_window() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_window_is_active(window) && !GTK_IS_DIALOG(window)) found = window;
  }
  // Only the list belongs to the caller; the windows in it are GTK's.
  g_list_free(toplevels);
  return found;
}

// The program's main window: the active one, else the first shown window
// that is no dialog (without a window manager none is ever active).
GtkWindow* main_window() {
  if (GtkWindow* focused = focused_window()) return focused;
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // Menus and tooltips are toplevels too, of the popup type, and must not become a parent.
    if (!GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
      found = window;
    }
  }
  g_list_free(toplevels);
  return found;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Info:
      return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
  }
  // Reached only by a value outside the enumerators.
  return GTK_MESSAGE_INFO;
}

// Shows a message dialog and calls `on_response` with the response once it
// is dismissed; the dialog destroys itself.
void show_message_dialog(GtkMessageType type, GtkButtonsType buttons, const std::string& title, const std::string& text,
                         std::function<void(int)> on_response) {
  // The text goes through "%s" because the parameter is a printf format: a text such as "100%
  // done" would otherwise be read as one.
  GtkWidget* dialog =
      gtk_message_dialog_new(focused_window(), GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The signal connection owns this copy and deletes it when its closure is finalized, so it is
  // freed even if the dialog goes away without a response.
  auto* callback = new std::function<void(int)>(std::move(on_response));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        // Destroying the dialog disconnects this handler, but GLib holds the closure until the
        // handler returns, so the callback is still valid below. It runs with the dialog already
        // gone.
        auto* respond = static_cast<std::function<void(int)>*>(data);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (*respond) (*respond)(response);
        *respond = nullptr;
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// GIO gives null for a location without a local path; that becomes an empty path. g_free accepts
// null.
std::filesystem::path path_of(GFile* file) {
  char* raw = g_file_get_path(file);
  std::filesystem::path path = raw != nullptr ? raw : "";
  g_free(raw);
  return path;
}

void add_filters(GtkFileChooser* file_chooser, const FileDialogOptions& options) {
  for (const FileFilter& filter : options.filters) {
    // A new filter has a floating reference, which the chooser takes over, so nothing is released
    // here.
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : filter.patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(file_chooser, gtk_filter);
  }
}

// Runs a native file chooser and calls `on_done` with the chosen paths (empty
// on cancel).
void show_file_chooser(GtkFileChooserAction action, const FileDialogOptions& options, bool multiple,
                       std::function<void(std::vector<std::filesystem::path>)> on_done) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  // A native chooser is no widget and GTK does not keep it alive: this reference is the only one
  // held here, and the response handler drops it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), focused_window(), action, accept, "_Cancel");
  auto* file_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(file_chooser, multiple);
  // Has an effect only when saving; the other actions ignore it.
  gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
  if (options.starting_folder) gtk_file_chooser_set_current_folder(file_chooser, options.starting_folder->c_str());
  // GTK allows a typed-in name only in a save chooser.
  if (!options.suggested_name.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_current_name(file_chooser, options.suggested_name.c_str());
  }
  add_filters(file_chooser, options);
  auto* callback = new std::function<void(std::vector<std::filesystem::path>)>(std::move(on_done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                     auto* done = static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(data);
                     std::vector<std::filesystem::path> chosen;
                     // Any other response, such as cancelling or closing, leaves the list empty,
                     // and on_done is still called.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(self));
                       for (GSList* item = files; item != nullptr; item = item->next) {
                         chosen.push_back(path_of(G_FILE(item->data)));
                       }
                       // Both the list and the files in it were handed over; the paths above are
                       // copies.
                       g_slist_free_full(files, g_object_unref);
                     }
                     (*done)(std::move(chosen));
                     // Here the handler itself frees the callback, so the connection has no
                     // destroy function; adding one would free it twice.
                     delete done;
                     g_object_unref(self);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The chosen folder (or, saving, file) of a chooser that may answer
// locations without a path.
void show_location_chooser(GtkFileChooserAction action, const FileDialogOptions& options,
                           std::function<void(std::optional<PickedLocation>)> on_done) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title.c_str(), focused_window(), action,
                                                              saving ? "_Save" : "_Open", "_Cancel");
  auto* file_chooser = GTK_FILE_CHOOSER(chooser);
  // GTK choosers offer local files only by default; this lets the user pick places such as a
  // remote share.
  gtk_file_chooser_set_local_only(file_chooser, FALSE);
  if (options.starting_folder) gtk_file_chooser_set_current_folder(file_chooser, options.starting_folder->c_str());
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(file_chooser, options.suggested_name.c_str());
    add_filters(file_chooser, options);
  }
  auto* callback = new std::function<void(std::optional<PickedLocation>)>(std::move(on_done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                     auto* done = static_cast<std::function<void(std::optional<PickedLocation>)>*>(data);
                     std::optional<PickedLocation> chosen;
                     // Without an accepted file the answer stays empty, which tells a cancel from
                     // a location that has no path.
                     GFile* file =
                         response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(self)) : nullptr;
                     if (file != nullptr) {
                       chosen.emplace();
                       // A local path is preferred and the URI is asked for only when there is
                       // none, so this fills one of the two, not both.
                       if (char* path = g_file_get_path(file); path != nullptr) {
                         chosen->path = std::filesystem::path(path);
                         g_free(path);
                       } else if (char* uri = g_file_get_uri(file); uri != nullptr) {
                         chosen->uri = uri;
                         g_free(uri);
                       }
                       g_object_unref(file);
                     }
                     (*done)(std::move(chosen));
                     delete done;
                     g_object_unref(self);
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Lets the list-based chooser serve callers that want one path: an empty list becomes nullopt,
// otherwise the first entry is the answer.
std::function<void(std::vector<std::filesystem::path>)> first_path(
    std::function<void(std::optional<std::filesystem::path>)> on_chosen) {
  return [on_chosen = std::move(on_chosen)](std::vector<std::filesystem::path> paths) {
    on_chosen(paths.empty() ? std::nullopt : std::optional(paths.front()));
  };
}

// A choice dialog while it is up; touched on the main thread only.
struct ShownChoice {
  // Null before the dialog is built and again once it has been answered; a withdrawal closes only
  // what is set here.
  GtkWidget* dialog = nullptr;
  // Remembers a withdrawal that ran before the dialog was built.
  bool withdrawn = false;
};

// What the response handler needs after show_choice has returned; owned by the signal connection.
struct PendingChoice {
  std::vector<std::string> labels;
  std::function<void(std::optional<std::string>)> on_answer;
  std::shared_ptr<ShownChoice> shown;
};

// Each button answers its index; closing the window answers none.
void show_choice(ChoiceRequest request, std::function<void(std::optional<std::string>)> on_answer,
                 std::shared_ptr<ShownChoice> shown) {
  // Possible when choose is called on another thread and the withdrawal on the main thread: the
  // withdrawal runs at once and overtakes the queued dialog. The caller still gets its answer.
  if (shown->withdrawn) {
    on_answer(std::nullopt);
    return;
  }
  GtkWindow* parent = main_window();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, parent != nullptr ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0),
      message_type(request.kind), GTK_BUTTONS_NONE, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (parent != nullptr) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  for (std::size_t i = 0; i < request.buttons.size(); ++i) {
    // The index serves as the response id. GTK's own ids are negative, so the two cannot be
    // confused.
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.buttons[i].c_str(), static_cast<gint>(i));
  }
  // An index past the end is ignored: with three buttons, 2 selects the last and 3 selects none.
  // This has to follow the loop, since the button is looked up by its response id.
  if (request.default_button && *request.default_button < request.buttons.size()) {
    const auto response = static_cast<gint>(*request.default_button);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), response);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response));
  }
  shown->dialog = dialog;
  // The labels are moved out only now, after the loop and the default check have read them.
  auto* pending = new PendingChoice{std::move(request.buttons), std::move(on_answer), shown};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
        auto* choice = static_cast<PendingChoice*>(data);
        // Cleared before the answer goes out, so a withdrawal made from within the callback, or
        // later, finds nothing to close.
        choice->shown->dialog = nullptr;
        std::optional<std::string> label;
        // With three labels, response 1 gives labels[1]; closing the window sends a negative id
        // and leaves the label empty.
        if (response >= 0 && static_cast<std::size_t>(response) < choice->labels.size()) {
          label = choice->labels[static_cast<std::size_t>(response)];
        }
        // Taken out first, so the callback can be called once at most.
        auto answer = std::exchange(choice->on_answer, nullptr);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (answer) answer(std::move(label));
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<PendingChoice*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Holds no state. Each method captures its arguments by value, since off the main thread it
// returns before the dialog is built, and callbacks run on the main thread.
class NativeDialogs final : public Dialogs {
 public:
  // Every response counts as dismissal, whether from the button or from closing the window.
  void message(MessageKind kind, std::string title, std::string text, std::function<void()> on_dismissed) override {
    run_on_main_loop([=] {
      show_message_dialog(message_type(kind), GTK_BUTTONS_OK, title, text, [on_dismissed](int) {
        if (on_dismissed) on_dismissed();
      });
    });
  }

  void confirm(std::string title, std::string text, std::function<void(bool)> on_answer) override {
    run_on_main_loop([=] {
      show_message_dialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text, [on_answer](int response) {
        // Only OK is a yes; Cancel and closing the window both answer false.
        if (on_answer) on_answer(response == GTK_RESPONSE_OK);
      });
    });
  }

  // Builds its own dialog because show_message_dialog takes one of GTK's fixed button sets and
  // cannot carry the caller's labels.
  void confirm_action(ConfirmRequest request, std::function<void(bool)> on_answer) override {
    run_on_main_loop([request = std::move(request), on_answer = std::move(on_answer)] {
      GtkWidget* dialog =
          gtk_message_dialog_new(focused_window(), GTK_DIALOG_DESTROY_WITH_PARENT, message_type(request.kind),
                                 GTK_BUTTONS_NONE, "%s", request.text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      // The closing nullptr ends the variable argument list.
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL,
                             request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
      // Copied, not moved: the enclosing lambda is not mutable, so its captures are const.
      auto* callback = new std::function<void(bool)>(on_answer);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* respond = static_cast<std::function<void(bool)>*>(data);
            gtk_widget_destroy(GTK_WIDGET(self));
            if (*respond) (*respond)(response == GTK_RESPONSE_ACCEPT);
            *respond = nullptr;
          }),
          callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
          GConnectFlags(0));
      gtk_widget_show(dialog);
    });
  }

  // The returned function withdraws the choice and may be called from any thread, also after the
  // answer. It shares ownership of the state, so that state outlives the dialog.
  std::function<void()> choose(ChoiceRequest request,
                               std::function<void(std::optional<std::string>)> on_answer) override {
    auto shown = std::make_shared<ShownChoice>();
    run_on_main_loop([request = std::move(request), on_answer = std::move(on_answer), shown]() mutable {
      show_choice(std::move(request), std::move(on_answer), shown);
    });
    return [shown] {
      run_on_main_loop([shown] {
        // The flag covers a dialog not yet built, the response below one already showing.
        shown->withdrawn = true;
        // Takes the same path as the user closing the window, so the handler answers nullopt and
        // destroys the dialog.
        if (shown->dialog != nullptr) gtk_dialog_response(GTK_DIALOG(shown->dialog), GTK_RESPONSE_DELETE_EVENT);
      });
    };
  }

  void pick_files(FileDialogOptions options,
                  std::function<void(std::vector<std::filesystem::path>)> on_chosen) override {
    run_on_main_loop([options = std::move(options), on_chosen = std::move(on_chosen)]() mutable {
      // Several files can be selected unless the options ask for a single one.
      show_file_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, options, !options.single_file, std::move(on_chosen));
    });
  }

  void pick_folder(FileDialogOptions options,
                   std::function<void(std::optional<std::filesystem::path>)> on_chosen) override {
    run_on_main_loop([options = std::move(options), on_chosen = std::move(on_chosen)]() mutable {
      show_file_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, false, first_path(std::move(on_chosen)));
    });
  }

  void save_file(FileDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> on_chosen) override {
    run_on_main_loop([options = std::move(options), on_chosen = std::move(on_chosen)]() mutable {
      show_file_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options, false, first_path(std::move(on_chosen)));
    });
  }

  // Unlike pick_folder, this also accepts a folder without a local path and then answers its URI.
  void pick_folder_location(FileDialogOptions options,
                            std::function<void(std::optional<PickedLocation>)> on_chosen) override {
    run_on_main_loop([options = std::move(options), on_chosen = std::move(on_chosen)]() mutable {
      show_location_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options, std::move(on_chosen));
    });
  }

  void save_file_location(FileDialogOptions options,
                          std::function<void(std::optional<PickedLocation>)> on_chosen) override {
    run_on_main_loop([options = std::move(options), on_chosen = std::move(on_chosen)]() mutable {
      // Saving is the case in which the location chooser applies the suggested name, the filters
      // and the overwrite question.
      show_location_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(on_chosen));
    });
  }
};

}  // namespace

// Open dialogs keep no reference to the returned object, so destroying it neither closes them nor
// drops their answers.
std::unique_ptr<Dialogs> make_native_dialogs() { return std::make_unique<NativeDialogs>(); }

}  // namespace vz::app::shell
