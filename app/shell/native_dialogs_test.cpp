// unity-build: excluded (X11's macros, None among them, would reach the sources batched after it)
// The shell's three-button choice under a real display: shown with its
// title, level and buttons in order, answering the pressed button's label,
// and closed unanswered when it is withdrawn.

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/dialogs.hpp"
#include "tests/support/child_process.hpp"

namespace vz::app::shell {
namespace {

// Runs the main loop until `done` holds or five seconds pass.
template <typename Done>
bool iterate_until(Done&& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// The visible message dialog with this title, if any.
GtkDialog* shown_dialog(const char* title) {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* named = gtk_window_get_title(window);
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && named != nullptr &&
        std::string(named) == title) {
      found = GTK_DIALOG(window);
    }
  }
  g_list_free(windows);
  return found;
}

// An X server of the test program's own: on the display that the whole test
// run shares, another test's window or pointer can take a click meant for
// the dialog. Started once and kept open for the program's life: GTK keeps
// what it drew for a display after the display is closed.
class OwnDisplay {
 public:
  OwnDisplay()
      : server_({.program = "Xvfb",
                 .arguments = {"-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}}) {
    if (!server_.started()) return;
    const std::optional<std::string> number = server_.read_line();
    if (!number || number->empty()) return;
    name_ = ":" + *number;
    display_ = gdk_display_open(name_.c_str());
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  GdkDisplay* display() const { return display_; }
  // "DISPLAY=:N " for a command line that is to act on it.
  std::string environment() const { return "DISPLAY=" + name_ + " "; }

 private:
  vz::testing::ChildProcess server_;
  std::string name_;
  GdkDisplay* display_ = nullptr;
};

// Clicks the middle of `widget` where the X server drew it, with the
// server's own pointer, as a user would; false when that cannot be done.
// `on` is put before each xdotool command (the display it acts on).
// The dialog can still move once drawn (it is centred on its parent when
// placed), so the pointer is put on the widget until the widget shows it
// is under the pointer, and only then pressed.
bool click_where_drawn(GtkWidget* widget, const std::string& on) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up) {
    GdkWindow* window = gtk_widget_get_window(top);
    if (window == nullptr) return false;
    GtkAllocation allocation{};
    gtk_widget_get_allocation(widget, &allocation);
    gint x = 0;
    gint y = 0;
    if (!gtk_widget_translate_coordinates(widget, top, allocation.width / 2, allocation.height / 2, &x, &y)) {
      return false;
    }
    gint origin_x = 0;
    gint origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    const std::string move =
        on + "xdotool mousemove --sync " + std::to_string(origin_x + x) + " " + std::to_string(origin_y + y);
    if (std::system(move.c_str()) != 0) return false;
    const auto under_pointer = [widget] { return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_PRELIGHT) != 0; };
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!under_pointer() && std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    if (under_pointer()) return std::system((on + "xdotool click 1").c_str()) == 0;
  }
  return false;
}

class ChoiceDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display to show the dialog on";
    // The program's window, as the dialog's parent.
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_), "Velmora");
    gtk_window_set_default_size(GTK_WINDOW(main_), 900, 600);
    gtk_widget_show(main_);
  }
  void TearDown() override {
    if (main_ != nullptr) gtk_widget_destroy(main_);
  }
  platform::ChoiceRequest request() const {
    return {.kind = platform::MessageKind::Warning,
            .title = "Velmora plugin approval",
            .text = "Allow this one Linear action?",
            .buttons = {"Allow once", "Allow for session", "Deny"},
            .default_button = 2};
  }
  std::unique_ptr<platform::Dialogs> dialogs_ = make_native_dialogs();
  GtkWidget* main_ = nullptr;
};

TEST_F(ChoiceDialog, AnswersThePressedButtonsLabel) {
  std::optional<std::optional<std::string>> answer;
  dialogs_->choose(request(), [&](std::optional<std::string> label) { answer = std::move(label); });
  GtkDialog* dialog = nullptr;
  ASSERT_TRUE(iterate_until([&] { return (dialog = shown_dialog("Velmora plugin approval")) != nullptr; }));
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  const char* labels[] = {"Allow once", "Allow for session", "Deny"};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, i);
    ASSERT_NE(button, nullptr) << i;
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), labels[i]);
  }
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, 1)));
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, "Allow for session");
  EXPECT_TRUE(iterate_until([] { return shown_dialog("Velmora plugin approval") == nullptr; }));
}

// Without a window manager nothing places the dialog but its parent: each
// drawn button, clicked on the screen, answers its own label.
TEST_F(ChoiceDialog, EachDrawnButtonClickedAnswersItsLabel) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "not an X display";
  // The program's window, and with it the dialog, on a display of its own.
  static const OwnDisplay own;
  ASSERT_NE(own.display(), nullptr) << "no X server of the test's own";
  gtk_window_set_screen(GTK_WINDOW(main_), gdk_display_get_default_screen(own.display()));
  // Back on the shared display, however the test ends.
  struct Back {
    GtkWidget* window;
    ~Back() { gtk_window_set_screen(GTK_WINDOW(window), gdk_screen_get_default()); }
  } const back{main_};
  for (const int pressed : {2, 0, 1}) {
    std::optional<std::optional<std::string>> answer;
    dialogs_->choose(request(), [&](std::optional<std::string> label) { answer = std::move(label); });
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = shown_dialog("Velmora plugin approval")) != nullptr; }));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(main_));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, pressed);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(button) && gtk_widget_is_drawable(button); }));
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);  // placed and drawn
    const std::string label = gtk_button_get_label(GTK_BUTTON(button));
    // A click the X server dropped under load is clicked again, as a user
    // would; a click that reached another button answers the wrong label.
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      ASSERT_TRUE(click_where_drawn(button, own.environment())) << label;
      answered = iterate_until([&] { return answer.has_value(); });
      if (shown_dialog("Velmora plugin approval") != dialog) break;
    }
    ASSERT_TRUE(answered) << label;
    EXPECT_EQ(*answer, label);
    EXPECT_TRUE(iterate_until([] { return shown_dialog("Velmora plugin approval") == nullptr; }));
  }
}

TEST_F(ChoiceDialog, TheDefaultButtonHasTheFocusAndAnswersEnter) {
  std::optional<std::optional<std::string>> answer;
  dialogs_->choose(request(), [&](std::optional<std::string> label) { answer = std::move(label); });
  GtkDialog* dialog = nullptr;
  ASSERT_TRUE(iterate_until([&] { return (dialog = shown_dialog("Velmora plugin approval")) != nullptr; }));
  GtkWidget* deny = gtk_dialog_get_widget_for_response(dialog, 2);
  EXPECT_TRUE(gtk_widget_has_default(deny));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), deny);
  EXPECT_TRUE(gtk_window_activate_default(GTK_WINDOW(dialog)));
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, "Deny");
}

TEST_F(ChoiceDialog, AWithdrawnDialogClosesUnanswered) {
  std::optional<std::optional<std::string>> answer;
  auto withdraw = dialogs_->choose(request(), [&](std::optional<std::string> label) { answer = std::move(label); });
  ASSERT_TRUE(iterate_until([] { return shown_dialog("Velmora plugin approval") != nullptr; }));
  withdraw();
  ASSERT_TRUE(iterate_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(iterate_until([] { return shown_dialog("Velmora plugin approval") == nullptr; }));
  withdraw();  // once answered, nothing more happens
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace
}  // namespace vz::app::shell
