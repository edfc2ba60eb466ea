#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "authoring/system/temporary_paths.h"
#include "format/utf16.h"

namespace qpatch::authoring {
namespace {

std::atomic<bool>* gInterruptFlag = nullptr;
// Without a flag: the exit code and the line the handler ends with.
int gInterruptExitCode = 0;
std::string gInterruptMessage;

// A file still open elsewhere in the process is deleted when the process
// ends its handle, if that handle shares delete (PackOutput's does).
void RemoveNow(const wchar_t* name, TemporaryKind kind) {
  if (kind == TemporaryKind::kFile) {
    DeleteFileW(name);
  } else {
    RemoveDirectoryW(name);
  }
}

// Runs on a thread of its own that the console starts, so it may do what
// a POSIX signal handler may not; it keeps to the same steps all the same.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (gInterruptFlag != nullptr) {
    gInterruptFlag->store(true);
    return TRUE;
  }
  if (InterruptsAreHeld()) return TRUE;
  ForEachTemporary(RemoveNow);
  std::fputs(gInterruptMessage.c_str(), stderr);
  ExitProcess(static_cast<UINT>(gInterruptExitCode));
}

std::string Failure(const char* what) {
  return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

// Volume serial number and file index, as GetFileInformationByHandle tells them.
bool IdentityOfHandle(HANDLE file, FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  out = {info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  return true;
}

}  // namespace

const char16_t kPathSeparator = u'\\';

bool IdentityOfTarget(const std::u16string& path, FileIdentity& out) {
  // No access asked and every sharing allowed: a payload that is mapped
  // (or a file another program holds open) still answers.
  const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOfHandle(file, out);
  CloseHandle(file);
  return known;
}

PayloadFile::~PayloadFile() {
  if (data_ != nullptr) UnmapViewOfFile(data_);
}

std::string PayloadFile::Open(const std::string& path) {
  std::u16string wide;
  if (!AppendUtf16(path, wide)) return "the name is not valid UTF-8";
  const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure("cannot open");
  std::string error;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || !IdentityOfHandle(file, identity_)) {
    error = Failure("cannot read its size");
  } else if (static_cast<uint64_t>(size.QuadPart) > kMaxPayloadSize) {
    error = "larger than 4 GiB - 1 bytes, the most a payload can hold";
  } else if (size.QuadPart > 0) {
    // The view keeps the file mapped after both handles are closed.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (view == nullptr) {
      error = Failure("cannot map");
    } else {
      data_ = static_cast<const uint8_t*>(view);
      size_ = static_cast<uint32_t>(size.QuadPart);
    }
    if (mapping != nullptr) CloseHandle(mapping);
  }
  CloseHandle(file);
  return error;
}

SourceFile::~SourceFile() {
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

std::string SourceFile::Open(const std::filesystem::path& path) {
  path_ = PathToUtf8(path);
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path_ + ": " + Failure("cannot open");
  file_ = reinterpret_cast<intptr_t>(file);
  return {};
}

// An OVERLAPPED offset on a handle opened without FILE_FLAG_OVERLAPPED
// reads there and waits, as pread does; the system keeps one thread's read
// of the handle from another's.
std::string SourceFile::ReadAt(uint64_t offset, std::span<uint8_t> buffer) const {
  uint8_t* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(left, 1u << 24));
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(file_), p, piece, &read, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) return Failure(("cannot read " + path_).c_str());
      read = 0;
    }
    if (read == 0) return "cannot read " + path_ + ": it ended early (changed while being read?)";
    p += read;
    left -= read;
    offset += read;
  }
  return {};
}

PackOutput::~PackOutput() {
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
}

std::string PackOutput::Create(const std::filesystem::path& path) {
  path_ = PathToUtf8(path);
  // Sharing delete lets an interrupt delete the file while it is written.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure(("cannot create " + path_).c_str());
  file_ = reinterpret_cast<intptr_t>(file);
  return {};
}

std::string PackOutput::Write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 24));
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file_), p, piece, &written, nullptr) || written == 0) {
      return Failure(("cannot write " + path_).c_str());
    }
    p += written;
    size -= written;
  }
  return {};
}

std::string PackOutput::Skip(uint64_t size) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file_), distance, nullptr, FILE_CURRENT)) {
    return Failure(("cannot write " + path_).c_str());
  }
  return {};
}

// On a handle opened for synchronous writes, an OVERLAPPED's offset says
// where WriteFile writes (and the file pointer moves behind it).
std::string PackOutput::WriteAt(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 24));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(file_), p, piece, &written, &at) || written == 0) {
      return Failure(("cannot write " + path_).c_str());
    }
    p += written;
    size -= written;
    offset += written;
  }
  return {};
}

// Windows has no copy into the middle of an open file: the mapping it is.
std::string PackOutput::AppendFile(const SourceFile& source, uint64_t size) {
  return AppendRead(source, 0, size);
}

std::string PackOutput::Close() {
  const auto file = reinterpret_cast<HANDLE>(file_);
  file_ = -1;
  return CloseHandle(file) ? std::string() : Failure(("cannot write " + path_).c_str());
}

void CatchInterrupt(std::atomic<bool>* flag) {
  gInterruptFlag = flag;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void ExitOnInterrupt(int exitCode, std::string_view message) {
  gInterruptExitCode = exitCode;
  gInterruptMessage = message;
  gInterruptFlag = nullptr;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ExclusiveCreate CreateFileExclusively(const std::filesystem::path& path, std::string_view content,
                                      std::string& reason) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return ExclusiveCreate::kExists;
    reason = "Windows error " + std::to_string(error);
    return ExclusiveCreate::kFailed;
  }
  DWORD written = 0;
  bool whole = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
               written == content.size();
  if (!whole) reason = "Windows error " + std::to_string(GetLastError());
  if (!CloseHandle(file) && whole) {
    whole = false;
    reason = "Windows error " + std::to_string(GetLastError());
  }
  if (whole) return ExclusiveCreate::kCreated;
  DeleteFileW(path.c_str());
  return ExclusiveCreate::kFailed;
}

uint64_t CurrentProcessId() { return GetCurrentProcessId(); }

bool ProcessRuns(uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFF) return false;
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

std::string ErrnoText(int error) {
  char buffer[256] = "";
  if (strerror_s(buffer, sizeof buffer, error) != 0) return "Unknown error " + std::to_string(error);
  return buffer;
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::filesystem::path ProgramFolder() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return std::filesystem::path(path).parent_path();
}

Utf8Console::Utf8Console() : previous_(GetConsoleOutputCP()) {
  if (previous_ != 0) SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
  if (previous_ != 0) SetConsoleOutputCP(previous_);
}

}  // namespace qpatch::authoring
