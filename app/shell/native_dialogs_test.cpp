// The shell's three-button choice under a real display: shown with its
// title, level and buttons in order, answering the pressed button's label,
// and closed unanswered when it is withdrawn.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/shell/dialogs.hpp"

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

class ChoiceDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display to show the dialog on";
  }
  platform::ChoiceRequest request() const {
    return {.kind = platform::MessageKind::Warning,
            .title = "Velmora plugin approval",
            .text = "Allow this one Linear action?",
            .buttons = {"Allow once", "Allow for session", "Deny"}};
  }
  std::unique_ptr<platform::Dialogs> dialogs_ = make_native_dialogs();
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
