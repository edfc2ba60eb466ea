// PatchRecord: one record of a payload blob as stored, read and written by
// the same description of the layout; the checks that a record fits in the
// bytes left and names a file under the game root (and how long a game
// root may be for it); and RecordCursor, the one
// walk over a blob's records. Pure functions over caller-owned memory; safe
// on any thread (a cursor belongs to one).
//
// Stored layout (little-endian, no alignment or padding): kind (1 byte),
// nameLength (2), name (2 x nameLength, UTF-16LE, no terminator), dataSize (8),
// offset (8, in-place records only), data (dataSize bytes). A blob is records
// back to back, with no header and no terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qpatch {

inline constexpr uint8_t RECORD_IN_PLACE = 0;    // raw bytes written at offset into an existing file
inline constexpr uint8_t RECORD_WHOLE_FILE = 1;  // a block image recreating the file; any kind but 0 reads so

// Units of the name buffer; a name is used as a terminated string, so it
// holds at most kNameUnits - 1 units.
inline constexpr uint32_t kNameUnits = 512;

// Why a record was refused; FAULT_NONE when it fits and may be applied. The
// cut faults follow the order of the fields.
inline constexpr int FAULT_NONE = 0;
inline constexpr int FAULT_CUT_NAME_LENGTH = 1;  // the blob ends inside nameLength
inline constexpr int FAULT_NAME_TOO_LONG = 2;    // nameLength does not fit the name buffer
inline constexpr int FAULT_CUT_NAME = 3;         // the blob ends inside the name
inline constexpr int FAULT_CUT_DATA_SIZE = 4;    // the blob ends inside dataSize
inline constexpr int FAULT_CUT_OFFSET = 5;       // the blob ends inside offset
inline constexpr int FAULT_CUT_DATA = 6;         // dataSize exceeds the bytes left
inline constexpr int FAULT_UNSAFE_NAME = 7;      // the name could reach outside the game root
// Fewer bytes are left than the smallest record takes: bytes after the last
// record (or a blob) that form no record, whatever their fields would say.
// Only RecordCursor tells it from the fault of the field they cut.
inline constexpr int FAULT_TRAILING_BYTES = 8;

// The smallest record: a whole file with an empty name and no data.
inline constexpr uint32_t kSmallestRecordBytes = 11;

struct PatchRecord {
  uint8_t kind;                // RECORD_IN_PLACE, or anything else for a whole file
  uint16_t nameLength;         // stored units, at most kNameUnits - 1 once read
  char16_t name[kNameUnits];   // zero-filled, then the stored units; a zero unit ends it
  uint64_t dataSize;           // bytes of data; fits in the blob once read
  uint64_t offset;             // target position; in-place records only, else 0
  const uint8_t* data;         // first data byte, inside the blob
};

// Reads the record at p, which has left bytes (at least 1) up to the end of
// the blob. FAULT_NONE: every field is filled and the record, data included,
// lies within left. Otherwise the FAULT_* of the first field that does not
// fit, with the fields before it filled. Either way headerBytes receives the
// bytes of the whole fields read (the full header on success); no byte at or
// past p + left is read.
[[nodiscard]] int ReadPatchRecord(const uint8_t* p, uint32_t left, PatchRecord* record,
                                  uint32_t* headerBytes);

// Walks a blob's records in stored order; every reader of a whole blob goes
// through it. Next reads the record at offset(): on FAULT_NONE the cursor
// moves past its data, otherwise it stays on the refused record, where the
// walk ends (another Next refuses it again). The blob is not owned and must
// outlive the cursor.
class RecordCursor {
 public:
  RecordCursor(const uint8_t* blob, uint32_t size) : blob_(blob), size_(size) {}

  // No byte is left: the blob ended exactly after a record (or was empty).
  bool AtEnd() const { return offset_ == size_; }
  // Records read whole so far: the index of the record at offset().
  uint32_t index() const { return index_; }
  // The blob byte at which the next record starts.
  uint32_t offset() const { return offset_; }
  // Header bytes the last Next read: the whole header on FAULT_NONE, else
  // the whole fields before the refused one.
  uint32_t headerBytes() const { return headerBytes_; }

