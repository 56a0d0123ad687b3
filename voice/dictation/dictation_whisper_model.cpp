// Choosing the Whisper model: the picker, the two halves of the model
// change in the controller, and the availability that answers.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "domain/shell/auth_command_error.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/picker_gate.hpp"
#include "voice/dictation/dictation_command_checks.hpp"
#include "voice/dictation/dictation_commands.hpp"

namespace vz::voice {

namespace {

using Failure = domain::CommandFailure;

constexpr std::string_view kModelPickerTitle = "Choose verified Whisper Turbo Q5 model";
constexpr domain::StaticSentence kModelPickerIncomplete = "The model picker could not complete.";
constexpr domain::StaticSentence kChooseLocalModel = "Choose a local Whisper model file.";

Failure signed_out(domain::AuthServiceError error) { return domain::auth_command_error(error); }

// The picked file: none when the user cancelled.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, Failure>> pick_model_file(
    std::shared_ptr<platform::Dialogs> dialogs) {
  // No dialogs object gives the same refusal as a dialog that ends without an answer.
  if (!dialogs) co_return std::unexpected(dictation_refusal(kModelPickerIncomplete));
  platform::DialogAnswer<std::vector<std::filesystem::path>> answer;
  // The filter goes by file name only; nothing in this function looks at the file's content.
  dialogs->pick_files(platform::FileDialogOptions{.title = std::string(kModelPickerTitle),
                                                  .starting_folder = {},
                                                  .filters = {{.name = "Whisper model", .patterns = {"*.bin"}}},
                                                  .suggested_name = {},
                                                  .single_file = true},
                      answer.sender());
  auto receiving = answer.received();
  std::optional<std::vector<std::filesystem::path>> picked = co_await std::move(receiving);
  // No value means that the answer never came, which is a failure. An empty list, handled next, is
  // the user's cancel and counts as success with no file.
  if (!picked) co_return std::unexpected(dictation_refusal(kModelPickerIncomplete));
  if (picked->empty()) co_return std::nullopt;
  // A location the desktop reaches only by URI comes as an empty path.
  if (picked->size() != 1 || !picked->front().is_absolute())
    co_return std::unexpected(dictation_refusal(kChooseLocalModel));
  // Example: a list holding just `/models/a.bin` gets here, while `a.bin` or an empty path is
  // refused above because neither is absolute.
  co_return std::move(picked->front());
}

// The model change under the command's capability: the session checked
// before the preparation and held through the commit.
boost::asio::awaitable<std::expected<std::optional<RetiredWhisperModel>, Failure>> change_model(
    account::EntitledCommand& command, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<DictationController> dictation, std::filesystem::path path) {
  // `checked` lives only as long as this `if`, so this effect is over before the preparation
  // starts. It serves to refuse a lost session before any work is spent on the file.
  auto checking = command.begin_effect(*resources);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(signed_out(checked.error()));
  auto preparing = dictation->prepare_selected_model(std::move(path));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(dictation_refusal(prepared.error()));
  // The session may have ended during the preparation, so a second effect is begun. This one is a
  // local of the coroutine and lasts until the commit has returned; moving it into an `if` like
  // the first would end it too early.
  auto beginning = command.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(signed_out(effect.error()));
  auto committing = dictation->commit_selected_model(std::move(*prepared));
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(dictation_refusal(committed.error()));
  co_return std::move(*committed);
}

// The availability for the signed-in user, under an effect.
boost::asio::awaitable<DictationReply<DictationAvailabilityView>> answer_availability(
    account::EntitledCommand& command, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<DictationController> dictation) {
  auto beginning = command.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(signed_out(effect.error()));
  // The owner is read while the effect is held, and `effect` stays alive until the availability
  // has been computed for that user.
  std::optional<std::string> owner = command.user_id();
  if (!owner) co_return std::unexpected(dictation_refusal(kTakeEnded));
  auto computing = dictation->availability(std::move(*owner));
  co_return availability_view(co_await std::move(computing));
}

}  // namespace

// First half of the change. The start gate is held only for the idle check and is let go before
// the preparation, so starting a take need not wait for the file work. Idleness can therefore
// change meanwhile, and `commit_selected_model` checks it again.
boost::asio::awaitable<DictationResult<PreparedWhisperModel>> DictationController::prepare_selected_model(
    std::filesystem::path path) {
  {
    auto locking = start_gate_.lock();
    const core::AsyncMutex::Guard gate = co_await std::move(locking);
    if (auto idle = ensure_no_active_voice_operation(); !idle) co_return std::unexpected(idle.error());
  }
  if (!whisper_) co_return std::unexpected(kChooseOriginalModel);
  // The slot is tried, not waited for, and its lock moves into the preparation. While it is held,
  // `probe_slot` reads as busy, so local takes are refused.
  std::optional<WhisperSlotLock> slot = whisper_->try_lock_slot();
  if (!slot) co_return std::unexpected(kLocalEngineBusy);
  auto preparing = whisper_->prepare_selected_file(std::move(path), std::move(*slot));
  co_return co_await std::move(preparing);
}

// Second half of the change. Here the gate stays held from the idle check through the commit, so
// nothing else that takes the gate can run between them. The replaced model, if there was one,
// goes back to the caller, who releases it after the gate is free.
boost::asio::awaitable<DictationResult<std::optional<RetiredWhisperModel>>> DictationController::commit_selected_model(
    PreparedWhisperModel prepared) {
  auto locking = start_gate_.lock();
  const core::AsyncMutex::Guard gate = co_await std::move(locking);
  if (auto idle = ensure_no_active_voice_operation(); !idle) co_return std::unexpected(idle.error());
  co_return whisper_->commit(std::move(prepared));
}

boost::asio::awaitable<DictationReply<DictationAvailabilityView>> select_dictation_whisper_model_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<platform::PickerGate> gate,
    DictationReadRequest request) {
  // Checked first, so that an unsupported request neither takes the picker permit nor opens a
  // dialog.
  if (request.supported_schema_version != 1) co_return std::unexpected(unsupported_dictation_schema());
  // The permit is a local of the whole coroutine: a second selection is refused as busy until this
  // one has finished, not merely until its dialog closes.
  const std::optional<platform::PickerPermit> permit = platform::PickerPermit::try_take(std::move(gate));
  if (!permit) co_return std::unexpected(Failure(platform::kPickerBusy));
  // The command is made before the dialog opens and used for all that follows, so the change and
  // the answer stay tied to the session that asked.
  account::EntitledCommand command = session->entitle();
  if (!command.has_lease()) co_return std::unexpected(signed_out(domain::AuthServiceError::AuthenticationRequired));
  auto picking = pick_model_file(std::move(dialogs));
  auto picked = co_await std::move(picking);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  std::optional<RetiredWhisperModel> retired;
  // A cancelled dialog skips the change and still gets the current availability as its reply, not
  // an error.
  if (*picked) {
    auto changing = change_model(command, session->resources, dictation, std::move(**picked));
    auto changed = co_await std::move(changing);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    retired = std::move(*changed);
  }
  auto answering = answer_availability(command, session->resources, dictation);
  // Kept in a variable, error or not. An early return on failure would skip the release below,
  // although the new model is already committed.
  DictationReply<DictationAvailabilityView> reply = co_await std::move(answering);
  // The replaced model is freed before the answer, whatever it is.
  if (retired) {
    auto releasing = retired->release();
    co_await std::move(releasing);
  }
  co_return reply;
}

}  // namespace vz::voice
