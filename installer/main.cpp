// The installer executable's entry point; everything else is in the
// installer's libraries and its resource script.
#include "installer/startup.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  return qpatch::RunInstaller(instance);
}
