// The file seam on POSIX systems, for the command line and the native tests.
// It behaves as the Windows one does: "\" and "/" both separate components
// (a "\" is passed to the system as "/"), names are found without regard to
// case, CreateAlways truncates, writes are complete or fail, and offsets are
// 64-bit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "format/name_case.h"
#include "patch/target_files.h"
#include "format/utf16.h"

namespace qpatch {
namespace {

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

FileHandle PosixCreateAlways(const char16_t* path, void* context);
FileHandle PosixOpenExisting(const char16_t* path, void* context);
bool PosixMakeDirectory(const char16_t* path, void* context);
bool PosixSeekTo(FileHandle file, uint64_t offset, void* context);
bool PosixWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written,
                void* context);
void PosixClose(FileHandle file, void* context);

// Keeps the bytewise first of names that differ only in case.
void Remember(FolderNames::Entries& entries, std::string_view name) {
  const auto [at, added] = entries.try_emplace(NameKey(name), name);
  if (!added && name < at->second) at->second = name;
}

FolderNames::Entries ReadFolder(const std::string& folder) {
  FolderNames::Entries entries;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* entry = readdir(dir)) Remember(entries, entry->d_name);
  closedir(dir);
  return entries;
}

// The entry of folder whose name is name as Windows compares names; empty
// when there is none.
std::string EntryAsWindowsSees(const std::string& folder, const std::string& name, FolderNames* known) {
  FolderNames::Entries once;
  FolderNames::Entries* entries = &once;
  if (known == nullptr) {
    once = ReadFolder(folder);
  } else {
    const auto [at, added] = known->folders.try_emplace(folder);
    if (added) at->second = ReadFolder(folder);
    entries = &at->second;
  }
  const auto found = entries->find(NameKey(name));
  return found == entries->end() ? std::string() : found->second;
}

// After native was made (a file or a folder), its folder's entries hold it.
void Made(const std::string& native, void* context) {
  if (context == nullptr) return;
  auto& folders = static_cast<FolderNames*>(context)->folders;
  const size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
  const auto at = folders.find(folder);
  if (at != folders.end()) Remember(at->second, std::string_view(native).substr(folder.size()));
}

FileHandle OpenPath(const char16_t* path, int flags, void* context) {
  std::string native;
  if (!NativeTargetPath(path, native, static_cast<FolderNames*>(context))) return kInvalidFile;
  int fd;
  do {
    fd = open(native.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kInvalidFile;
  if ((flags & O_CREAT) != 0) Made(native, context);
  return fd;
}

FileHandle PosixCreateAlways(const char16_t* path, void* context) {
  return OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC, context);
}

FileHandle PosixOpenExisting(const char16_t* path, void* context) {
  return OpenPath(path, O_WRONLY, context);
}

bool PosixMakeDirectory(const char16_t* path, void* context) {
  std::string native;
  if (!NativeTargetPath(path, native, static_cast<FolderNames*>(context))) return false;
  if (mkdir(native.c_str(), 0777) != 0 && errno != EEXIST) return false;
  Made(native, context);
  return true;
}

bool PosixSeekTo(FileHandle file, uint64_t offset, void*) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  const auto target = static_cast<off_t>(offset);
  return lseek(static_cast<int>(file), target, SEEK_SET) == target;
}

// WriteFile on a disk file writes everything or fails; write(2) may stop
// early (a signal, a pipe), so it is repeated until done or refused.
bool PosixWrite(FileHandle file, const void* buffer, uint32_t count, uint32_t* written, void*) {
  const auto* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = write(static_cast<int>(file), bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *written = done;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  *written = done;
  return true;
}

void PosixClose(FileHandle file, void*) { close(static_cast<int>(file)); }

}  // namespace

// A path that exists as written costs one lstat; with known, a missing
// component costs a lookup once its folder has been read.
void FindAsWindows(std::string& path, FolderNames* known) {
  struct stat info;
  if (lstat(path.c_str(), &info) == 0 || errno != ENOENT) return;
  std::string out;
  bool missing = false;  // a component was not found: nothing below it exists
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    std::string component = path.substr(at, end - at);
    if (!missing && !component.empty() && component != "." && component != "..") {
      const std::string& folder = out;
      if (lstat((out + component).c_str(), &info) != 0) {
        std::string entry = EntryAsWindowsSees(folder, component, known);
        if (entry.empty()) {
          missing = true;
        } else {
          component = std::move(entry);
        }
      }
    }
    out += component;
    if (end < path.size()) out += '/';
    at = end + 1;
  }
  path = std::move(out);
}

// A name that cannot be written in UTF-8 (an unpaired surrogate) cannot
// name a file here; the caller sees the open fail.
bool NativeTargetPath(const char16_t* path, std::string& out, FolderNames* known) {
  if (!AppendUtf8(std::u16string_view(path), out)) return false;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  FindAsWindows(out, known);
  return true;
}

constinit const FileOps kNativeFileOps = {
    .CreateAlways = PosixCreateAlways,
    .OpenExisting = PosixOpenExisting,
    .MakeDirectory = PosixMakeDirectory,
    .SeekTo = PosixSeekTo,
    .Write = PosixWrite,
    .Close = PosixClose,
};

}  // namespace qpatch
