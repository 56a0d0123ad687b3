#pragma once

// The dialogs' reply channel under its old name (platform/dialog_answer.hpp).

#include "app/workspaces/workspace_desk.hpp"
