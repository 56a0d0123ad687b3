/*
 * Tests prompt decoding and question recognition as plain functions, and the dialog with real GTK
 * widgets. Since askpass_dialog blocks until it is answered, each dialog test first queues a timer
 * through answer_dialog_when_shown, whose callback then acts as the user inside the dialog's own
 * main loop. The dialog tests are skipped when there is no display.
 */
#include "app/askpass.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

namespace vz::app {
namespace {

TEST(AskpassPrompt, TakesTheFirstArgumentUpTo8192Bytes) {
  EXPECT_EQ(askpass_prompt(nullptr), "");
  EXPECT_EQ(askpass_prompt("Enter passphrase for key '/home/me/.ssh/id_ed25519': "),
            "Enter passphrase for key '/home/me/.ssh/id_ed25519': ");
  // The limit is inclusive: 8192 bytes pass unchanged and 8193 give no prompt.
  const std::string longest(8192, 'x');
  EXPECT_EQ(askpass_prompt(longest.c_str()), longest);
  EXPECT_FALSE(askpass_prompt(std::string(8193, 'x').c_str()).has_value());
  // The byte FF never occurs in UTF-8; it becomes EF BF BD, the encoding of U+FFFD, and the text
  // around it stays.
  EXPECT_EQ(askpass_prompt("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST(AskpassPrompt, RecognisesMachineConfirmations) {
  // The question is only the end of this prompt and is followed by a space, so it needs both the
  // trimming and the match on endings.
  const std::string host_key =
      "The authenticity of host 'build (10.0.0.2)' can't be established.\n"
      "ED25519 key fingerprint is SHA256:abc.\n"
      "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
  struct Case {
    std::string prompt;
    std::optional<std::string> kind;
    bool confirmation;
  };
  // The passphrase prompt appears with three kinds to show that only "confirm" overrides the text.
  // The last row fails because a retry question must be the whole prompt.
  const std::vector<Case> cases = {
      {host_key, std::nullopt, true},
      {"Are you sure you want to continue connecting (yes/no)?\n", std::nullopt, true},
      {"Please type 'yes', 'no' or the fingerprint:", std::nullopt, true},
      {"Please type 'yes' or 'no':  ", std::nullopt, true},
      {"Enter passphrase for key 'id': ", std::nullopt, false},
      {"Enter passphrase for key 'id': ", "confirm", true},
      {"Enter passphrase for key 'id': ", "none", false},
      {"Please type 'yes' or 'no': and more", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_confirmation_prompt(c.prompt, c.kind), c.confirmation) << c.prompt;
}

// Answers the askpass dialog once it is on screen, as a user would.
void answer_dialog_when_shown(std::function<void(GtkDialog*)> answer) {
  // Lives on the heap because this function returns before the timer fires; the timer callback
  // deletes it after its one use.
  auto* pending = new std::function<void(GtkDialog*)>(std::move(answer));
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* respond = static_cast<std::function<void(GtkDialog*)>*>(data);
        GList* toplevels = gtk_window_list_toplevels();
        GtkDialog* dialog = nullptr;
        for (GList* item = toplevels; item != nullptr; item = item->next) {
          // Other toplevels may exist, so only a visible dialog is taken.
          if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialog = GTK_DIALOG(item->data);
        }
        // Frees the list alone; the windows in it belong to GTK.
        g_list_free(toplevels);
        // Not on screen yet: the timer stays and looks again 20 ms later.
        if (dialog == nullptr) return G_SOURCE_CONTINUE;
        (*respond)(dialog);
        delete respond;
        return G_SOURCE_REMOVE;
      },
      pending);
}

// Returns null when the content area holds no entry, which is how a confirmation is recognised.
GtkEntry* entry_of(GtkDialog* dialog) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
  GtkEntry* entry = nullptr;
  for (GList* item = children; item != nullptr; item = item->next) {
    if (GTK_IS_ENTRY(item->data)) entry = GTK_ENTRY(item->data);
  }
  g_list_free(children);
  return entry;
}

class AskpassDialog : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display to show the dialog on";
  }
};

TEST_F(AskpassDialog, TrustingTheMachineAnswersYes) {
  std::string title;
  // Capturing locals by reference works because the callback runs while askpass_dialog below is
  // still blocking.
  answer_dialog_when_shown([&](GtkDialog* dialog) {
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    EXPECT_EQ(entry_of(dialog), nullptr) << "a confirmation has no entry";
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(askpass_dialog("Are you sure you want to continue connecting (yes/no)?", true), "yes");
  EXPECT_EQ(title, "Velmora SSH — Verify Machine");
}

TEST_F(AskpassDialog, UnlockingAnswersTheTypedSecretAndClearsTheEntry) {
  GtkEntry* entry = nullptr;
  std::string title;
  answer_dialog_when_shown([&](GtkDialog* dialog) {
    title = gtk_window_get_title(GTK_WINDOW(dialog));
    entry = entry_of(dialog);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(gtk_entry_get_visibility(entry)) << "the secret is masked";
    EXPECT_EQ(gtk_entry_get_max_length(entry), 2048);
    // Destroying the dialog would otherwise free the entry; this reference keeps the pointer valid
    // for the check after the dialog has returned, and is dropped at the end.
    g_object_ref(entry);
    gtk_entry_set_text(entry, "correct horse");
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  });
  EXPECT_EQ(askpass_dialog("Enter passphrase for key 'id': ", false), "correct horse");
  EXPECT_EQ(title, "Velmora SSH — Unlock Key");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(gtk_entry_get_text(entry), "") << "the dialog forgets the secret before it closes";
  g_object_unref(entry);
}

TEST_F(AskpassDialog, CancellingFails) {
  // Has to be queued before askpass_dialog, which does not return until something responds.
  answer_dialog_when_shown([](GtkDialog* dialog) { gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL); });
  auto answer = askpass_dialog("Enter passphrase for key 'id': ", false);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), core::PlatformError::OperationFailed);
}

}  // namespace
}  // namespace vz::app
