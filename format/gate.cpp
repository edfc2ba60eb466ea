/*
 * Tests the start-up findings in a fixed order and returns at the first that settles the matter.
 * DecideGate fills one record as it goes, so even a refusal carries the installed version and
 * whatever configuration was parsed. GateGoesOnForSomeVersion runs it over two trial versions, and
 * GateDecisionText words a finished record; nothing is kept between calls.
 */
#include "format/gate.h"

#include "res/resource.h"

namespace qpatch {

GateDecision DecideGate(const GateInputs& inputs) {
  GateDecision d;
  d.installed = inputs.installed.value_or(kDefaultInstalledVersion);
  // Writes into d through the reference and returns a copy, so any field a message needs has to be
  // set before the call, as needBase is below.
  auto refuse = [&d](GateOutcome outcome, int textId, uint32_t style) {
    d.outcome = outcome;
    d.textId = textId;
    d.boxStyle = style;
    return d;
  };
  auto ask = [&] { return refuse(GateOutcome::kAskAlreadyCurrent, IDS_ALREADY_CURRENT,
                                 BOX_OK_CANCEL | BOX_ICON_WARNING); };
  d.hasConfig = inputs.configText != nullptr && !inputs.configText->empty();
  // Parsed ahead of the executable test, so a wrong-location decision still reports the
  // configuration.
  if (d.hasConfig) d.config = ParsePatchConfigFields(*inputs.configText);
  if (!inputs.gameExeExists) {
    return refuse(GateOutcome::kRefuseWrongLocation, IDS_WRONG_LOCATION, BOX_ICON_ERROR);
  }
  if (!d.hasConfig) return refuse(GateOutcome::kRefuseNoConfig, IDS_NO_CONFIG, BOX_ICON_ERROR);
  const PatchConfigFields& c = d.config;
  // At or above the target every rule, even a missing one, asks the same.
  if (d.installed >= c.target) return ask();
  switch (c.rule) {
    case RULE_EXACT:
      if (d.installed == c.base) return d;
      d.needBase = c.base;
      return refuse(GateOutcome::kRefuseNeedBase, IDS_NEED_BASE_VERSION, kNeedBaseBoxStyle);
    case RULE_AT_MOST:
      if (d.installed <= c.base) return d;
      return ask();
    default:
      return refuse(GateOutcome::kRefuseBadConfig, IDS_BAD_CONFIG, BOX_ICON_ERROR);
  }
}

// Only two versions need asking: "=" goes on at the base or nowhere, and
// "<=" goes on somewhere if it does at the lowest version.
bool GateGoesOnForSomeVersion(const std::string& configText, GateDecision* atBase) {
  GateInputs inputs;
  inputs.gameExeExists = true;
  inputs.configText = &configText;
  inputs.installed = ParsePatchConfigFields(configText).base;
  *atBase = DecideGate(inputs);
  if (atBase->outcome == GateOutcome::kGoOn) return true;
  inputs.installed = PackedVersion{0};
  return DecideGate(inputs).outcome == GateOutcome::kGoOn;
}

std::string GateDecisionText(const GateDecision& d) {
  switch (d.outcome) {
    case GateOutcome::kGoOn: return "goes on without a question";
    case GateOutcome::kAskAlreadyCurrent:
      // DecideGate asks from two places with the same outcome; comparing with the target again
      // tells them apart.
      return d.installed >= d.config.target
                 ? "asks whether to install again (the game is already current)"
                 : "asks whether to install again (above the base)";
    case GateOutcome::kRefuseNeedBase:
      return "refuses: version " + VersionText(d.needBase) + " must be installed first";
    case GateOutcome::kRefuseBadConfig: return "refuses: the configuration has no rule";
    case GateOutcome::kRefuseNoConfig: return "refuses: there is no configuration";
    case GateOutcome::kRefuseWrongLocation:
      return "refuses to start: there is no Bin\\Tolmir2.exe";
  }
  return "";
}

}  // namespace qpatch
