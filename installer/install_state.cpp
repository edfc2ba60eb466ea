/*
 * Defines the state and game root that the installer's threads share.
 */
#include "installer/install_state.h"

namespace qpatch {

InstallState gInstall;
std::wstring gGameRoot;

}  // namespace qpatch
