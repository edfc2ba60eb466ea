/*
 * Runs a child through CreateProcessW, with its output in an anonymous pipe and its process tree
 * in a job object. Start stores the process, pipe and job handles as integers, -1 standing for
 * none; Wait alternates Drain with a zero-length wait on the process until it has ended. Wait
 * leaves the process and job handles open, and End, which the destructor also calls, closes them.
 */
#include <windows.h>

#include <chrono>
#include <thread>

#include "authoring/system/child_process.h"
#include "authoring/system/file_io.h"

namespace qpatch::authoring {
namespace {

std::wstring Wide(const std::string& utf8) { return PathFromUtf8(utf8).wstring(); }

// One argument as CommandLineToArgvW reads it back.
std::wstring Quoted(const std::wstring& arg) {
  // An argument without blanks or quotes passes as it is; an empty one needs the quotes, or it
  // would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: there n of them become 2n + 1, the last
    // escaping the quote, and elsewhere they stay n. So a\"b becomes "a\\\"b", one backslash
    // growing to three.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

bool ProgramExists(const std::string& name) {
  wchar_t found[MAX_PATH];
  // The .exe is added only to a name that has no extension.
  return SearchPathW(nullptr, Wide(name).c_str(), L".exe", MAX_PATH, found, nullptr) != 0;
}

ChildProcess::~ChildProcess() { End(); }

std::string ChildProcess::Start(const ChildRequest& request) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return request.argv.at(0) + ": cannot make a pipe";
  // Both ends were created inheritable; the child should get only the writing one.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr);
  std::wstring commandLine;
  for (const std::string& a : request.argv)
    commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(Wide(a));
  std::wstring environment;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e != 0; e += wcslen(e) + 1) {
    const std::wstring entry = e;
    bool replaced = false;
    for (const auto& [name, value] : request.env) replaced = replaced || entry.starts_with(Wide(name) + L"=");
    if (!replaced) environment += entry + L'\0';
  }
  for (const auto& [name, value] : request.env) environment += Wide(name) + L"=" + Wide(value) + L'\0';
  // The block is a run of null-terminated strings, and this extra null ends it.
  environment += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null;
  si.hStdOutput = writeEnd;
  si.hStdError = request.captureStderr ? writeEnd : null;
  PROCESS_INFORMATION pi{};
  // A job holds the child and whatever it starts, so End reaches them all.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  // Started suspended, so that the child cannot start a process of its own before it is in the
  // job. The command line is passed as a writable buffer because CreateProcessW may change it.
  const BOOL started =
      CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment.data(), nullptr, &si, &pi);
  // Once the child's side has closed too, no writer is left and PeekNamedPipe fails, which Drain
  // takes as the end of the output.
  CloseHandle(writeEnd);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(readEnd);
    if (job != nullptr) CloseHandle(job);
    return request.argv[0] + ": cannot be started (error " + std::to_string(GetLastError()) + ")";
  }
  // Without a job End can still terminate the child itself, but not what it started.
  if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  process_ = reinterpret_cast<intptr_t>(pi.hProcess);
  out_ = reinterpret_cast<intptr_t>(readEnd);
  job_ = reinterpret_cast<intptr_t>(job);
  running_ = true;
  output_.clear();
  return {};
}

// Peeks before reading, because ReadFile on an empty pipe would block and keep Wait from seeing
// the stop flag. With nothing there it sleeps the whole timeout, even if output arrives meanwhile.
bool ChildProcess::Drain(int timeoutMs) {
  if (out_ < 0) return false;
  HANDLE pipe = reinterpret_cast<HANDLE>(out_);
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    CloseHandle(pipe);
    out_ = -1;
    return false;
  }
  if (available == 0) {
    Sleep(static_cast<DWORD>(timeoutMs));
    return false;
  }
  char buffer[65536];
  DWORD got = 0;
  if (ReadFile(pipe, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr) &&
      got > 0) {
    output_.append(buffer, got);
    return true;
  }
  return false;
}

void ChildProcess::DrainRest() {
  // Five empty turns of 100 ms in a row, about half a second of silence, end the wait; output sets
  // the count back to 0.
  for (int idle = 0; out_ >= 0 && idle < 5;) idle = Drain(100) ? 0 : idle + 1;
  if (out_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(out_));
  out_ = -1;
}

bool ChildProcess::Wait(const std::atomic<bool>* stop, int& exitCode) {
  while (running_) {
    if (stop != nullptr && stop->load()) {
      End();
      return false;
    }
    Drain(50);
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) {
      running_ = false;
      DrainRest();
      DWORD code = 0;
      GetExitCodeProcess(reinterpret_cast<HANDLE>(process_), &code);
      // However the process ended, Windows reports a code, so each ending seen here returns true.
      exitCode = static_cast<int>(code);
      return true;
    }
  }
  return false;
}

// Start makes no ready pipe here, so the answer is empty at once, without waiting.
std::string ChildProcess::ReadyLine(const std::atomic<bool>*, int) { return {}; }

// Ends a running child at once with exit code 1, then waits up to 5 s for it to be gone. After a
// finished Wait nothing is terminated and only handles are closed; resetting them to -1 makes a
// second call do nothing.
void ChildProcess::End() {
  if (running_ && job_ != -1 && job_ != 0) TerminateJobObject(reinterpret_cast<HANDLE>(job_), 1);
  if (running_) TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
  if (process_ != -1) {
    WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 5000);
    CloseHandle(reinterpret_cast<HANDLE>(process_));
  }
  if (out_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(out_));
  if (job_ != -1 && job_ != 0) CloseHandle(reinterpret_cast<HANDLE>(job_));
  process_ = out_ = job_ = -1;
  running_ = false;
}

}  // namespace qpatch::authoring
