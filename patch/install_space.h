// InstallSpace: the most free space an install takes from the volume at any
// point, worked out from its records before the first write. Pure but for
// the sizes of today's files, which the caller reports; one object per
// install, on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "format/record.h"

namespace qpatch {

// The size of game root + name today, 0 when there is no such file. name is
// a record's name, terminated.
using FileSizeFn = uint64_t (*)(const char16_t* name, void* context);

class InstallSpace {
 public:
  // clusterBytes: the volume's unit of allocation, which every file's size
  // is rounded up to (1 counts bytes as they are; 0 reads as 1).
  InstallSpace(FileSizeFn sizeOf, void* context, uint32_t clusterBytes);

  // Follows one payload's records in the order the applier writes them;
  // payloads are added in install order. A whole-file record first frees
  // what its target holds (it is truncated) and then holds the decoded size
  // its image declares, unless the image would not open (the applier stops
  // before the target; the records after it are still counted, which can
  // only make the peak higher); an in-place record grows its target when it
  // ends past today's end. Later records see the sizes earlier ones left;
  // names with one NameKey (format/name_case.h) but for "\" against "/" are
  // one file.
  // FAULT_NONE, or the FAULT_* of the first record that does not read
  // (those before it count, as the applier would have written them).
  [[nodiscard]] int AddPayload(const void* blob, uint32_t size);

  // The most bytes beyond what the game's files hold today that the install
  // held at any point so far; 0 when it never grows.
  uint64_t peak() const { return peak_; }

 private:
  uint64_t& SizeNow(const PatchRecord& record);
  uint64_t Allocated(uint64_t size) const;

  FileSizeFn sizeOf_;
  void* context_;
  uint64_t cluster_;
  std::map<std::u16string, uint64_t> sizes_;  // by NameKey, "/" only, once a record touched it
  int64_t held_ = 0;  // bytes beyond today's, now; negative when files shrank
  uint64_t peak_ = 0;
};

}  // namespace qpatch
