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

// Whether game root + name is a file today, with its size then. name is a
// record's name, terminated.
using FileSizeFn = bool (*)(const char16_t* name, uint64_t* size, void* context);

// Why an in-place record cannot be written to the game as it stands when
// the install reaches it.
enum class InPlaceFault {
  kNone,
  kNoTarget,  // its target is not there and no earlier record creates it
  kPastEnd,   // it starts past its target's end: the game is not the one the patch is for
};

// Where inPlaceFault was found: the record within its payload, as the
// applier counts them, and its target as the records before it left it.
struct InPlaceFaultAt {
  uint32_t record = 0;      // index within the payload
  uint32_t offset = 0;      // where the record starts in the payload's bytes
  std::u16string name;      // the record's name, as it spells it
  uint64_t targetSize = 0;  // the target's size when the record is reached
};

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
  // the first in-place record that cannot be written over them is kept
  // (inPlaceFault), up to the first image that would not open;
  // names with one NameKey (format/name_case.h) but for "\" against "/" are
  // one file.
  // FAULT_NONE, or the FAULT_* of the first record that does not read
  // (those before it count, as the applier would have written them).
  [[nodiscard]] int AddPayload(const void* blob, uint32_t size);

  // The most bytes beyond what the game's files hold today that the install
  // held at any point so far; 0 when it never grows.
  uint64_t peak() const { return peak_; }

  // The first in-place record so far that the applier would fail on or
  // write a hole with; kNone when there is none.
  InPlaceFault inPlaceFault() const { return inPlaceFault_; }
  // The record of inPlaceFault; meaningful only when there is one.
  const InPlaceFaultAt& inPlaceFaultAt() const { return inPlaceFaultAt_; }

 private:
  // A target as this install leaves it so far.
  struct Target {
    uint64_t size = 0;
    bool exists = false;  // there today, or created by an earlier record
  };
  Target& TargetNow(const PatchRecord& record);
  uint64_t Allocated(uint64_t size) const;

  FileSizeFn sizeOf_;
  void* context_;
  uint64_t cluster_;
  std::map<std::u16string, Target> targets_;  // by NameKey, "/" only, once a record touched it
  bool reached_ = true;  // false past an image that would not open: the applier stops there
  InPlaceFault inPlaceFault_ = InPlaceFault::kNone;
  InPlaceFaultAt inPlaceFaultAt_;
  int64_t held_ = 0;  // bytes beyond today's, now; negative when files shrank
  uint64_t peak_ = 0;
};

}  // namespace qpatch