  // ReadPatchRecord on the record at offset(), whose fault becomes
  // FAULT_TRAILING_BYTES when fewer than kSmallestRecordBytes are left
  // (headerBytes() still counts the whole fields read). At the end there is
  // no record: FAULT_CUT_NAME_LENGTH with nothing read.
  [[nodiscard]] int Next(PatchRecord* record);

 private:
  const uint8_t* blob_;
  uint32_t size_;
  uint32_t offset_ = 0;
  uint32_t index_ = 0;
  uint32_t headerBytes_ = 0;
};

// Stored header bytes of a record of kind whose name has nameLength units:
// 11 + 2 x nameLength, or 19 + 2 x nameLength for RECORD_IN_PLACE.
uint64_t RecordHeaderBytes(uint8_t kind, uint64_t nameLength);

// Appends the header of a record whose dataSize data bytes the caller
// appends next: kind, nameLength, name as UTF-16LE, dataSize, and offset
// when kind is RECORD_IN_PLACE (otherwise offset is not stored). name must
// have at most 65535 units; whether the applier takes it (IsSafeRecordName,
// below kNameUnits) is the caller's to check.
void AppendRecordHeader(std::vector<uint8_t>& out, uint8_t kind, std::u16string_view name,
                        uint64_t dataSize, uint64_t offset);

// The name as the file system will see it: up to its first zero unit.
std::u16string_view RecordName(const PatchRecord& record);

// Why a name cannot be a record name the applier takes; kNone when it can.
enum class NameFault {
  kNone,
  kAbsolute,             // a leading "\" or "/": absolute, UNC, "\\?\" and "\\.\" prefixes
  kColon,                // any ":": drive letters, alternate data streams
  kParent,               // a ".." component
  kDevice,               // a component that Windows opens as a device
  kTrailingDotOrSpace,   // a component ending in "." or " ", which Windows drops when it opens the
                         // name, so the file reached is not the one named ("a.dat." is "a.dat")
};

// The first fault of name, checked in the order above. A device is a
// component whose part before the first "." (trailing spaces ignored) is
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9, or COM or LPT
// with a superscript 1, 2 or 3 (U+00B9, U+00B2, U+00B3), in any case.
// Components are split at both "\" and "/", as Windows splits them; empty
// ones are allowed.
[[nodiscard]] NameFault RecordNameFault(std::u16string_view name);

// True when name, joined to the game root, stays below it and names the
// file Windows opens for it: RecordNameFault gives kNone.
[[nodiscard]] bool IsSafeRecordName(std::u16string_view name);

// The installer is not long-path aware: Windows refuses a path of
// kMaxPathUnits (MAX_PATH, the terminating zero included) or more, and
// CreateDirectoryW a folder path of kMaxFolderUnits (MAX_PATH - 12) or more.
inline constexpr size_t kMaxPathUnits = 260;
inline constexpr size_t kMaxFolderUnits = 248;

// The installer joins names to its own folder followed by "..\", and it
// runs only from a folder beside the game's Bin, so the game root is at
// least a drive, the game folder and the installer's folder: "C:\G\U\..\",
// each folder of one unit. (A UNC share or a longer drive name only adds
// units.)
inline constexpr size_t kShortestGameRootUnits = 10;

// The most units a game root (its last separator included) may have for
// name to stay below both limits: the path root + name below kMaxPathUnits,
// and root + the part of name before its last "/" (where the applier
// creates folders) below kMaxFolderUnits. 0 when no root is short enough.
[[nodiscard]] size_t GameRootRoom(std::u16string_view name);

// Whether name can be written under the shortest game root there can be:
// false when no installer, wherever the game is, could create it.
[[nodiscard]] bool FitsShortestGameRoot(std::u16string_view name);

}  // namespace qpatch
