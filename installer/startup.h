// Start-up and the main flow around the dialog: the start-up checks, the
// modal dialog, and the box that follows it. Main thread only.
#pragma once

#include <windows.h>

namespace qpatch {

// The whole installer on instance, its own module, in this order: the check
// of its own image, the game root, the one-copy guard, the version gate
// (which also checks that the game executable is there), the dialog.
// Returns the process exit code (startup_rules.h): kExitStartupRefused when
// a start-up check refuses, kExitDialogRan otherwise.
[[nodiscard]] int RunInstaller(HINSTANCE instance);

}  // namespace qpatch
