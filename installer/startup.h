// Start-up and the main flow around the dialog: the start-up checks, the
// modal dialog, and the box that follows it. Main thread only.
#pragma once

#include <windows.h>

namespace qpatch {

// Sets the game root from the installer's own path, checks that the game
// executable is there, and runs the version gate. False when the user has
// been told why the installer cannot go on, or has declined.
[[nodiscard]] bool RunPreflight();

// The whole installer on instance, its own module; returns the process exit
// code: 2 when the start-up checks refuse, 0 otherwise.
[[nodiscard]] int RunInstaller(HINSTANCE instance);

}  // namespace qpatch
