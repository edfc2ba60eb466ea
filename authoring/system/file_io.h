// Files and folders for qpatch build and verify: UTF-8 names to native
// paths, whole-tree scans, reads at 64-bit offsets and buffered writes.
// std::filesystem with error codes only, stdio for the data; nothing here
// throws. An object belongs to one thread; the functions keep no state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/system/platform.h"
#include "authoring/system/problem.h"
#include "format/utf16.h"

namespace qpatch::authoring {

namespace fs = std::filesystem;

// A path from UTF-8 and back, without throwing (format/utf16.h).
using qpatch::GenericPathToUtf8;
using qpatch::PathFromUtf8;
using qpatch::PathToUtf8;

// The relative path root + windowsPath, its "\" separators made the native
// ones.
fs::path UnderRoot(const fs::path& root, std::string_view windowsPath);

// Whether anything exists at root + windowsPath as the installer's
// GetFileAttributesW test sees it (names in any case): a file, a folder, or
// a link (followed or not) all count.
bool ExistsAsInstallerSees(const fs::path& root, std::string_view windowsPath);

// path made absolute with its links resolved as far as it exists, for
// telling whether two paths name the same place ("a/../b" and a link to a
// tree count where they lead); lexically normal when it cannot be resolved.
[[nodiscard]] fs::path ResolvedPath(const fs::path& path);

// Whether path is folder itself or lies below it, both as ResolvedPath
// gives them.
[[nodiscard]] bool LiesInside(const fs::path& path, const fs::path& folder);

// path as Windows finds it, without regard to case: on POSIX each missing
// component is replaced by an existing entry that differs only in case
// (FindAsWindows); on Windows the path as it is.
fs::path FoundAsWindows(const fs::path& path);

// Size and modification time, to tell that a file changed while it was read.
struct FileStamp {
  uint64_t size = 0;
  int64_t time = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file; false when it cannot be read.
[[nodiscard]] bool StampOf(const fs::path& path, FileStamp& out);

// The identity of the file at path when it has more than one name (hard
// links), so that its names can be told; false for a file of one name, or
// one that cannot be read.
[[nodiscard]] bool IdentityOfLinkedFile(const fs::path& path, FileIdentity& out);

struct TreeFile {
  std::string name;  // relative to the tree's root, UTF-8, "/" between components
  FileStamp stamp;
};

struct TreeScan {
  std::vector<TreeFile> files;       // sorted by name (bytewise)
  std::vector<std::string> folders;  // every folder below the root, same form, sorted
  std::vector<bool> ignoreMatched;   // per ignore pattern: whether it left anything out
};

// Patterns that leave files out of a scan: "*" and "?" within a component,
// "**" across components; a pattern without "/" is matched against the last
// component alone, one with "/" against the whole relative name. A folder
// that matches is left out with everything below it.
[[nodiscard]] bool MatchesGlob(std::string_view pattern, std::string_view name);

// Every file and folder below root, except those matching ignore. root
// itself may be a link to a folder; below it a link is refused. No problem
// on success; otherwise one naming the entry (its side left to the caller):
// root missing
// or not a folder, a symbolic link, anything but a regular file or folder,
// the folder that cannot be listed, a name that is not UTF-8, two names
// that differ only in case (NameKey), which Windows cannot hold side by
// side.
[[nodiscard]] Problem ScanTree(const fs::path& root, const std::vector<std::string>& ignore, TreeScan& out);

// A file opened for reading; closed when the object goes.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  [[nodiscard]] bool Open(const fs::path& path);
  // Up to buffer.size() bytes from offset; the count read, short only at
  // the end of the file or on an error.
  [[nodiscard]] size_t ReadAt(uint64_t offset, std::span<uint8_t> buffer);
  // Up to buffer.size() bytes from the current position.
  [[nodiscard]] size_t Read(std::span<uint8_t> buffer);
  // Whether a read stopped on an error rather than at the end of the file.
  [[nodiscard]] bool Failed() const;

 private:
  std::FILE* file_ = nullptr;
};

// A file created (or truncated) for writing; Close reports whether every
// byte reached it.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  [[nodiscard]] bool Create(const fs::path& path);
  [[nodiscard]] bool Write(std::span<const uint8_t> data);
  // Overwrites bytes already written at offset, then goes on at the end
  // (for a header whose fields are known only after what follows it).
  [[nodiscard]] bool WriteAt(uint64_t offset, std::span<const uint8_t> data);
  // Hands the buffered bytes to the file, so that a reader sees them.
  [[nodiscard]] bool Flush();
  [[nodiscard]] bool Close();
  // Why the last Create, Write or Close failed, for a message.
  std::string ErrorText() const;

 private:
  std::FILE* file_ = nullptr;
  int error_ = 0;
};

// The whole file; false when it cannot be read.
[[nodiscard]] bool ReadWholeFile(const fs::path& path, std::string& out);
[[nodiscard]] bool WriteWholeFile(const fs::path& path, std::string_view data);


// Two files compared: the first offset at which they differ, -1 when they
// are equal; or which of them cannot be opened or read, with the system's
// reason taken at the failure.
struct FileComparison {
  int64_t firstDifference = -1;
  int unreadable = 0;  // 0: both read; 1: a; 2: b
  bool opened = true;  // false: the unreadable one cannot be opened
  std::string reason;
};
[[nodiscard]] FileComparison CompareFiles(const fs::path& a, const fs::path& b);

}  // namespace qpatch::authoring
