// Start-up's guards, run before the version gate reads anything under the
// game root: the installer's own image against the checksum in its header,
// and one copy of the installer per game folder. Main thread only.
#pragma once

#include <windows.h>

#include <string>

#include "pe/image_file.h"

namespace qpatch {

// Checks the installer's own file, modulePath. False once the box that
// ImageCheckBox names has been shown: the installer is damaged and must go
// no further. True when the image matches, was never stamped, or cannot be
// read (the loader has mapped it, so there is nothing else to judge by).
[[nodiscard]] bool CheckOwnImage(const std::wstring& modulePath);

// One copy per game folder: a named mutex that this copy holds from Take
// until the process ends (the handle is closed then, by the destructor or
// the system, and the name goes with it).
class GameGuard {
 public:
  GameGuard() = default;
  ~GameGuard();
  GameGuard(const GameGuard&) = delete;
  GameGuard& operator=(const GameGuard&) = delete;

  // True when this copy now holds the mutex of gameRoot's folder, or none
  // can be made (the install then goes on unguarded, as it always did).
  // False when another copy holds it, here or in another session: that
  // copy's dialog has been brought to the front, if it has one yet, and
  // this copy has shown nothing.
  [[nodiscard]] bool Take(const std::wstring& gameRoot);

 private:
  HANDLE mutex_ = nullptr;
};

// Marks dialog as the installer's dialog for the game at gameRoot, so that a
// second copy finds it (GetPropW works across processes); Unmark removes
// the mark before the dialog is destroyed.
void MarkGameDialog(HWND dialog, const std::wstring& gameRoot);
void UnmarkGameDialog(HWND dialog, const std::wstring& gameRoot);

}  // namespace qpatch
