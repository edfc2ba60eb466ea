#include "installer/install_worker_win32.h"

#include <commctrl.h>

#include "installer/install_state.h"
#include "installer/install_worker.h"
#include "installer/ui_text.h"
#include "installer/version_gate.h"
#include "patch/decode_ahead.h"
#include "res/resource.h"

namespace qpatch {
namespace {

// ShowBox passes box.style on unconverted, so these values must equal the platform's bits.
static_assert(kBoxOk == MB_OK && kBoxError == (MB_OK | MB_ICONERROR));

const wchar_t* const kPayloadType = PatchResourceTypeW();

// --- Payloads: the executable's own "QPATCH" resources, used in place ------

HRSRC FindPayload(uint16_t id) {
  // The null module is the executable itself; MAKEINTRESOURCEW makes the lookup go by number, not
  // by name.
  return FindResourceW(nullptr, MAKEINTRESOURCEW(id), kPayloadType);
}

bool FindResourcePayload(uint16_t id, uint32_t* size, void*) {
  HRSRC resource = FindPayload(id);
  if (resource == nullptr) return false;
  *size = SizeofResource(nullptr, resource);
  return true;
}

int LockResourcePayload(uint16_t id, PayloadBytes* bytes, void*) {
  HRSRC resource = FindPayload(id);
  if (resource == nullptr) return APPLY_NOT_FOUND;
  const DWORD size = SizeofResource(nullptr, resource);
  HGLOBAL loaded = LoadResource(nullptr, resource);
  if (loaded == nullptr) return APPLY_CORRUPT;
  const void* data = LockResource(loaded);
  if (data == nullptr) {
    // The caller unlocks only after APPLY_OK, so a failed lock has to release its handle here.
    FreeResource(loaded);
    return APPLY_CORRUPT;
  }
  *bytes = {data, size, loaded};
  return APPLY_OK;
}

void UnlockResourcePayload(const PayloadBytes& bytes, void*) {
  FreeResource(static_cast<HGLOBAL>(bytes.handle));
}

constexpr PayloadSource kResourcePayloads = {
    .Find = FindResourcePayload,
    .Lock = LockResourcePayload,
    .Unlock = UnlockResourcePayload,
};

// --- The dialog: its progress bar, boxes it owns, and the end message -----
// Sent, synchronously but for the steps; the dialog thread pumps messages
// while the worker runs, also inside its confirmation box (install_state.h).

void SetBarRange(uint16_t low, uint16_t high, void*) {
  // Both ends travel in one LPARAM, low end in the low word, hence the 16-bit parameters: 0 and
  // 100 give 0x00640000.
  SendDlgItemMessageW(gInstall.dialog, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void SetBarStep(int32_t step, void*) {
  SendDlgItemMessageW(gInstall.dialog, IDC_PROGRESS, PBM_SETSTEP, static_cast<WPARAM>(step), 0);
}

// Not waited for: the bar's repaint under Wine takes about 2 ms a step,
// which the worker would spend idle. Notifications join the same queue of
// sent messages as WM_INSTALL_DONE, in order, so the bar has taken every
// step before the dialog ends; a step that cannot be queued is sent.
void StepBar(void*) {
  const HWND bar = GetDlgItem(gInstall.dialog, IDC_PROGRESS);
  if (!SendNotifyMessageW(bar, PBM_STEPIT, 0, 0)) SendMessageW(bar, PBM_STEPIT, 0, 0);
}

void ShowBox(const UiBox& box, void*) {
  const std::wstring text =
      box.textId == IDS_NEED_BASE_VERSION ? NeedBaseText(box.version) : LoadUiText(box.textId);
  ShowUiMessage(box.ownedByDialog ? gInstall.dialog : nullptr, text, box.style);
}

// OnInstallDone passes the zero wParam to EndDialog as the dialog's result.
void TellDialogDone(void*) { SendMessageW(gInstall.dialog, WM_INSTALL_DONE, 0, 0); }

constexpr InstallUi kDialogUi = {
    .SetProgressRange = SetBarRange,
    .SetProgressStep = SetBarStep,
    .StepProgress = StepBar,
    .ShowBox = ShowBox,
    .Done = TellDialogDone,
};

// --- The volume under the game root -----------------------------------

const wchar_t* Wide(const char16_t* path) { return reinterpret_cast<const wchar_t*>(path); }

// GetDiskFreeSpaceExW takes any folder; GetDiskFreeSpaceW wants the root of
// the volume (the mount point, for a volume mounted in a folder).
bool VolumeFreeSpace(const char16_t* folder, uint64_t* freeBytes, uint32_t* allocationUnit, void*) {
  ULARGE_INTEGER available{};
  // On failure neither output is written, and CheckBeforeFirstWrite then skips its comparison with
  // the free space.
  if (!GetDiskFreeSpaceExW(Wide(folder), &available, nullptr, nullptr)) return false;
  *freeBytes = available.QuadPart;
  *allocationUnit = 0;
  wchar_t volume[MAX_PATH];
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  // A failure here still returns true with the unit left at 0, since the free space is already
  // known. With 8 sectors of 512 bytes the unit is 4096.
  if (GetVolumePathNameW(Wide(folder), volume, MAX_PATH) &&
      GetDiskFreeSpaceW(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) {
    *allocationUnit = sectorsPerCluster * bytesPerSector;
  }
  return true;
}

// Reads the attributes without opening the file for data, so a file another process holds without
// sharing still gives its size. The two 32-bit halves are joined: high 1 and low 5 make
// 4294967301.
bool ExistingFileSize(const char16_t* path, uint64_t* size, void*) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  return true;
}

constexpr VolumeOps kGameVolume = {
    .FreeSpace = VolumeFreeSpace,
    .FileSize = ExistingFileSize,
};

// --- The version record: Bin\game.ini under the game root ------------------

bool RecordTargetVersion(void*) { return WriteInstalledVersion(gGameRoot, gPatchConfig.target); }

}  // namespace

DWORD WINAPI InstallWorker(LPVOID) {
  const WorkerContext context = {
      .payloads = &kResourcePayloads,
      .payloadsContext = nullptr,
      .ui = &kDialogUi,
      .uiContext = nullptr,
      .files = &kNativeFileOps,
      .filesContext = nullptr,
      .volume = &kGameVolume,
      .volumeContext = nullptr,
      .RecordVersion = RecordTargetVersion,
      .versionContext = nullptr,
      .gameRoot = {reinterpret_cast<const char16_t*>(gGameRoot.data()), gGameRoot.size()},
      .base = gPatchConfig.base,
      .installing = &gInstall.installing,
      .cancelRequested = &gInstall.cancelRequested,
      .succeeded = &gInstall.succeeded,
      .progress = &gInstall.progress,
      .decodeThreads = InstallerDecodeThreads(),
  };
  RunInstallWorker(context);
  return 0;
}

}  // namespace qpatch
