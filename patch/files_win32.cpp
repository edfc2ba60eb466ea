// The file seam on Windows: exactly the kernel calls the installer has
// always made, with their arguments, and nothing around them per write.
#include <windows.h>

#include "patch/target_files.h"

namespace qpatch {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(FileHandle) == sizeof(HANDLE));

const wchar_t* Wide(const char16_t* path) { return reinterpret_cast<const wchar_t*>(path); }
HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

FileHandle Win32CreateAlways(const char16_t* path, void* context);
FileHandle Win32OpenExisting(const char16_t* path, void* context);
bool Win32MakeDirectory(const char16_t* path, void* context);
bool Win32SeekTo(FileHandle file, uint64_t offset, void* context);
bool Win32Write(FileHandle file, const void* buffer, uint32_t count, uint32_t* written,
                void* context);
void Win32Close(FileHandle file, void* context);

FileHandle OpenPath(const char16_t* path, DWORD disposition) {
  const HANDLE h = CreateFileW(Wide(path), GENERIC_WRITE, 0, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<FileHandle>(h);  // INVALID_HANDLE_VALUE is kInvalidFile
}

FileHandle Win32CreateAlways(const char16_t* path, void*) { return OpenPath(path, CREATE_ALWAYS); }

FileHandle Win32OpenExisting(const char16_t* path, void*) { return OpenPath(path, OPEN_EXISTING); }

bool Win32MakeDirectory(const char16_t* path, void*) {
  return CreateDirectoryW(Wide(path), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
}

// A new position whose low part is all ones reads as INVALID_SET_FILE_POINTER;
// only the last error tells it from a failure.
bool Win32SeekTo(FileHandle file, uint64_t offset, void*) {
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = SetFilePointer(AsHandle(file), static_cast<LONG>(offset & 0xFFFFFFFF), &high,
                                   FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
  const uint64_t position = uint64_t{static_cast<DWORD>(high)} << 32 | low;
  return position == offset;
}

bool Win32Write(FileHandle file, const void* buffer, uint32_t count, uint32_t* written, void*) {
  DWORD done = 0;
  const BOOL ok = WriteFile(AsHandle(file), buffer, count, &done, nullptr);
  *written = done;
  return ok != 0;
}

void Win32Close(FileHandle file, void*) { CloseHandle(AsHandle(file)); }

}  // namespace

constinit const FileOps kNativeFileOps = {
    .CreateAlways = Win32CreateAlways,
    .OpenExisting = Win32OpenExisting,
    .MakeDirectory = Win32MakeDirectory,
    .SeekTo = Win32SeekTo,
    .Write = Win32Write,
    .Close = Win32Close,
};

}  // namespace qpatch
