// The version gate's Win32 side under Wine: the shared VERSION rows through
// GetPrivateProfileStringW on real INI files, and the gate table through the
// real message boxes, answered by a recorder. Runs with LANG=zh_CN.UTF-8, so
// the expected texts are the zh-CN ones.
#include "installer/version_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/format/gate_cases.h"
#include "tests/format/version_values.h"
#include "tests/installer/gate_fixture.h"
#include "tests/support/game_ini_files.h"

namespace qpatch {
namespace {

using testing::ExpectOneBoxOrNone;
using testing::MessageBoxRecorder;
using testing::TempGameRoot;

using testing::GameExe;
using testing::GateRow;

constexpr const char* kShipped = testing::kShippedConfig;
constexpr wchar_t kShippedDescription[] = L"《Tolmir二》v1.0.0.0 升级到 v1.0.1.0\r\n";

constexpr wchar_t kNoConfig[] = L"没有找到补丁包配置文件!";
constexpr wchar_t kAlreadyCurrent[] = L"您的游戏版本高于或等于此补丁版本,请确认是否再次安装!";
constexpr wchar_t kBadConfig[] = L"补丁包配置文件错误!";
constexpr wchar_t kWrongLocation[] =
    L"请将此安装包放在游戏文件夹下与Bin目录同级的Update文件夹中运行!";
constexpr UINT kConfirmStyle = MB_OKCANCEL | MB_ICONWARNING;

// The INI contents for an installed version.
std::string Ini(const char* version) {
  return std::string("[GAME]\r\nVERSION=") + version + "\r\n";
}

// The value the private-profile read returns, and what the installer makes
// of it, for every row that the portable reader is held to natively.
TEST(ReadInstalledVersion, AgreesWithThePortableReaderRowByRow) {
  int row = 0;
  for (const testing::VersionValueRow& r : testing::VersionValueRows()) {
    SCOPED_TRACE(r.name);
    TempGameRoot game(row++);
    game.SetIni(r.ini ? r.ini->c_str() : nullptr);
    const std::wstring path = game.root() + L"Bin\\game.ini";
    wchar_t value[128] = {};
    const DWORD length = GetPrivateProfileStringW(L"GAME", L"VERSION", L"1.0.0.0", value, 128,
                                                  path.c_str());
    EXPECT_EQ(std::wstring(value, length), r.value);
    EXPECT_EQ(ReadInstalledVersion(game.root()), r.expected);
  }
}

// The reading table's files (every encoding and layout) through the
// installer's own read: the versions qpatch's reader is held to natively.
TEST(ReadInstalledVersion, ReadsEachFileOfTheTableAsMeasured) {
  const std::vector<testing::GameIniFile> files = testing::GameIniFiles();
  ASSERT_FALSE(files.empty());
  int row = 100;
  for (const testing::GameIniFile& file : files) {
    SCOPED_TRACE(file.name);
    TempGameRoot game(row++);
    game.SetIni(file.bytes);
    EXPECT_EQ(VersionText(ReadInstalledVersion(game.root())), file.version);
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

// The zh-CN text and the box of a decision.
struct Box {
  std::wstring text;  // empty: no box
  UINT style;
};

Box ExpectedBox(const GateRow& row) {
  switch (row.outcome) {
    case GateOutcome::kGoOn: return {L"", 0};
    case GateOutcome::kAskAlreadyCurrent: return {kAlreadyCurrent, kConfirmStyle};
    case GateOutcome::kRefuseNeedBase: {
      const std::string base = VersionText(row.base);
      return {L"请先安装" + std::wstring(base.begin(), base.end()) + L"版本!", MB_ICONWARNING};
    }
    case GateOutcome::kRefuseBadConfig: return {kBadConfig, MB_ICONERROR};
    case GateOutcome::kRefuseNoConfig: return {kNoConfig, MB_ICONERROR};
    case GateOutcome::kRefuseWrongLocation: return {kWrongLocation, MB_ICONERROR};
  }
  return {};
}

// Every row of the gate table, with the installed version read from a real
// Bin\game.ini and each box answered OK and then Cancel: the box shown, and
// going on exactly without a question or after OK in the confirmation.
TEST(ApplyVersionGate, EveryRowOfTheGateTableWithItsBox) {
  int row = 0;
  for (const GateRow& r : testing::GateRows()) {
    for (const int answer : {IDOK, IDCANCEL}) {
      SCOPED_TRACE(std::string(r.name) + (answer == IDOK ? ", OK" : ", Cancel"));
      TempGameRoot game(row++);
      game.SetIni(r.installed == nullptr ? nullptr : Ini(r.installed).c_str());
      MessageBoxRecorder recorder(answer);
      const std::string config = r.config.value_or("");
      GateInputs inputs;
      inputs.gameExeExists = r.exe != GameExe::kMissing;
      inputs.installed = ReadInstalledVersion(game.root());
      inputs.configText = r.config ? &config : nullptr;
      PatchConfig filled;
      const bool goesOn = ApplyVersionGate(inputs, filled);
      EXPECT_EQ(goesOn, r.outcome == GateOutcome::kGoOn ||
                            (r.outcome == GateOutcome::kAskAlreadyCurrent && answer == IDOK));
      const Box box = ExpectedBox(r);
      ExpectOneBoxOrNone(box.text.empty() ? nullptr : box.text.c_str(), box.style);
      if (!config.empty()) {
        EXPECT_EQ(filled.target, r.target);
        EXPECT_EQ(filled.rule, r.rule);
        EXPECT_EQ(filled.base, r.base);
      }
    }
  }
}

TEST(ApplyVersionGate, NoConfigurationLeavesTheConfigAlone) {
  MessageBoxRecorder recorder;
  PatchConfig config;
  const std::string empty;
  GateInputs inputs;
  inputs.gameExeExists = true;
  inputs.installed = PackVersion(1, 0, 0, 0);
  inputs.configText = &empty;
  EXPECT_FALSE(ApplyVersionGate(inputs, config));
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
    GameExe exe;  // Bin\Tolmir2.exe as GetFileAttributesW finds it
    const char* installed;
    int answer;
    const wchar_t* text;
    UINT style;
    bool result;
  };
  const Case cases[] = {
      {"installed base", GameExe::kFile, "1.0.0.0", IDOK, nullptr, 0, true},
      {"no game.ini", GameExe::kFile, nullptr, IDOK, nullptr, 0, true},
      {"installed target, Cancel", GameExe::kFile, "1.0.1.0", IDCANCEL, kAlreadyCurrent,
       kConfirmStyle, false},
      {"installed older", GameExe::kFile, "0.9.0.0", IDOK, L"请先安装1.0.0.0版本!", MB_ICONWARNING,
       false},
      {"Bin\\Tolmir2.exe is a folder", GameExe::kFolder, "1.0.0.0", IDOK, nullptr, 0, true},
      {"no Bin\\Tolmir2.exe", GameExe::kMissing, "1.0.0.0", IDOK, kWrongLocation, MB_ICONERROR,
       false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempGameRoot game(row++);
    game.SetGameExe(c.exe != GameExe::kMissing, c.exe == GameExe::kFolder);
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
