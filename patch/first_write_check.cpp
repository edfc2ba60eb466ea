#include "patch/first_write_check.h"

#include <string>
#include <vector>

#include "format/patch_folder.h"
#include "patch/apply_records.h"
#include "patch/install_space.h"

namespace qpatch {
namespace {

// Today's size of a file under the game root, for InstallSpace, which asks
// once per file: the files that exist are kept for the check that they can
// be written.
struct SizeQuery {
  const FirstWriteSeams* seams;
  std::u16string path;                   // reused: the root, then each name
  std::vector<std::u16string> existing;  // in the order the records first name them
};

uint64_t TodaysSize(const char16_t* name, void* opaque) {
  SizeQuery& query = *static_cast<SizeQuery*>(opaque);
  query.path.assign(query.seams->gameRoot);
  query.path += name;
  uint64_t size = 0;
  if (!query.seams->volume->FileSize(query.path.c_str(), &size, query.seams->volumeContext)) return 0;
  query.existing.push_back(query.path);
  return size;
}

}  // namespace

int CheckFirstWrite(const FirstWriteSeams& seams) {
  uint64_t freeBytes = 0;
  uint32_t unit = 0;
  const std::u16string root(seams.gameRoot);
  const bool roomKnown = seams.volume->FreeSpace(root.c_str(), &freeBytes, &unit, seams.volumeContext);
  SizeQuery query{&seams, {}, {}};
  InstallSpace space(TodaysSize, &query, unit);
  for (uint32_t id = kFirstPayloadId; id <= 0xFFFF; ++id) {
    PayloadBytes bytes{};
    if (seams.payloads->Lock(static_cast<uint16_t>(id), &bytes, seams.payloadsContext) != APPLY_OK) {
      break;  // the end of the run, or where the install stops too
    }
    const int fault = space.AddPayload(bytes.data, bytes.size);
    seams.payloads->Unlock(bytes, seams.payloadsContext);
    if (fault != FAULT_NONE) break;  // the applier stops at that record too
  }
  if (roomKnown && space.peak() > freeBytes) return APPLY_WRITE_FAILED;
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
