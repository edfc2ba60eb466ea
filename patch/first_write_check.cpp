#include "patch/first_write_check.h"

#include <string>
#include <vector>

#include "format/patch_folder.h"
#include "format/record.h"
#include "format/version.h"
#include "patch/apply_records.h"
#include "patch/install_space.h"

namespace qpatch {
namespace {

// Today's size of a file under the game root, for InstallSpace, which asks
// once per file: the files that exist are kept for the check that they can
// be written, and a name too long for the root is noted.
struct SizeQuery {
  const FirstWriteSeams* seams;
  std::u16string path;                   // reused: the root, then each name
  std::vector<std::u16string> existing;  // in the order the records first name them
  bool tooLong = false;                  // some name, joined to the root, is past the path limit
  std::u16string tooLongPath;            // the first such
};

// Tells the caller what stopped the check, when it asked; the verdict
// passes through.
int Found(const FirstWriteSeams& seams, int verdict, FirstWriteFinding finding) {
  if (seams.finding != nullptr) *seams.finding = std::move(finding);
  return verdict;
}

// The installer is not long-path aware: the system refuses such a path,
// and under Wine the profile calls do while the file calls do not.
bool PastPathLimit(std::u16string_view root, std::u16string_view name) {
  return root.size() > GameRootRoom(name);
}

bool TodaysSize(const char16_t* name, uint64_t* size, void* opaque) {
  SizeQuery& query = *static_cast<SizeQuery*>(opaque);
  query.path.assign(query.seams->gameRoot);
  query.path += name;
  if (!query.tooLong && PastPathLimit(query.seams->gameRoot, name)) {
    query.tooLong = true;
    query.tooLongPath = query.path;
  }
  if (!query.seams->volume->FileSize(query.path.c_str(), size, query.seams->volumeContext)) return false;
  query.existing.push_back(query.path);
  return true;
}

// Bin\game.ini as the installer names it when it records the version.
std::u16string GameIniName() {
  std::u16string name;
  for (const char c : kGameIniName) name += c == '/' ? u'\\' : static_cast<char16_t>(c);
  return name;
}

}  // namespace

int CheckFirstWrite(const FirstWriteSeams& seams) {
  uint64_t freeBytes = 0;
  uint32_t unit = 0;
  const std::u16string root(seams.gameRoot);
  const bool roomKnown = seams.volume->FreeSpace(root.c_str(), &freeBytes, &unit, seams.volumeContext);
  SizeQuery query{&seams, {}, {}, false, {}};
  InstallSpace space(TodaysSize, &query, unit);
  bool anyPayload = false;
  uint16_t faultPayload = 0;
  for (uint32_t id = kFirstPayloadId; id <= 0xFFFF; ++id) {
    PayloadBytes bytes{};
    if (seams.payloads->Lock(static_cast<uint16_t>(id), &bytes, seams.payloadsContext) != APPLY_OK) {
      break;  // the end of the run, or where the install stops too
    }
    anyPayload = true;
    const int fault = space.AddPayload(bytes.data, bytes.size);
    seams.payloads->Unlock(bytes, seams.payloadsContext);
    if (faultPayload == 0 && space.inPlaceFault() != InPlaceFault::kNone)
      faultPayload = static_cast<uint16_t>(id);
    if (fault != FAULT_NONE) break;  // the applier stops at that record too
  }
  if (space.inPlaceFault() != InPlaceFault::kNone) {
    const InPlaceFaultAt& at = space.inPlaceFaultAt();
    FirstWriteFinding finding{.payload = faultPayload,
                              .record = at.record,
                              .recordOffset = at.offset,
                              .targetSize = at.targetSize,
                              .path = root + at.name};
    const bool missing = space.inPlaceFault() == InPlaceFault::kNoTarget;
    return Found(seams, missing ? APPLY_OPEN_FAILED : CHECK_NOT_BASE, std::move(finding));
  }
  // The version is recorded last, after a complete install (without a
  // payload there is none); a game.ini that cannot be written would leave
  // every file patched and the game still at its old version.
  const std::u16string gameIni = GameIniName();
  if (query.tooLong)
    return Found(seams, APPLY_OPEN_FAILED, {.path = query.tooLongPath, .pastPathLimit = true});
  if (anyPayload && PastPathLimit(seams.gameRoot, gameIni)) {
    return Found(seams, APPLY_OPEN_FAILED, {.path = root + gameIni, .pastPathLimit = true});
  }
  if (roomKnown && space.peak() > freeBytes) {
    return Found(seams, APPLY_WRITE_FAILED, {.path = root, .needed = space.peak(), .freeBytes = freeBytes});
  }
  uint64_t gameIniSize = 0;
  query.path = root + gameIni;
  if (anyPayload && seams.volume->FileSize(query.path.c_str(), &gameIniSize, seams.volumeContext)) {
    query.existing.push_back(query.path);
  }
  // A running game holds its archives open without sharing; without this
  // the install would fail at the first of them, files into the patch.
  for (const std::u16string& path : query.existing) {
    const FileHandle file = seams.files->OpenExisting(path.c_str(), seams.filesContext);
    if (file == kInvalidFile) return Found(seams, APPLY_OPEN_FAILED, {.path = path});
    seams.files->Close(file, seams.filesContext);
  }
  return APPLY_OK;
}

}  // namespace qpatch
