// The version gate's Win32 side: it gathers what DecideGate needs (the game
// executable, Bin\game.ini, the configuration resource "QPATCH" 2000),
// shows the decision's box and fills the process-wide PatchConfig.
// Threading: the gate runs once on the main thread before any other thread
// exists; afterwards gPatchConfig is only read, by the dialog and the
// worker, without a lock.
#pragma once

#include <string>

#include "format/config.h"
#include "format/gate.h"
#include "format/patch_folder.h"
#include "format/version.h"

namespace qpatch {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16");

// The patch resources' type as the W resource functions take it.
inline const wchar_t* PatchResourceTypeW() {
  return reinterpret_cast<const wchar_t*>(kPatchResourceType);
}

struct PatchConfig {
  PackedVersion target = 0;      // the game's version once the patch is in
  int32_t rule = RULE_NONE;      // how base restricts the installed version
  PackedVersion base = 0;        // what the rule compares the installed version with
  std::wstring description;      // shown in the dialog, line ends included
};

// The process-wide configuration: zero and empty at start, filled by
// RunVersionGate whenever there is a configuration, read-only afterwards.
extern PatchConfig gPatchConfig;

// The resource's bytes, copied: empty when it is missing, cannot be loaded
// or locked, or has size 0. The resource is released before returning.
[[nodiscard]] std::string ReadPatchConfigText();

// Fills config from a configuration text, the description converted from
// UTF-8 as MultiByteToWideChar does without flags (empty when it converts to
// nothing). Never fails.
void ParsePatchConfig(const std::string& text, PatchConfig& config);

// The installed version from gameRoot + "Bin\game.ini", section "GAME", key
// "VERSION" (at most 127 characters). 1.0.0.0 when the file, the section or
// the key is missing; 0.0.0.0 for an empty value.
[[nodiscard]] PackedVersion ReadInstalledVersion(const std::wstring& gameRoot);

// Records version under gameRoot + "Bin\game.ini", section "GAME", key
// "VERSION", as its four bytes in decimal ("10.0.2.3"), where
// ReadInstalledVersion reads it. True when the write succeeded; false
// otherwise, with nothing shown. Called by the worker after a complete
// install.
[[nodiscard]] bool WriteInstalledVersion(const std::wstring& gameRoot, PackedVersion version);

// IDS_NEED_BASE_VERSION with base in its fields, as the gate and the
// worker's check before its first write show it.
[[nodiscard]] std::wstring NeedBaseText(PackedVersion base);

// DecideGate on inputs, its box shown with no owner window. Fills config
// when there is a configuration. True: go on to the dialog (silently, or
// the user confirmed). False: the user was told why not, or declined.
[[nodiscard]] bool ApplyVersionGate(const GateInputs& inputs, PatchConfig& config);

// ApplyVersionGate on what lies under gameRoot (Bin\Tolmir2.exe as
// GetFileAttributesW finds it, the installed version) and the executable's
// own configuration resource, filling gPatchConfig.
[[nodiscard]] bool RunVersionGate(const std::wstring& gameRoot);

}  // namespace qpatch
