// The configuration parser and the version gate under Wine, with real INI
// files on disk and the message boxes answered by a recorder. Runs with
// LANG=zh_CN.UTF-8, so the expected texts are the zh-CN ones.
#include "installer/version_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "res/resource.h"
#include "tests/installer/gate_fixture.h"

namespace qpatch {
namespace {

using testing::ExpectOneBoxOrNone;
using testing::MessageBoxRecorder;
using testing::TempGameRoot;

constexpr char kShipped[] =
    "1.0.1.0 = 1.0.0.0\r\n\xE3\x80\x8ATolmir\xE4\xBA\x8C\xE3\x80\x8Bv1.0.0.0 "
    "\xE5\x8D\x87\xE7\xBA\xA7\xE5\x88\xB0 v1.0.1.0\r\n";
constexpr wchar_t kShippedDescription[] = L"《Tolmir二》v1.0.0.0 升级到 v1.0.1.0\r\n";
constexpr char kAtMost[] = "1.0.1.0 <= 1.0.0.9\r\nd";
constexpr char kNoOperator[] = "1.0.1.0 1.0.0.0\r\nd";

constexpr wchar_t kNoConfig[] = L"没有找到补丁包配置文件!";
constexpr wchar_t kAlreadyCurrent[] = L"您的游戏版本高于或等于此补丁版本,请确认是否再次安装!";
constexpr wchar_t kBadConfig[] = L"补丁包配置文件错误!";
constexpr UINT kConfirmStyle = MB_OKCANCEL | MB_ICONWARNING;

// The INI contents for an installed version.
std::string Ini(const char* version) {
  return std::string("[GAME]\r\nVERSION=") + version + "\r\n";
}

TEST(ReadInstalledVersion, ReadsBinGameIniUnderTheRoot) {
  struct Case {
    const char* name;
    const char* ini;  // null: no Bin\game.ini
    PackedVersion expected;
  };
  const std::string longValue = Ini(("1.0." + std::string(122, '0') + ".7").c_str());
  const Case cases[] = {
      {"four parts", "[GAME]\r\nVERSION=1.0.1.3\r\n", PackVersion(1, 0, 1, 3)},
      {"no file", nullptr, PackVersion(1, 0, 0, 0)},
      {"no section", "[OTHER]\r\nVERSION=2.0.0.0\r\n", PackVersion(1, 0, 0, 0)},
      {"no key", "[GAME]\r\nLANGUAGE=zh\r\n", PackVersion(1, 0, 0, 0)},
      {"empty value", "[GAME]\r\nVERSION=\r\n", 0},
      {"two parts", "[GAME]\r\nVERSION=1.5\r\n", PackVersion(1, 5, 0, 0)},
      {"five parts", "[GAME]\r\nVERSION=1.0.0.0.7\r\n", PackVersion(1, 0, 0, 0)},
      {"a word after the version", "[GAME]\r\nVERSION=1.0.0.3 word\r\n", PackVersion(1, 0, 0, 3)},
      {"negative part", "[GAME]\r\nVERSION=1.0.0.-1\r\n", 0x00FFFFFF},
      {"huge part", "[GAME]\r\nVERSION=1.99999999999.0.0\r\n",
       PackVersion(1, 2147483647, 0, 0)},
      // 128 characters, of which 127 are read: the ".7" loses its digit.
      {"value cut at 127 characters", longValue.c_str(), PackVersion(1, 0, 0, 0)},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempGameRoot game(row++);
    game.SetIni(c.ini);
    EXPECT_EQ(ReadInstalledVersion(game.root()), c.expected);
  }
}

TEST(WriteInstalledVersion, RecordsTheFourBytesWhereTheGateReadsThem) {
  struct Case {
    const char* name;
    const char* ini;  // before the write; null: no Bin\game.ini
    PackedVersion version;
    const char* line;  // the key's line in the file afterwards
  };
  const Case cases[] = {
      {"over the installed version", "[GAME]\r\nVERSION=1.0.0.0\r\nLANGUAGE=zh\r\n",
       PackVersion(1, 0, 1, 0), "VERSION=1.0.1.0\r\n"},
      {"no file yet", nullptr, PackVersion(10, 0, 2, 3), "VERSION=10.0.2.3\r\n"},
      {"every byte at its largest", "[GAME]\r\nVERSION=1.0.0.0\r\n", 0xFFFFFFFF,
       "VERSION=255.255.255.255\r\n"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempGameRoot game(row++);
    game.SetIni(c.ini);
    EXPECT_TRUE(WriteInstalledVersion(game.root(), c.version));
    EXPECT_NE(game.Ini().find(c.line), std::string::npos) << game.Ini();
    EXPECT_EQ(ReadInstalledVersion(game.root()), c.version);
  }
}

TEST(WriteInstalledVersion, FailsWithoutTheBinFolder) {
  TempGameRoot game;
  EXPECT_FALSE(WriteInstalledVersion(game.root() + L"missing\\", PackVersion(1, 0, 1, 0)));
}

TEST(ParsePatchConfig, ConvertsTheDescriptionFromUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::wstring description;
  };
  const Case cases[] = {
      {"shipped configuration", kShipped, kShippedDescription},
      {"byte-order mark stays in the description", "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0",
       L"\xFEFF" L"1.0.1.0 = 1.0.0.0"},
      {"nothing after the base", "1.0.1.0 = 1.0.0.0\r\n", L""},
      {"NUL bytes are kept", std::string("1=1 a\0b", 7), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchConfig config;
    config.description = L"stale";
    ParsePatchConfig(c.text, config);
    EXPECT_EQ(config.description, c.description);
  }
}

TEST(ApplyVersionGate, DecidesByInstalledVersionAndRule) {
  struct Case {
    const char* name;
    std::string config;
    const char* installed;  // VERSION value; null: no Bin\game.ini
    int answer;             // the user's choice in a box
    // The filled configuration.
    PackedVersion target;
    int32_t rule;
    PackedVersion base;
    std::wstring description;
    // The box shown (text null: none) and the decision.
    const wchar_t* text;
    UINT style;
    bool result;
  };
  const PackedVersion v1010 = PackVersion(1, 0, 1, 0);
  const PackedVersion v1000 = PackVersion(1, 0, 0, 0);
  const Case cases[] = {
      {"shipped, installed base", kShipped, "1.0.0.0", IDOK, v1010, RULE_EXACT, v1000,
       kShippedDescription, nullptr, 0, true},
      {"shipped, no game.ini counts as 1.0.0.0", kShipped, nullptr, IDOK, v1010, RULE_EXACT,
       v1000, kShippedDescription, nullptr, 0, true},
      {"shipped, installed target, OK", kShipped, "1.0.1.0", IDOK, v1010, RULE_EXACT, v1000,
       kShippedDescription, kAlreadyCurrent, kConfirmStyle, true},
      {"shipped, installed target, Cancel", kShipped, "1.0.1.0", IDCANCEL, v1010, RULE_EXACT,
       v1000, kShippedDescription, kAlreadyCurrent, kConfirmStyle, false},
      {"shipped, installed newer", kShipped, "2.0.0.0", IDOK, v1010, RULE_EXACT, v1000,
       kShippedDescription, kAlreadyCurrent, kConfirmStyle, true},
      {"shipped, installed older than base", kShipped, "0.9.0.0", IDOK, v1010, RULE_EXACT, v1000,
       kShippedDescription, L"请先安装1.0.0.0版本!", MB_ICONWARNING, false},
      {"shipped, installed between base and target", kShipped, "1.0.0.5", IDOK, v1010,
       RULE_EXACT, v1000, kShippedDescription, L"请先安装1.0.0.0版本!", MB_ICONWARNING, false},
      {"shipped, empty VERSION is 0.0.0.0", kShipped, "", IDOK, v1010, RULE_EXACT, v1000,
       kShippedDescription, L"请先安装1.0.0.0版本!", MB_ICONWARNING, false},
      {"shipped, installed 1.5 is 1.5.0.0", kShipped, "1.5", IDCANCEL, v1010, RULE_EXACT, v1000,
       kShippedDescription, kAlreadyCurrent, kConfirmStyle, false},
      {"shipped, installed 1.0.0.0.7 is the base", kShipped, "1.0.0.0.7", IDOK, v1010,
       RULE_EXACT, v1000, kShippedDescription, nullptr, 0, true},
      {"shipped, installed 1.0.0.3 word", kShipped, "1.0.0.3 word", IDOK, v1010, RULE_EXACT,
       v1000, kShippedDescription, L"请先安装1.0.0.0版本!", MB_ICONWARNING, false},
      {"shipped, negative first part wraps high", kShipped, "-1.0.0.0", IDOK, v1010, RULE_EXACT,
       v1000, kShippedDescription, kAlreadyCurrent, kConfirmStyle, true},
      {"shipped, huge part saturates high", kShipped, "99999999999.0.0.0", IDOK, v1010,
       RULE_EXACT, v1000, kShippedDescription, kAlreadyCurrent, kConfirmStyle, true},
      {"shipped, negative last part", kShipped, "1.0.0.-1", IDOK, v1010, RULE_EXACT, v1000,
       kShippedDescription, L"请先安装1.0.0.0版本!", MB_ICONWARNING, false},
      {"at most, installed below base", kAtMost, "1.0.0.3", IDOK, v1010, RULE_AT_MOST,
       PackVersion(1, 0, 0, 9), L"d", nullptr, 0, true},
      {"at most, installed at base", kAtMost, "1.0.0.9", IDOK, v1010, RULE_AT_MOST,
       PackVersion(1, 0, 0, 9), L"d", nullptr, 0, true},
      {"at most, installed above base, OK", kAtMost, "1.0.0.10", IDOK, v1010, RULE_AT_MOST,
       PackVersion(1, 0, 0, 9), L"d", kAlreadyCurrent, kConfirmStyle, true},
      {"at most, installed above base, Cancel", kAtMost, "1.0.0.10", IDCANCEL, v1010,
       RULE_AT_MOST, PackVersion(1, 0, 0, 9), L"d", kAlreadyCurrent, kConfirmStyle, false},
      {"no operator, installed below target", kNoOperator, "1.0.0.0", IDOK, v1010, RULE_NONE,
       v1000, L"d", kBadConfig, MB_ICONERROR, false},
      {"no operator, installed at target", kNoOperator, "1.0.1.0", IDOK, v1010, RULE_NONE, v1000,
       L"d", kAlreadyCurrent, kConfirmStyle, true},
      {"two equals signs: base 0.0.0.0", "1.0.1.0 == 1.0.0.0\r\nd", "1.0.0.0", IDOK, v1010,
       RULE_EXACT, 0, L"= 1.0.0.0\r\nd", L"请先安装0.0.0.0版本!", MB_ICONWARNING, false},
      {"greater-than", "1.0.1.0 > 1.0.0.0\r\nd", "1.0.0.0", IDOK, v1010, RULE_NONE, 0,
       L"> 1.0.0.0\r\nd", kBadConfig, MB_ICONERROR, false},
      {"less-than alone", "1.0.1.0 < 1.0.0.0\r\nd", "1.0.0.0", IDOK, v1010, RULE_NONE, 0,
       L"< 1.0.0.0\r\nd", kBadConfig, MB_ICONERROR, false},
      {"byte-order mark: every version is at or above 0", "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nd",
       "0.0.0.0", IDOK, 0, RULE_NONE, 0, L"\xFEFF" L"1.0.1.0 = 1.0.0.0\r\nd", kAlreadyCurrent,
       kConfirmStyle, true},
      {"dot before the operator", "1.0.1.0. = 1.0.0.0\r\nd", "1.0.0.0", IDOK, v1010, RULE_NONE,
       0, L"= 1.0.0.0\r\nd", kBadConfig, MB_ICONERROR, false},
      {"target part of 256 equals 1.0.1.0", "1.0.0.256 = 1.0.0.0", "1.0.1.0", IDCANCEL, v1010,
       RULE_EXACT, v1000, L"", kAlreadyCurrent, kConfirmStyle, false},
      {"base shown with its carried parts", "1.0.2.0 = 1.0.0.300", "1.0.0.0", IDOK,
       PackVersion(1, 0, 2, 0), RULE_EXACT, PackVersion(1, 0, 1, 44), L"",
       L"请先安装1.0.1.44版本!", MB_ICONWARNING, false},
      {"base with every part shown", "9.9.9.9 = 1.2.3.4", "1.0.0.0", IDOK, PackVersion(9, 9, 9, 9),
       RULE_EXACT, PackVersion(1, 2, 3, 4), L"", L"请先安装1.2.3.4版本!", MB_ICONWARNING, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempGameRoot game(row++);
    game.SetIni(c.installed == nullptr ? nullptr : Ini(c.installed).c_str());
    MessageBoxRecorder recorder(c.answer);
    PatchConfig config;
    EXPECT_EQ(ApplyVersionGate(ReadInstalledVersion(game.root()), c.config, config), c.result);
    EXPECT_EQ(config.target, c.target);
    EXPECT_EQ(config.rule, c.rule);
    EXPECT_EQ(config.base, c.base);
    EXPECT_EQ(config.description, c.description);
    ExpectOneBoxOrNone(c.text, c.style);
  }
}

TEST(ApplyVersionGate, EmptyConfigurationIsReportedAndLeavesTheConfigAlone) {
  MessageBoxRecorder recorder;
  PatchConfig config;
  EXPECT_FALSE(ApplyVersionGate(PackVersion(1, 0, 0, 0), "", config));
  ExpectOneBoxOrNone(kNoConfig, MB_ICONERROR);
  EXPECT_EQ(config.target, 0u);
  EXPECT_EQ(config.description, L"");
}

// This binary carries the shipped configuration as its own "QPATCH" 2000.
TEST(ReadPatchConfigText, CopiesTheResourceBytes) {
  EXPECT_EQ(ReadPatchConfigText(), kShipped);
}

TEST(RunVersionGate, ReadsTheRootsIniAndTheOwnResourceIntoTheProcessConfig) {
  struct Case {
    const char* name;
    const char* installed;
    int answer;
    const wchar_t* text;
    UINT style;
    bool result;
  };
  const Case cases[] = {
      {"installed base", "1.0.0.0", IDOK, nullptr, 0, true},
      {"no game.ini", nullptr, IDOK, nullptr, 0, true},
      {"installed target, Cancel", "1.0.1.0", IDCANCEL, kAlreadyCurrent, kConfirmStyle, false},
      {"installed older", "0.9.0.0", IDOK, L"请先安装1.0.0.0版本!", MB_ICONWARNING, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempGameRoot game(row++);
    game.SetIni(c.installed == nullptr ? nullptr : Ini(c.installed).c_str());
    MessageBoxRecorder recorder(c.answer);
    gPatchConfig = PatchConfig{};
    EXPECT_EQ(RunVersionGate(game.root()), c.result);
    // Filled whatever the gate decides.
    EXPECT_EQ(gPatchConfig.target, PackVersion(1, 0, 1, 0));
    EXPECT_EQ(gPatchConfig.rule, RULE_EXACT);
    EXPECT_EQ(gPatchConfig.base, PackVersion(1, 0, 0, 0));
    EXPECT_EQ(gPatchConfig.description, kShippedDescription);
    ExpectOneBoxOrNone(c.text, c.style);
  }
}

}  // namespace
}  // namespace qpatch
