/*
 * Answers a single ssh prompt through a GTK dialog and then ends the process. run_ssh_askpass
 * reads the environment, passes the argument through askpass_prompt, lets is_confirmation_prompt
 * choose between a trust question and a masked entry, and writes the dialog's answer to standard
 * output. Once the mode is on it does not return, so it has to be called before the application
 * starts.
 */
#include "app/askpass.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::app {
namespace {

// Compared with the end of the prompt, because ssh puts the host and its fingerprint in front of
// the question.
constexpr std::array<std::string_view, 2> kHostKeyQuestionEndings = {
    "Are you sure you want to continue connecting (yes/no/[fingerprint])?",
    "Are you sure you want to continue connecting (yes/no)?",
};
// Compared with the whole trimmed prompt, so text that merely contains one of these does not
// count.
constexpr std::array<std::string_view, 2> kRetryQuestions = {
    "Please type 'yes', 'no' or the fingerprint:",
    "Please type 'yes' or 'no':",
};

// The result is a view into the argument. For a no-break space, bytes C2 A0, the inner loop steps
// from A0 back to C2 and both bytes go; an ill-formed ending stops the trimming.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Trailing white space by Unicode's definition: step back over one scalar.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const core::Utf8Step step = core::decode_utf8(text, start);
    if (!step.well_formed || !core::is_white_space(step.scalar)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

GtkWidget* secret_entry(GtkWidget* content) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  // GTK counts this limit in characters, so the UTF-8 secret can be longer in bytes.
  gtk_entry_set_max_length(GTK_ENTRY(entry), kMaxAskpassSecretChars);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
  return entry;
}

}  // namespace

std::optional<std::string> askpass_prompt(const char* argument) {
  if (argument == nullptr) return std::string();
  const std::string_view bytes(argument);
  // The limit applies to the raw argument. Decoding can lengthen the text, since one bad byte
  // becomes the three bytes of U+FFFD.
  if (bytes.size() > kMaxAskpassPromptBytes) return std::nullopt;
  std::string prompt;
  core::for_each_scalar(bytes, [&](char32_t scalar) { core::append_utf8(prompt, scalar); });
  return prompt;
}

bool is_confirmation_prompt(std::string_view prompt, const std::optional<std::string>& prompt_kind) {
  // This kind decides without a look at the text; any other value, such as "none", leaves the
  // choice to the text.
  if (prompt_kind == "confirm") return true;
  const std::string_view trimmed = trim_end(prompt);
  for (std::string_view ending : kHostKeyQuestionEndings) {
    if (trimmed.ends_with(ending)) return true;
  }
  for (std::string_view question : kRetryQuestions) {
    if (trimmed == question) return true;
  }
  return false;
}

std::expected<std::string, core::PlatformError> askpass_dialog(const std::string& prompt, bool confirmation) {
  // Unlike gtk_init, this returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(core::PlatformError::Unavailable);
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), confirmation ? "Velmora SSH — Verify Machine" : "Velmora SSH — Unlock Key");
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 520, -1);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), confirmation ? "Trust" : "Unlock", GTK_RESPONSE_ACCEPT);
  // Enter triggers the default button, so trusting a machine takes a deliberate choice while a
  // typed secret can be sent with Enter.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), confirmation ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(content), 12);
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  GtkWidget* label = gtk_label_new(prompt.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  GtkWidget* entry = confirmation ? nullptr : secret_entry(content);

  gtk_widget_show_all(dialog);
  if (entry != nullptr) gtk_widget_grab_focus(entry);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));

  // Only the accept response replaces this error, so Cancel and closing the window end alike.
  std::expected<std::string, core::PlatformError> answer = std::unexpected(core::PlatformError::OperationFailed);
  // The entry owns the text it returns, so it is copied before the entry is cleared and the dialog
  // destroyed.
  if (response == GTK_RESPONSE_ACCEPT)
    answer = confirmation ? std::string("yes") : std::string(gtk_entry_get_text(GTK_ENTRY(entry)));
  if (entry != nullptr) gtk_entry_set_text(GTK_ENTRY(entry), "");
  gtk_widget_destroy(dialog);
  return answer;
}

void run_ssh_askpass(int argc, char** argv) {
  const char* mode = std::getenv("VELMORA_SSH_ASKPASS");
  if (mode == nullptr || std::strcmp(mode, "1") != 0) return;

  const auto prompt = askpass_prompt(argc > 1 ? argv[1] : nullptr);
  if (!prompt) std::_Exit(1);
  std::optional<std::string> prompt_kind;
  // A kind that is not valid UTF-8 is treated as absent.
  if (const char* kind = std::getenv("SSH_ASKPASS_PROMPT"); kind != nullptr && core::is_valid_utf8(kind)) {
    prompt_kind = kind;
  }
  auto answer = askpass_dialog(*prompt, is_confirmation_prompt(*prompt, prompt_kind));
  if (!answer) std::_Exit(1);
  // The result is kept because the answer is wiped before the exit status is chosen; _Exit runs no
  // destructors.
  const bool written = core::write_all(STDOUT_FILENO, *answer);
  ::explicit_bzero(answer->data(), answer->size());
  std::_Exit(written ? 0 : 1);
}

}  // namespace vz::app
