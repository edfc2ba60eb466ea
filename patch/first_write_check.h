// What must hold before an install's first write: room on the volume for
// every payload's records, and every existing target open-able for writing.
// Portable: the payloads, the volume and the files come in through the
// seams below, so the installer, bench/apply and the tests run the same walk.
// Threading: one call on one thread, which makes every seam call; it keeps
// no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "patch/target_files.h"

namespace qpatch {

// A payload locked in place. The bytes belong to the source and stay valid
// until Unlock; handle is the source's own.
struct PayloadBytes {
  const void* data;
  uint32_t size;
  void* handle;
};

// Where the payloads come from: the installer's "QPATCH" resources, or a
// test's blobs. Every table fills all three slots.
struct PayloadSource {
  // True, with the payload's size, when payload id exists; nothing is
  // loaded. False when there is no such payload.
  bool (*Find)(uint16_t id, uint32_t* size, void* context);
  // APPLY_OK with bytes filled in; APPLY_NOT_FOUND when there is no such
  // payload; APPLY_CORRUPT when it exists but cannot be loaded or locked
  // (nothing is left to unlock then).
  int (*Lock)(uint16_t id, PayloadBytes* bytes, void* context);
  // Releases what a successful Lock returned.
  void (*Unlock)(const PayloadBytes& bytes, void* context);
};

// The volume under the game root. Every table fills both slots.
struct VolumeOps {
  // Free bytes the caller may use on the volume holding folder (quotas
  // counted), and the volume's allocation unit (0 when unknown). False when
  // the system cannot tell.
  bool (*FreeSpace)(const char16_t* folder, uint64_t* freeBytes, uint32_t* allocationUnit,
                    void* context);
  // Size of the existing file at path (game root + record name). False when
  // there is no such file (or it is a folder).
  bool (*FileSize)(const char16_t* path, uint64_t* size, void* context);
};

// What stopped the check, for a caller that says so (qpatch verify and
// apply); the installer shows only its box.
struct FirstWriteFinding {
  uint16_t payload = 0;        // the payload of the in-place record; 0 for the other verdicts
  uint32_t record = 0;         // that record's index in the payload
  uint32_t recordOffset = 0;   // and where it starts in the payload's bytes
  uint64_t targetSize = 0;     // its target's size when the record is reached
  std::u16string path;         // the file at fault (game root + name); the root for the room
  uint64_t needed = 0;         // the room: what the install takes at its peak
  uint64_t freeBytes = 0;      // and what the volume has
  bool pastPathLimit = false;  // path is at or past the installer's path limit
};

// What the check works with. Not owned: every pointer and the root's
// characters must stay valid for the call.
struct FirstWriteSeams {
  const PayloadSource* payloads;  // Lock and Unlock only
  void* payloadsContext;
  const VolumeOps* volume;
  void* volumeContext;
  const FileOps* files;  // OpenExisting and Close only
  void* filesContext;
  std::u16string_view gameRoot;  // ends in a separator
  FirstWriteFinding* finding = nullptr;  // may be null; filled when the verdict is not APPLY_OK
};

// CheckFirstWrite's verdict on a game that is not the one the patch was made
// from (an in-place record would start past its target's end); distinct
// from every APPLY_* code.
inline constexpr int CHECK_NOT_BASE = 16;

// One walk over the payloads' records (InstallSpace over every payload from
// 1601 in id order, locked in turn and unlocked again, up to the first
// record that does not read), after the free space is asked once. In this
// order:
// - the first in-place record the applier would fail on or leave a hole
//   with (InstallSpace::inPlaceFault): APPLY_OPEN_FAILED when its target is
//   missing and no earlier record creates it, CHECK_NOT_BASE when it starts
//   past its target's end as the records before it leave it;
// - APPLY_OPEN_FAILED when the game root joined to a record's name or to
//   Bin\game.ini is at or past the installer's path limit (GameRootRoom);
// - APPLY_WRITE_FAILED when the volume lacks the room they need (when it
//   cannot be told the install goes on, and a full disk shows as a failed
//   write);
// - APPLY_OPEN_FAILED when a file they write that exists today, or
//   Bin\game.ini where the version is recorded, cannot be opened for
//   writing as the applier opens it (held open by the running game,
//   read-only): each is opened once, existing, and closed again, in the
//   order the records first name them and game.ini last, so nothing is
//   truncated and no time stamp changes.
// APPLY_OK otherwise; nothing is written on any path. With seams.finding,
// a verdict other than APPLY_OK also says where it was found. A file that is locked
// after the check fails where the applier meets it.
[[nodiscard]] int CheckFirstWrite(const FirstWriteSeams& seams);

}  // namespace qpatch
