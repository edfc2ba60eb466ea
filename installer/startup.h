// Start-up and the main flow around the dialog: the start-up checks, the
// modal dialog, and the box that follows it. Main thread only.
#pragma once

#include <windows.h>

namespace qpatch {

// The whole installer on instance, its own module, in this order: the check
// of its own image, the game root, the one-copy guard, the version gate
// (which also checks that the game executable is there), the dialog.
// Returns the process exit code: 2 when a start-up check refuses (a damaged
// image, another copy on the same game, or the gate), 0 otherwise.
[[nodiscard]] int RunInstaller(HINSTANCE instance);

}  // namespace qpatch
