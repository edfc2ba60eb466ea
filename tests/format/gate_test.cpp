// The gate table against DecideGate, and what the parser reads from each
// row's configuration.
#include "format/gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "res/resource.h"
#include "tests/format/gate_cases.h"

namespace qpatch {
namespace {

using testing::GameExe;
using testing::GateRow;

// The text and box of each outcome: what the user is shown.
struct Shown {
  GateOutcome outcome;
  // 0 together with style 0 means that no box is shown.
  int textId;
  uint32_t style;
};
// Each outcome that occurs in the gate table needs an entry here, or the found check in the test
// below fails.
constexpr Shown kShown[] = {
    {GateOutcome::kGoOn, 0, 0},
    {GateOutcome::kAskAlreadyCurrent, IDS_ALREADY_CURRENT, BOX_OK_CANCEL | BOX_ICON_WARNING},
    {GateOutcome::kRefuseNeedBase, IDS_NEED_BASE_VERSION, BOX_ICON_WARNING},
    {GateOutcome::kRefuseBadConfig, IDS_BAD_CONFIG, BOX_ICON_ERROR},
    {GateOutcome::kRefuseNoConfig, IDS_NO_CONFIG, BOX_ICON_ERROR},
    {GateOutcome::kRefuseWrongLocation, IDS_WRONG_LOCATION, BOX_ICON_ERROR},
};

// The inputs keep the pointer, not a copy, so the caller's string has to outlive their use. Null
// means no configuration at all.
GateInputs InputsOf(const GateRow& row, const std::string* config) {
  GateInputs inputs;
  inputs.gameExeExists = row.exe != GameExe::kMissing;
  if (row.installed != nullptr) {
    const std::string value = row.installed;
    // Widens byte by byte, which is right only for ASCII; the installed values in the table keep
    // to that.
    inputs.installed = ParseInstalledVersionValue(std::wstring(value.begin(), value.end()));
  }
  inputs.configText = config;
  return inputs;
}

TEST(DecideGate, EveryRowOfTheGateTable) {
  for (const GateRow& row : testing::GateRows()) {
    SCOPED_TRACE(row.name);
    // A named copy, so that the pointer handed to DecideGate stays valid through the call; whether
    // the row has a configuration is still decided by row.config.
    const std::string config = row.config.value_or("");
    const GateDecision d = DecideGate(InputsOf(row, row.config ? &config : nullptr));
    EXPECT_EQ(d.outcome, row.outcome);
    bool found = false;
    for (const Shown& shown : kShown) {
      if (shown.outcome != row.outcome) continue;
      found = true;
      EXPECT_EQ(d.textId, shown.textId);
      EXPECT_EQ(d.boxStyle, shown.style);
    }
    EXPECT_TRUE(found);
    // needBase is compared only for the outcome whose message names it.
    if (row.outcome == GateOutcome::kRefuseNeedBase) {
      EXPECT_EQ(d.needBase, row.base);
    }
    // Checked for each row, also where the executable is missing: the decision has to report the
    // installed version even when it refuses for another reason. The same goes for the parsed
    // configuration below.
    EXPECT_EQ(d.installed, row.installed == nullptr ? kDefaultInstalledVersion
                                                    : InputsOf(row, nullptr).installed.value());
    EXPECT_EQ(d.hasConfig, row.config.has_value() && !row.config->empty());
    if (d.hasConfig) {
      EXPECT_EQ(d.config.target, row.target);
      EXPECT_EQ(d.config.rule, row.rule);
      EXPECT_EQ(d.config.base, row.base);
    }
  }
}

// Every configuration of the table, through the parser alone: the fields
// and where the description begins, whatever the gate then decides.
TEST(ParsePatchConfigFields, EveryConfigurationOfTheGateTable) {
  for (const GateRow& row : testing::GateRows()) {
    if (!row.config) continue;
    SCOPED_TRACE(row.name);
    const std::string& text = *row.config;
    const PatchConfigFields fields = ParsePatchConfigFields(text);
    EXPECT_EQ(fields.target, row.target);
    EXPECT_EQ(fields.rule, row.rule);
    EXPECT_EQ(fields.base, row.base);
    // Has to stop the test, because substr throws for an offset past the end. An offset equal to
    // the size is fine and gives an empty description.
    ASSERT_LE(fields.descriptionOffset, text.size());
    EXPECT_EQ(text.substr(fields.descriptionOffset), row.description);
  }
}

TEST(GateDecisionText, NamesTheBaseToInstallFirst) {
  const std::string config = "1.0.2.0 = 1.0.0.300";
  GateInputs inputs;
  inputs.gameExeExists = true;
  inputs.configText = &config;
  EXPECT_EQ(GateDecisionText(DecideGate(inputs)), "refuses: version 1.0.1.44 must be installed first");
}


// GateGoesOnForSomeVersion asks two versions; the oracle asks DecideGate at
// every version near the configuration's numbers and at the ends.
TEST(GateGoesOnForSomeVersion, AgreesWithTheGateAtEveryVersionThatCouldDiffer) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<bool> goesOn;  // none: the oracle alone says
  };
  std::vector<Case> cases = {
      {"exact", "1.0.1.0 = 1.0.0.0\r\nx\r\n", true},
      {"at most", "1.0.1.0 <= 1.0.0.9\r\nx\r\n", true},
      {"at most, base above the target", "1.0.1.0 <= 2.0.0.0\r\nx\r\n", true},
      {"no rule", "1.0.1.0 1.0.0.0\r\nx\r\n", false},
      {"exact at the target", "1.0.1.0 = 1.0.1.0\r\nx\r\n", false},
      {"exact above the target", "1.0.1.0 = 1.0.2.0\r\nx\r\n", false},
      {"empty", "", false},
      {"byte-order mark", "\xEF\xBB\xBF" "1.0.1.0 = 1.0.0.0\r\nx\r\n", false},
      {"UTF-16", std::string("\xFF\xFE" "1\0.\0" "0\0", 8), false},
      {"target 0.0.0.0", "0.0.0.0 <= 0.0.0.0\r\nx\r\n", false},
      {"exact at 0.0.0.0", "0.0.0.1 = 0.0.0.0\r\nx\r\n", true},
  };
  for (const GateRow& row : testing::GateRows()) {
    // The name may be kept as a pointer because it points to a literal; the configuration is
    // copied, since the rows are gone after this loop.
    if (row.config) cases.push_back({row.name, *row.config, std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchConfigFields fields = ParsePatchConfigFields(c.config);
    bool oracle = false;
    for (const PackedVersion near : {fields.base, fields.target}) {
      for (const PackedVersion v : {near - 1, near, near + 1, PackedVersion{0}, ~PackedVersion{0}}) {
        GateInputs inputs;
        inputs.gameExeExists = true;
        inputs.installed = v;
        inputs.configText = &c.config;
        oracle = oracle || DecideGate(inputs).outcome == GateOutcome::kGoOn;
      }
    }
    GateDecision atBase;
    const bool got = GateGoesOnForSomeVersion(c.config, &atBase);
    EXPECT_EQ(got, oracle);
    // The answer written by hand guards against a mistake in DecideGate itself, which the oracle
    // would repeat.
    if (c.goesOn) {
      EXPECT_EQ(got, *c.goesOn);
    }
  }
}

}  // namespace
}  // namespace qpatch
