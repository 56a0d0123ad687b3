#pragma once

#include <memory>

#include "platform/dialogs.hpp"

// The shell's native dialogs: the contract is the platform's
// (platform/dialogs.hpp); the shell gives the GTK implementation.
namespace vz::app::shell {

using platform::ConfirmRequest;
using platform::Dialogs;
using platform::FileDialogOptions;
using platform::FileFilter;
using platform::MessageKind;
using platform::PickedLocation;

// GTK dialogs, parented to the focused window when there is one.
std::unique_ptr<Dialogs> make_native_dialogs();

}  // namespace vz::app::shell
