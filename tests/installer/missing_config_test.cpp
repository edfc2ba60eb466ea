// The gate in an executable whose configuration resource is missing or empty
// (two builds of this file, one per case). Runs with LANG=zh_CN.UTF-8.
#include <gtest/gtest.h>

#include "installer/version_gate.h"
#include "tests/installer/gate_fixture.h"

namespace qpatch {
namespace {

using testing::ExpectOneBoxOrNone;
using testing::MessageBoxRecorder;
using testing::TempGameRoot;

TEST(MissingConfig, ReadsAsEmptyText) { EXPECT_EQ(ReadPatchConfigText(), ""); }

TEST(MissingConfig, GateRefusesWithTheNoConfigMessage) {
  TempGameRoot game;
  game.SetIni("[GAME]\r\nVERSION=1.0.0.0\r\n");
  game.SetGameExe(true);
  MessageBoxRecorder recorder;
  gPatchConfig = PatchConfig{};
  EXPECT_FALSE(RunVersionGate(game.root()));
  ExpectOneBoxOrNone(L"没有找到补丁包配置文件!", MB_ICONERROR);
  EXPECT_EQ(gPatchConfig.target, 0u);
  EXPECT_EQ(gPatchConfig.description, L"");
}

}  // namespace
}  // namespace qpatch
