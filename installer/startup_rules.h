// Start-up's two rules that need no window: where the game root is, and
// which box follows the dialog. Threading: pure functions, no state.
#pragma once

#include <string>
#include <string_view>

#include "installer/install_worker.h"

namespace qpatch {

// The game root for the installer's own path: the path up to and including
// its last "\" or "/", then "..\". Never normalised, so it always ends in a
// backslash; "..\" alone when the path has no separator or is empty.
[[nodiscard]] std::u16string GameRootFor(std::u16string_view modulePath);

// The box start-up shows once the dialog has ended: IDS_SUCCESS, no owner,
// kBoxOk, exactly when the worker succeeded; none otherwise. A cancel
// confirmed too late to stop the worker cancelled nothing and does not hide
// the success: the worker succeeds only when it met no cancel up to its
// last payload, and has recorded the new version.
[[nodiscard]] UiBox BoxAtExit(bool succeeded);

}  // namespace qpatch
