/*
 * Reads the installed version, the game executable's presence and the embedded configuration, and
 * turns them into a yes or no on opening the dialog. RunVersionGate gathers these facts and
 * ApplyVersionGate passes them to DecideGate, stores the parsed configuration and shows a box
 * unless the outcome is to go on. WriteInstalledVersion stands apart from that path: it writes the
 * same key that ReadInstalledVersion reads, so the next run's gate sees the new version.
 */
#include "installer/version_gate.h"

#include <windows.h>

#include <cwchar>

#include "installer/ui_text.h"
#include "res/resource.h"

namespace qpatch {

PatchConfig gPatchConfig;

// The decision's box styles are the platform's own flags.
static_assert(BOX_OK == MB_OK && BOX_OK_CANCEL == MB_OKCANCEL && BOX_ICON_ERROR == MB_ICONERROR &&
              BOX_ICON_WARNING == MB_ICONWARNING);

namespace {

// Copies char by char without decoding, so it is right for ASCII only, such as version numbers.
std::wstring Widen(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

std::wstring DecisionText(const GateDecision& d) {
  if (d.outcome == GateOutcome::kRefuseNeedBase) return NeedBaseText(d.needBase);
  return LoadUiText(static_cast<UINT>(d.textId));
}

}  // namespace

// The base version goes into IDS_NEED_BASE_VERSION's four "%u" fields, most
// significant first. The format is our own string table's, so it holds
// exactly those fields.
std::wstring NeedBaseText(PackedVersion base) {
  const std::wstring text = LoadUiText(IDS_NEED_BASE_VERSION);
  const VersionParts v = UnpackVersion(base);
  // LoadUiText gives at most 511 characters and each "%u" becomes at most three digits, so the
  // result always fits.
  wchar_t formatted[4096] = {};
  swprintf(formatted, 4096, text.c_str(), v.a, v.b, v.c, v.d);
  return formatted;
}

std::string ReadPatchConfigText() {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(kConfigResourceId), PatchResourceTypeW());
  if (info == nullptr) return {};
  const DWORD size = SizeofResource(nullptr, info);
  HGLOBAL loaded = LoadResource(nullptr, info);
  if (loaded == nullptr) return {};
  const void* data = LockResource(loaded);
  std::string text;
  // The length comes from the resource's size, since resource data carries no terminator; the copy
  // must precede FreeResource.
  if (data != nullptr) text.assign(static_cast<const char*>(data), size);
  FreeResource(loaded);
  return text;
}

void ParsePatchConfig(const std::string& text, PatchConfig& config) {
  const PatchConfigFields fields = ParsePatchConfigFields(text);
  config.target = fields.target;
  config.rule = fields.rule;
  config.base = fields.base;
  config.description.clear();
  const char* bytes = text.data() + fields.descriptionOffset;
  // With no description left, count is 0, the conversion returns 0 and the description stays
  // cleared.
  const int count = static_cast<int>(text.size() - fields.descriptionOffset);
  // The first call only measures; the second fills a string of that size.
  const int length = MultiByteToWideChar(CP_UTF8, 0, bytes, count, nullptr, 0);
  if (length <= 0) return;
  config.description.resize(static_cast<size_t>(length));
  const int written = MultiByteToWideChar(CP_UTF8, 0, bytes, count, config.description.data(), length);
  config.description.resize(static_cast<size_t>(written > 0 ? written : 0));
}

PackedVersion ReadInstalledVersion(const std::wstring& gameRoot) {
  // Plain joining works only because gameRoot ends in a separator.
  const std::wstring path = gameRoot + kGameIniW.name.data();
  wchar_t value[kVersionValueMaxChars + 1] = {};
  const DWORD length = GetPrivateProfileStringW(kGameIniW.section.data(), kGameIniW.key.data(),
                                                kDefaultVersionValue.data(), value, kVersionValueMaxChars + 1,
                                                path.c_str());
  return ParseInstalledVersionValue(std::wstring_view(value, wcsnlen(value, length)));
}

bool WriteInstalledVersion(const std::wstring& gameRoot, PackedVersion version) {
  const std::wstring text = Widen(VersionText(version));
  const std::wstring path = gameRoot + kGameIniW.name.data();
  return WritePrivateProfileStringW(kGameIniW.section.data(), kGameIniW.key.data(), text.c_str(),
                                    path.c_str()) != FALSE;
}

bool ApplyVersionGate(const GateInputs& inputs, PatchConfig& config) {
  const GateDecision d = DecideGate(inputs);
  // Comes before the outcome is tested, so a refusal fills config too.
  if (d.hasConfig) ParsePatchConfig(*inputs.configText, config);
  if (d.outcome == GateOutcome::kGoOn) return true;
  const int answer = ShowUiMessage(nullptr, DecisionText(d), d.boxStyle);
  // OK on a refusal box still yields false, as does a question box that could not be shown (answer
  // 0).
  return d.outcome == GateOutcome::kAskAlreadyCurrent && answer == IDOK;
}

bool RunVersionGate(const std::wstring& gameRoot) {
  const std::wstring gameExe = gameRoot + Widen(kGameExePath);
  const std::string configText = ReadPatchConfigText();
  GateInputs inputs;
  inputs.gameExeExists = GetFileAttributesW(gameExe.c_str()) != INVALID_FILE_ATTRIBUTES;
  inputs.installed = ReadInstalledVersion(gameRoot);
  // Only a pointer is stored, so configText must outlive the ApplyVersionGate call.
  inputs.configText = &configText;
  return ApplyVersionGate(inputs, gPatchConfig);
}

}  // namespace qpatch
