/*
 * Turns start-up facts into a path, names and box choices by computation alone; the callers in
 * startup.cpp and startup_guards.cpp make the Windows calls and show the boxes.
 */
#include "installer/startup_rules.h"

#include "res/resource.h"

namespace qpatch {

std::u16string GameRootFor(std::u16string_view modulePath) {
  size_t i = modulePath.size();
  while (i > 0 && modulePath[i - 1] != u'\\' && modulePath[i - 1] != u'/') --i;
  // For C:\Game\Patch\setup.exe, i stops just after the last separator, so root becomes
  // C:\Game\Patch\..\.
  std::u16string root(modulePath.substr(0, i));
  root += u"..\\";
  return root;
}

UiBox ImageCheckBox(pe::ChecksumState state) {
  switch (state) {
    case pe::ChecksumState::kMismatch:
    case pe::ChecksumState::kNotAnImage: return {IDS_CORRUPT, false, kBoxError};
    default: return {0, false, kBoxError};  // kMatches, kUnstamped
  }
}

GameGuardNames GameGuardNamesFor(std::u16string_view folder) {
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) {
    folder.remove_suffix(1);
  }
  uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a, 64 bits, over the units' two bytes
  for (const char16_t unit : folder) {
    // The low byte goes in first; copies agree on a name only while they share this order.
    for (const uint8_t byte : {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)}) {
      hash = (hash ^ byte) * 0x100000001B3u;
    }
  }
  std::u16string digits(16, u'0');
  // Filled from the last digit back, so a hash of 0x1A keeps its fourteen leading zeros.
  for (size_t i = 16; i-- > 0; hash >>= 4) digits[i] = u"0123456789abcdef"[hash & 0xF];
  const std::u16string base = u"qpatch-game-" + digits;
  return {u"Global\\" + base, base};
}

UiBox BoxAtExit(bool succeeded) {
  return succeeded ? UiBox{IDS_SUCCESS, false, kBoxOk} : UiBox{0, false, kBoxOk};
}

}  // namespace qpatch
