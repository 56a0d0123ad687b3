#pragma once

// The shell's native dialogs: the platform contract (platform/desktop/dialogs.hpp)
// and its GTK implementation.

#include <memory>

#include "platform/desktop/dialogs.hpp"

namespace vz::app::shell {

using platform::ChoiceRequest;
using platform::ConfirmRequest;
using platform::Dialogs;
using platform::FileDialogOptions;
using platform::FileFilter;
using platform::MessageKind;
using platform::PickedLocation;

// GTK dialogs, parented to the focused window when there is one.
std::unique_ptr<Dialogs> make_native_dialogs();

}  // namespace vz::app::shell
