#include "installer/version_gate.h"

#include <windows.h>

#include <cwchar>

#include "installer/ui_text.h"
#include "res/resource.h"

namespace qpatch {

PatchConfig gPatchConfig;

namespace {

// Where the installed version lives, for reading and writing alike.
constexpr wchar_t kIniName[] = L"Bin\\game.ini";
constexpr wchar_t kIniSection[] = L"GAME";
constexpr wchar_t kIniKey[] = L"VERSION";
constexpr wchar_t kDefaultVersion[] = L"1.0.0.0";

bool ConfirmReinstall() {
  return ShowUiMessage(nullptr, LoadUiText(IDS_ALREADY_CURRENT), MB_OKCANCEL | MB_ICONWARNING) ==
         IDOK;
}

// The base version in the text's four "%u" fields, most significant first.
// The format is our own string table's, so it holds exactly those fields.
std::wstring NeedBaseVersionText(PackedVersion base) {
  const std::wstring format = LoadUiText(IDS_NEED_BASE_VERSION);
  const VersionParts v = UnpackVersion(base);
  wchar_t text[4096] = {};
  swprintf(text, 4096, format.c_str(), v.a, v.b, v.c, v.d);
  return text;
}

}  // namespace

std::string ReadPatchConfigText() {
  HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(RES_CONFIG), L"QPATCH");
  if (info == nullptr) return {};
  const DWORD size = SizeofResource(nullptr, info);
  HGLOBAL loaded = LoadResource(nullptr, info);
  if (loaded == nullptr) return {};
  const void* data = LockResource(loaded);
  std::string text;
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
  const int count = static_cast<int>(text.size() - fields.descriptionOffset);
  const int length = MultiByteToWideChar(CP_UTF8, 0, bytes, count, nullptr, 0);
  if (length <= 0) return;
  config.description.resize(static_cast<size_t>(length));
  const int written = MultiByteToWideChar(CP_UTF8, 0, bytes, count, config.description.data(), length);
  config.description.resize(static_cast<size_t>(written > 0 ? written : 0));
}

PackedVersion ReadInstalledVersion(const std::wstring& gameRoot) {
  const std::wstring path = gameRoot + kIniName;
  wchar_t value[128] = {};
  const DWORD length = GetPrivateProfileStringW(kIniSection, kIniKey, kDefaultVersion, value, 128,
                                                path.c_str());
  return ParseInstalledVersionValue(std::wstring_view(value, wcsnlen(value, length)));
}

bool WriteInstalledVersion(const std::wstring& gameRoot, PackedVersion version) {
  const VersionParts v = UnpackVersion(version);
  wchar_t text[32];
  swprintf(text, 32, L"%u.%u.%u.%u", v.a, v.b, v.c, v.d);
  const std::wstring path = gameRoot + kIniName;
  return WritePrivateProfileStringW(kIniSection, kIniKey, text, path.c_str()) != FALSE;
}

bool ApplyVersionGate(PackedVersion installed, const std::string& configText,
                      PatchConfig& config) {
  if (configText.empty()) {
    ShowUiMessage(nullptr, LoadUiText(IDS_NO_CONFIG), MB_ICONERROR);
    return false;
  }
  ParsePatchConfig(configText, config);
  // At or above the target every rule, even a missing one, asks the same.
  if (installed >= config.target) return ConfirmReinstall();
  switch (config.rule) {
    case RULE_EXACT:
      if (installed == config.base) return true;
      ShowUiMessage(nullptr, NeedBaseVersionText(config.base), MB_ICONWARNING);
      return false;
    case RULE_AT_MOST:
      if (installed <= config.base) return true;
      return ConfirmReinstall();
    default:
      ShowUiMessage(nullptr, LoadUiText(IDS_BAD_CONFIG), MB_ICONERROR);
      return false;
  }
}

bool RunVersionGate(const std::wstring& gameRoot) {
  const PackedVersion installed = ReadInstalledVersion(gameRoot);
  return ApplyVersionGate(installed, ReadPatchConfigText(), gPatchConfig);
}

}  // namespace qpatch
