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
};

// The installer is not long-path aware: the system refuses such a path,
// and under Wine the profile calls do while the file calls do not.
bool PastPathLimit(std::u16string_view root, std::u16string_view name) {
  return root.size() > GameRootRoom(name);
}

bool TodaysSize(const char16_t* name, uint64_t* size, void* opaque) {
  SizeQuery& query = *static_cast<SizeQuery*>(opaque);
  if (PastPathLimit(query.seams->gameRoot, name)) query.tooLong = true;
  query.path.assign(query.seams->gameRoot);
  query.path += name;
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
  SizeQuery query{&seams, {}, {}};
  InstallSpace space(TodaysSize, &query, unit);
  bool anyPayload = false;
  for (uint32_t id = kFirstPayloadId; id <= 0xFFFF; ++id) {
    PayloadBytes bytes{};
    if (seams.payloads->Lock(static_cast<uint16_t>(id), &bytes, seams.payloadsContext) != APPLY_OK) {
      break;  // the end of the run, or where the install stops too
    }
    anyPayload = true;
    const int fault = space.AddPayload(bytes.data, bytes.size);
    seams.payloads->Unlock(bytes, seams.payloadsContext);
    if (fault != FAULT_NONE) break;  // the applier stops at that record too
  }
  switch (space.inPlaceFault()) {
    case InPlaceFault::kNone:
      break;
    case InPlaceFault::kNoTarget:
      return APPLY_OPEN_FAILED;
    case InPlaceFault::kPastEnd:
      return CHECK_NOT_BASE;
  }
  // The version is recorded last, after a complete install (without a
  // payload there is none); a game.ini that cannot be written would leave
  // every file patched and the game still at its old version.
  const std::u16string gameIni = GameIniName();
  if (query.tooLong || (anyPayload && PastPathLimit(seams.gameRoot, gameIni))) return APPLY_OPEN_FAILED;
  if (roomKnown && space.peak() > freeBytes) return APPLY_WRITE_FAILED;
  uint64_t gameIniSize = 0;
  query.path = root + gameIni;
  if (anyPayload && seams.volume->FileSize(query.path.c_str(), &gameIniSize, seams.volumeContext)) {
    query.existing.push_back(query.path);
  }
  // A running game holds its archives open without sharing; without this
  // the install would fail at the first of them, files into the patch.
  for (const std::u16string& path : query.existing) {
    const FileHandle file = seams.files->OpenExisting(path.c_str(), seams.filesContext);
    if (file == kInvalidFile) return APPLY_OPEN_FAILED;
    seams.files->Close(file, seams.filesContext);
  }
  return APPLY_OK;
}

}  // namespace qpatch
