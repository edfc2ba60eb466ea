// Start-up's rules that need no window: where the game root is, what the
// image check and the one-copy guard decide, and which box follows the
// dialog. Threading: pure functions, no state.
#pragma once

#include <string>
#include <string_view>

#include "installer/install_worker.h"
#include "pe/image_checksum.h"

namespace qpatch {

// The installer's process exit codes, which scripts around it test for.
// The dialog ran: the install succeeded, failed or was cancelled, and the
// box (or the dialog itself) told the player which.
inline constexpr int kExitDialogRan = 0;
// A start-up check refused before the dialog: a damaged image, another copy
// on the same game, or the version gate (a missing game executable too).
inline constexpr int kExitStartupRefused = 2;

// The game root for the installer's own path: the path up to and including
// its last "\" or "/", then "..\". Never normalised, so it always ends in a
// backslash; "..\" alone when the path has no separator or is empty.
[[nodiscard]] std::u16string GameRootFor(std::u16string_view modulePath);

// The box for what the installer's own image checksum says, shown before
// anything under the game root is read: IDS_CORRUPT, no owner, kBoxError
// when the image is not the one that was stamped, or no longer reads as an
// image at all; none when it matches or was never stamped (checksum 0).
[[nodiscard]] UiBox ImageCheckBox(pe::ChecksumState state);

// The names that keep one copy of the installer per game: a mutex name in
// the Global\ namespace, so copies in other sessions on the same machine
// see it too, and the window property by which that copy's dialog is
// found. Both end in the same 16 hex digits, a 64-bit FNV-1a hash of the
// folder's UTF-16 units after trailing "\" and "/" are cut. folder names
// the game folder as the file system knows it (its volume serial number and
// file index), or, where that cannot be read, as the system spells its path
// in full, case-folded (startup_guards.cpp), so every path to one folder
// shares the names.
struct GameGuardNames {
  std::u16string mutex;
  std::u16string windowProperty;
};
[[nodiscard]] GameGuardNames GameGuardNamesFor(std::u16string_view folder);

// The box start-up shows once the dialog has ended: IDS_SUCCESS, no owner,
// kBoxOk, exactly when the worker succeeded; none otherwise. A cancel
// confirmed too late to stop the worker cancelled nothing and does not hide
// the success: the worker succeeds only when it met no cancel up to its
// last payload, and has recorded the new version.
[[nodiscard]] UiBox BoxAtExit(bool succeeded);

}  // namespace qpatch
