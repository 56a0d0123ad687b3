#pragma once

// The dialogs' reply channel under its old name (platform/desktop/dialog_answer.hpp).

#include "app/workspaces/workspace_desk.hpp"
