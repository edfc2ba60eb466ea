// The file-system seam under the record applier: a constant table of the six
// file operations it needs, called with the table's context pointer, so the
// installer, the command line and the tests each bring their own. Paths are
// whole, zero-terminated UTF-16 strings (game root + record name).
// Ownership: a handle returned by CreateAlways or OpenExisting belongs to the
// caller until it passes it to Close. Threading: the native table keeps no
// state of its own and may be used from any thread; a handle, and a
// FolderNames, from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qpatch {

// An open target file: a Windows HANDLE or a POSIX descriptor, as an integer.
using FileHandle = intptr_t;
inline constexpr FileHandle kInvalidFile = -1;  // INVALID_HANDLE_VALUE, or fd -1

// Slot order is part of the design; every table fills all six.
struct FileOps {
  // Creates path, or truncates it when it exists, for writing without
  // sharing. kInvalidFile on any failure (missing folder, locked, read-only,
  // a folder of that name).
  FileHandle (*CreateAlways)(const char16_t* path, void* context);
  // Opens an existing file for writing without sharing; kInvalidFile when it
  // is missing or cannot be opened. Never creates anything.
  FileHandle (*OpenExisting)(const char16_t* path, void* context);
  // True when the folder exists afterwards: created now, or already there
  // (a file of that name also counts, as ERROR_ALREADY_EXISTS does).
  bool (*MakeDirectory)(const char16_t* path, void* context);
  // Moves the file position to offset from the start; a position past the
  // end is allowed and the next write extends the file. True only when the
  // position is now exactly offset.
  bool (*SeekTo)(FileHandle file, uint64_t offset, void* context);
  // Writes count bytes at the position and stores the count written. False
  // when the call failed; a full disk may also show as fewer bytes written.
  bool (*Write)(FileHandle file, const void* buffer, uint32_t count, uint32_t* written,
                void* context);
  // Closes the handle; it is not used again.
  void (*Close)(FileHandle file, void* context);
};

// What the POSIX table remembers of one run's folders, so that a name that
// is missing as written is looked up without reading its folder again: a
// folder is read once, when a name in it is first missing, and the entries
// the table creates through it are added. Pass one as the table's context
// for a run in which nothing else adds to the tree (an install); null reads
// the folder for every missing name. Windows finds names itself and ignores it.
struct FolderNames {
  using Entries = std::unordered_map<std::string, std::string>;  // NameKey -> name on disk
  std::unordered_map<std::string, Entries> folders;              // by folder, "/"-terminated
};

// The platform's own: CreateFileW and friends on Windows, open/mkdir/lseek/
// write on POSIX, where "\" in a path also separates components. Its
// context is null or a FolderNames.
extern const FileOps kNativeFileOps;

#ifndef _WIN32
// The path the POSIX table hands to the system for path: UTF-8, each "\"
// made "/", and each component found as Windows finds it, without regard to
// case. False when path has no UTF-8 form (an unpaired surrogate).
[[nodiscard]] bool NativeTargetPath(const char16_t* path, std::string& out, FolderNames* known = nullptr);

// path (UTF-8, "/" between components) with each component that is missing
// as written replaced by an existing entry whose name differs from it only
// in case (NameKey), as Windows finds names; the POSIX table opens every
// path so. Components below one that is missing stay as they are. Should
// several entries differ only in case (which Windows cannot hold), the
// bytewise first is taken, so the choice is stable.
void FindAsWindows(std::string& path, FolderNames* known = nullptr);
#endif

}  // namespace qpatch
