#include "installer/startup_rules.h"

#include "res/resource.h"

namespace qpatch {

std::u16string GameRootFor(std::u16string_view modulePath) {
  size_t i = modulePath.size();
  while (i > 0 && modulePath[i - 1] != u'\\' && modulePath[i - 1] != u'/') --i;
  std::u16string root(modulePath.substr(0, i));
  root += u"..\\";
  return root;
}

UiBox BoxAtExit(bool succeeded) {
  return succeeded ? UiBox{IDS_SUCCESS, false, kBoxOk} : UiBox{0, false, kBoxOk};
}

}  // namespace qpatch
