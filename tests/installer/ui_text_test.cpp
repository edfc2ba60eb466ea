// LoadUiText against the string table, in the language Wine takes from LANG.
// ctest runs this binary once per language; QPATCH_UI_LANGUAGE tells it
// which one (2052 zh-CN, 1028 zh-TW) the loader must have picked.
#include "installer/ui_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "res/resource.h"

namespace qpatch {
namespace {

struct Text {
  UINT id;
  const wchar_t* zhCn;
  const wchar_t* zhTw;
};

// Character for character: several zh-CN texts use ASCII "!", "?" and ",";
// both titles hold U+00B7 MIDDLE DOT.
constexpr Text kTexts[] = {
    {IDS_TITLE, L"《Tolmir·二》补丁安装包",
     L"《Tolmir·2》補丁安裝包"},
    {IDS_CONFIRM_ABORT, L"放弃安装可能导致游戏运行不能正常运行，真的要放弃安装吗?",
     L"放棄安裝可能導致遊戲運行不能正常進行，真的要放棄安裝嗎》？"},
    {IDS_CANCELLING, L"正在取消安装...",
     L"正在取消安裝..."},
    {IDS_WRITE_FAILED, L"补丁文件写入失败，请检查是否有足够的磁盘空间！",
     L"補丁文件寫入失敗，請檢查是否有足夠的磁盤空間！"},
    {IDS_CORRUPT, L"安装包已损坏，请重新下载！",
     L"安裝包已損壞，請重新下載！"},
    {IDS_FOLDER_NOT_WRITABLE, L"请检查游戏文件夹是否存在且可以写入补丁包！",
     L"請檢查遊戲文件夾是否可以寫入補丁包！"},
    {IDS_NO_CONTENT, L"没有找到更新内容!",
     L"沒有找到更新內容！"},
    {IDS_WRONG_LOCATION, L"请将此安装包放在游戏文件夹下与Bin目录同级的Update文件夹中运行!",
     L"請將此安裝包放在遊戲文件夾下的Update文件夾中運行！"},
    {IDS_NO_CONFIG, L"没有找到补丁包配置文件!",
     L"沒有找到補丁包配置文件！"},
    {IDS_ALREADY_CURRENT, L"您的游戏版本高于或等于此补丁版本,请确认是否再次安装!",
     L"你的遊戲版本高於或者等於此補丁版本，請確認再次安裝！"},
    {IDS_NEED_BASE_VERSION, L"请先安装%u.%u.%u.%u版本!",
     L"請先安裝%u.%u.%u.%u版本！"},
    {IDS_BAD_CONFIG, L"补丁包配置文件错误!",
     L"補丁包配置文件錯誤！"},
    {IDS_SUCCESS, L"补丁包安装成功！",
     L"補丁包安裝成功！"},
};

LANGID ExpectedLanguage() {
  const char* value = std::getenv("QPATCH_UI_LANGUAGE");
  return value == nullptr ? 0 : static_cast<LANGID>(std::atoi(value));
}

TEST(LoadUiText, GivesEveryTextInTheUserInterfaceLanguage) {
  const LANGID language = ExpectedLanguage();
  ASSERT_TRUE(language == 2052 || language == 1028) << "QPATCH_UI_LANGUAGE must be 2052 or 1028";
  // Wine derives the UI language from LANG only when the glibc locale exists.
  ASSERT_EQ(GetUserDefaultUILanguage(), language) << "is the locale of LANG generated?";
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.id);
    const std::wstring text = LoadUiText(t.id);
    // Compared as whole strings, so a NUL inside or a cut text also fails.
    EXPECT_EQ(text, std::wstring(language == 2052 ? t.zhCn : t.zhTw));
  }
}

// The copies the damaged-image box falls back on are the string table's
// texts, in each language the table has; the language of the user
// interface picks the one the string table would give.
TEST(LoadUiText, BuiltInTextsAreTheStringTables) {
  const LANGID language = ExpectedLanguage();
  for (const UINT id : {IDS_TITLE, IDS_CORRUPT}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(BuiltInUiText(id, GetUserDefaultUILanguage()), LoadUiText(id));
    for (const Text& t : kTexts) {
      if (t.id != id) continue;
      EXPECT_EQ(BuiltInUiText(id, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)), t.zhCn);
      EXPECT_EQ(BuiltInUiText(id, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL)), t.zhTw);
      EXPECT_EQ(BuiltInUiText(id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), t.zhCn)
          << "another language gets the first table's text";
    }
  }
  EXPECT_EQ(BuiltInUiText(IDS_SUCCESS, language), L"");
}

TEST(LoadUiText, IdWithoutEntryGivesAnEmptyText) {
  for (UINT id : {0u, 200u, 214u, 1000u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(LoadUiText(id), L"");
  }
}

}  // namespace
}  // namespace qpatch
