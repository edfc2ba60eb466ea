// The version gate as one decision: from what start-up finds (the game
// executable, the installed version, the configuration) to whether the
// installer goes on, asks, or refuses, with the text and the box it shows.
// The installer and qpatch verify and build all decide through DecideGate.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "format/config.h"
#include "format/version.h"

namespace qpatch {

// The file that tells the installer it sits beside the game, relative to the
// game root. Only its existence counts: a folder of that name passes.
inline constexpr std::string_view kGameExePath = "Bin\\Tolmir2.exe";

enum class GateOutcome {
  kGoOn,               // no question: the installer opens its dialog
  kAskAlreadyCurrent,  // goes on only if the user confirms installing again
  kRefuseNeedBase,     // the base version must be installed first
  kRefuseBadConfig,    // below the target with no rule
  kRefuseNoConfig,     // no configuration, or an empty one
  kRefuseWrongLocation,  // no Bin\Tolmir2.exe under the game root
};

// Message box styles, with the values of the platform's MB_* flags.
inline constexpr uint32_t BOX_OK = 0x00;            // an OK button
inline constexpr uint32_t BOX_OK_CANCEL = 0x01;     // OK and Cancel
inline constexpr uint32_t BOX_ICON_ERROR = 0x10;    // the error icon
inline constexpr uint32_t BOX_ICON_WARNING = 0x30;  // the warning icon

// The style of the IDS_NEED_BASE_VERSION box, shown without an owner window
// both by the gate and by the install's check before its first write.
inline constexpr uint32_t kNeedBaseBoxStyle = BOX_OK | BOX_ICON_WARNING;

struct GateInputs {
  bool gameExeExists = false;                // anything named Bin\Tolmir2.exe
  std::optional<PackedVersion> installed;    // none: no game.ini, section or key
  const std::string* configText = nullptr;   // null: no configuration resource
};

struct GateDecision {
  GateOutcome outcome = GateOutcome::kGoOn;
  int textId = 0;          // the IDS_* text to show; 0 with kGoOn
  uint32_t boxStyle = 0;   // BOX_* flags of its box
  PackedVersion needBase = 0;  // kRefuseNeedBase: the version its text names
  PackedVersion installed = 0;  // the installed version decided on
  bool hasConfig = false;  // a configuration was there (whatever the outcome); config holds it
  PatchConfigFields config;
};

// Decides in this order: no executable refuses (wrong location); a missing
// or empty configuration refuses; at or above the target, whatever the rule,
// asks; below it, "=" goes on at the base and otherwise refuses naming the
// base, "<=" goes on at or below the base and otherwise asks, and no rule
// refuses as a bad configuration. A missing installed version is 1.0.0.0.
[[nodiscard]] GateDecision DecideGate(const GateInputs& inputs);

// Whether some installed version lets the installer go on without a
// question under configText, the game executable being in place. False for
// an empty configuration and for one that accepts no version below its
// target: no rule, "=" with the base at or above the target, a target of
// 0.0.0.0 (as a text with a byte-order mark reads). atBase receives the
// decision over the configuration's base version, for a message.
[[nodiscard]] bool GateGoesOnForSomeVersion(const std::string& configText, GateDecision* atBase);

// A short English account of a decision for qpatch's output, such as
// "goes on without a question".
std::string GateDecisionText(const GateDecision& decision);

}  // namespace qpatch
