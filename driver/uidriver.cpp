// uidriver: drives the real installer under Wine as a person would, through
// window messages only, and reports what it sees as JSON lines on stdout.
//
//   uidriver [--timeout SECONDS] INSTALLER.exe STEP...
//
// Steps, performed in order:
//   wait-dialog      wait for the dialog
//   install          wait for the dialog, press Install
//   close            wait for the dialog, press Close
//   wait-progress:N  wait until the progress bar stands at N or more
//   box:ok|cancel|yes|no   wait for the next message box, press that button
//   wait-box         wait for the next message box, leave it open
//   wait-info-change wait until IDC_INFO shows something other than at first
//   report           print the dialog's state: text and which buttons are enabled
//   pause-worker     suspend every thread of the installer but the dialog's
//   resume-worker    resume them
//   wait-worker-end  wait until every thread the installer started after
//                    Install was pressed has ended
//   shot:FILE.bmp    save the screen (the virtual desktop) as a bitmap
//   sleep:MS         wait MS milliseconds
//   hold:NAME        open NAME under the game root (the installer's folder,
//                    then ..\) for reading without sharing, as a running
//                    game holds its archives, until the driver ends
//   second-copy      wait for the dialog, put a window of the driver's own in
//                    front of it, start the same installer once more, wait
//                    for that copy to exit, and report its exit code, the
//                    windows it showed and which window is in front after
//   second-copy:PATH the same, the second copy started as PATH (the same
//                    installer through another path, as another drive letter)
//   wait             wait for the installer to exit
// Events: dialog (when it appears and whenever IDC_INFO changes), press
// (Install or Close posted), box, progress, second-copy, retry (Wine failed to start the installer and it
// was started again), exit, and error (a step timed out; the exit code is
// then 1). Each event carries "t", the driver's time in milliseconds when it
// saw it; a window is seen at most kPollMs after it changed.
//
// Buttons are pressed by posting WM_COMMAND to their window, which is what a
// click produces; posting keeps the driver free when a handler opens a modal
// box. Message box texts are read from their static children, because the
// control ids of those differ between Windows and Wine. Pausing the worker
// makes a passing state observable: a confirmed cancel ends the install, and
// with it the dialog, within a millisecond.
// windows.h first: the others build on its types.
#include <windows.h>

#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "res/resource.h"

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Json(const std::wstring& w) {
  std::string out = "\"";
  for (unsigned char c : Utf8(w)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Milliseconds on the performance counter, which under Wine is the host's
// monotonic clock, the same in every process: events carry it as "t".
double NowMs() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Every event is an object; its time goes first, taken before the line is
// written, so a slow reader of stdout does not move it.
void Emit(const std::string& line) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "{\"t\":%.3f,", NowMs());
  std::fputs(stamp, stdout);
  std::fputs(line.c_str() + 1, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::wstring WindowText(HWND hwnd) {
  // WM_GETTEXT works across processes; the system marshals the buffer.
  const auto length = SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const auto got = SendMessageW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got));
  return text;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// Top-level windows of process pid that are visible.
std::vector<HWND> VisibleWindowsOf(DWORD pid) {
  struct Ctx {
    DWORD pid;
    std::vector<HWND> out;
  } ctx{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == c->pid && IsWindowVisible(hwnd)) c->out.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.out;
}

void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Under a busy machine Wine now and then fails to start a process: the new
// process ends during Wine's own start-up, before the program's first
// instruction, and CreateProcessW fails with ERROR_INTERNAL_ERROR. Nothing
// of the installer has run then, so the start is made again, a few times.
constexpr int kStartAttempts = 4;

// Starts exe (in folder) as the installer is started: no arguments.
bool StartInstaller(const std::wstring& exe, const std::wstring& folder, PROCESS_INFORMATION* pi) {
  for (int attempt = 1;; ++attempt) {
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    *pi = {};
    if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                       &si, pi)) {
      CloseHandle(pi->hThread);
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts) {
      SetLastError(error);
      return false;
    }
    Emit("{\"event\":\"retry\",\"step\":\"start\",\"code\":" + std::to_string(error) +
         ",\"attempt\":" + std::to_string(attempt) + "}");
    Sleep(500 * attempt);
  }
}

// The wait between two looks at the installer's windows, and so the most a
// box or a state is seen late. Wine 8 reports no window being shown
// (EVENT_OBJECT_SHOW) to a hook, so there is nothing to wait on instead.
constexpr DWORD kPollMs = 5;

struct Driver {
  std::wstring exe;     // the installer, in full
  std::wstring folder;  // its folder, the working folder it starts in
  DWORD pid = 0;
  HANDLE process = nullptr;
  double timeoutSeconds = 60;
  HWND dialog = nullptr;
  std::wstring firstInfo;  // IDC_INFO when the dialog was first seen
  std::wstring lastInfo;
  bool infoSeen = false;
  int lastPos = -1;
  std::set<HWND> boxesSeen;
  std::vector<HWND> pendingBoxes;  // seen, reported, not yet answered
  std::vector<HANDLE> paused;      // threads suspended by pause-worker
  std::set<DWORD> threadsBeforeInstall;
  std::vector<HANDLE> held;  // files held open by hold:

  std::vector<HWND> TopLevelWindows() { return VisibleWindowsOf(pid); }

  static bool IsInstallerDialog(HWND hwnd) {
    return ClassOf(hwnd) == L"#32770" && GetDlgItem(hwnd, IDC_PROGRESS) != nullptr;
  }

  static bool HasButton(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      if (_wcsicmp(ClassOf(child).c_str(), L"Button") == 0) return true;
    }
    return false;
  }

  void ReportBox(HWND box) {
    std::wstring text;
    std::vector<std::string> buttons;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
      const std::wstring cls = ClassOf(child);
      const LONG style = GetWindowLongW(child, GWL_STYLE);
      if (_wcsicmp(cls.c_str(), L"Static") == 0 && (style & SS_TYPEMASK) != SS_ICON) {
        const std::wstring t = WindowText(child);
        if (!t.empty()) text += t;
      } else if (_wcsicmp(cls.c_str(), L"Button") == 0 && IsWindowVisible(child)) {
        switch (GetDlgCtrlID(child)) {
          case IDOK:
            buttons.push_back("\"ok\"");
            break;
          case IDCANCEL:
            buttons.push_back("\"cancel\"");
            break;
          case IDYES:
            buttons.push_back("\"yes\"");
            break;
          case IDNO:
            buttons.push_back("\"no\"");
            break;
          default:
            break;
        }
      }
    }
    std::string list;
    for (const std::string& b : buttons) list += (list.empty() ? "" : ",") + b;
    const HWND owner = GetWindow(box, GW_OWNER);
    const char* ownerName = owner == nullptr ? "none" : owner == dialog ? "dialog" : "other";
    Emit("{\"event\":\"box\",\"caption\":" + Json(WindowText(box)) + ",\"text\":" + Json(text) +
         ",\"buttons\":[" + list + "],\"owner\":\"" + ownerName + "\"}");
  }

  // One look at the installer's windows: reports what changed.
  void Poll() {
    for (HWND hwnd : TopLevelWindows()) {
      // While the dialog is destroyed its children go first: without its
      // progress bar it would pass for a box.
      if (hwnd == dialog) continue;
      if (IsInstallerDialog(hwnd)) {
        if (hwnd != dialog) {
          dialog = hwnd;
          infoSeen = false;
          lastPos = -1;
        }
        continue;
      }
      // A box is reported once its buttons exist: a window of that class
      // on its way in or out has none.
      if (ClassOf(hwnd) == L"#32770" && HasButton(hwnd) && boxesSeen.insert(hwnd).second) {
        ReportBox(hwnd);
        pendingBoxes.push_back(hwnd);
      }
    }
    // While the dialog is being destroyed its children go first: read it
    // only while its controls exist.
    HWND infoControl = dialog != nullptr ? GetDlgItem(dialog, IDC_INFO) : nullptr;
    HWND progressControl = dialog != nullptr ? GetDlgItem(dialog, IDC_PROGRESS) : nullptr;
    if (infoControl != nullptr && progressControl != nullptr && IsWindowVisible(dialog)) {
      const std::wstring caption = WindowText(dialog);
      const std::wstring info = WindowText(infoControl);
      const int pos = static_cast<int>(SendMessageW(progressControl, PBM_GETPOS, 0, 0));
      // A window destroyed before it could answer yields empty replies.
      const bool answered = IsWindow(infoControl) && IsWindow(progressControl);
      if (answered && (!infoSeen || info != lastInfo)) {
        if (!infoSeen) firstInfo = info;
        infoSeen = true;
        lastInfo = info;
        Emit("{\"event\":\"dialog\",\"caption\":" + Json(caption) + ",\"info\":" + Json(info) + "}");
      }
      if (answered && pos != lastPos) {
        lastPos = pos;
        Emit("{\"event\":\"progress\",\"pos\":" + std::to_string(pos) + "}");
      }
    }
    std::erase_if(pendingBoxes, [](HWND b) { return !IsWindow(b); });
  }

  std::set<DWORD> Threads() {
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == pid) ids.insert(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
  }

  // True once no thread that was not there before Install remains: the
  // worker has returned, and with it its last message to the dialog.
  bool WorkerEnded() {
    for (DWORD id : Threads()) {
      if (!threadsBeforeInstall.contains(id)) return false;
    }
    return true;
  }

  // Suspends the installer's threads other than the dialog's own.
  bool PauseWorker() {
    if (dialog == nullptr) return false;
    const DWORD dialogThread = GetWindowThreadProcessId(dialog, nullptr);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != pid || entry.th32ThreadID == dialogThread) continue;
      HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
      if (thread != nullptr && SuspendThread(thread) != static_cast<DWORD>(-1)) {
        paused.push_back(thread);
      } else if (thread != nullptr) {
        CloseHandle(thread);
      }
    }
    CloseHandle(snapshot);
    return !paused.empty();
  }

  void ResumeWorker() {
    for (HANDLE thread : paused) {
      ResumeThread(thread);
      CloseHandle(thread);
    }
    paused.clear();
  }

  void ReportState() {
    Emit("{\"event\":\"state\",\"info\":" + Json(WindowText(GetDlgItem(dialog, IDC_INFO))) +
         ",\"install\":" + (IsWindowEnabled(GetDlgItem(dialog, IDC_INSTALL)) ? "true" : "false") +
         ",\"close\":" + (IsWindowEnabled(GetDlgItem(dialog, IDCANCEL)) ? "true" : "false") + "}");
  }

  bool Exited() { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

  // Polls until ready() holds; false after the timeout or when the installer
  // has exited without it holding.
  template <typename Ready>
  bool WaitFor(Ready ready) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutSeconds * 1000);
    while (GetTickCount64() < deadline) {
      Poll();
      if (ready()) return true;
      if (Exited()) {
        Poll();
        return ready();
      }
      Sleep(kPollMs);
    }
    return false;
  }

  bool DialogUp() { return dialog != nullptr && IsWindow(dialog) && IsWindowVisible(dialog); }

  bool Press(HWND window, int id) {
    HWND button = GetDlgItem(window, id);
    return PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button)) !=
           FALSE;
  }

  bool SaveScreen(const std::wstring& path) {
    HDC screen = GetDC(nullptr);
    const int w = GetDeviceCaps(screen, HORZRES), h = GetDeviceCaps(screen, VERTRES);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
    const DWORD imageSize = stride * static_cast<DWORD>(h);
    BITMAPFILEHEADER fh = {0x4D42, static_cast<DWORD>(sizeof(fh) + sizeof(BITMAPINFOHEADER) + imageSize), 0,
                           0, static_cast<DWORD>(sizeof(fh) + sizeof(BITMAPINFOHEADER))};
    bool ok = false;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written;
      ok = WriteFile(file, &fh, sizeof fh, &written, nullptr) &&
           WriteFile(file, &bi.bmiHeader, sizeof(BITMAPINFOHEADER), &written, nullptr) &&
           WriteFile(file, bits, imageSize, &written, nullptr);
      CloseHandle(file);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
  }

  // The driver's own window goes in front of the dialog, so that a copy
  // that brings the dialog forward can be told from one that does not.
  bool SecondCopy(const std::wstring& path) {
    if (!WaitFor([&] { return DialogUp(); })) return false;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"uidriver-front";
    RegisterClassW(&wc);
    HWND front = CreateWindowExW(0, wc.lpszClassName, L"uidriver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 300, 200, nullptr, nullptr, wc.hInstance, nullptr);
    if (front == nullptr) return false;
    SetForegroundWindow(front);
    PumpMessages();
    Sleep(200);
    PumpMessages();
    const bool dialogWasBehind = GetForegroundWindow() != dialog;

    PROCESS_INFORMATION second;
    if (!StartInstaller(path, path.substr(0, path.find_last_of(L"\\/") + 1), &second)) {
      DestroyWindow(front);
      return false;
    }
    std::set<HWND> shown;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutSeconds * 1000);
    bool exited = false;
    while (!exited && GetTickCount64() < deadline) {
      for (HWND w : VisibleWindowsOf(second.dwProcessId)) shown.insert(w);
      MsgWaitForMultipleObjects(1, &second.hProcess, FALSE, 15, QS_ALLINPUT);
      PumpMessages();
      Poll();
      exited = WaitForSingleObject(second.hProcess, 0) == WAIT_OBJECT_0;
    }
    if (!exited) TerminateProcess(second.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(second.hProcess, &code);
    CloseHandle(second.hProcess);
    Sleep(200);  // let the activation settle
    PumpMessages();
    Poll();
    const HWND now = GetForegroundWindow();
    const char* inFront = now == dialog ? "dialog" : now == front ? "driver" : "other";
    for (HWND box : boxesSeen) {
      if (now == box) inFront = "box";
    }
    DestroyWindow(front);
    PumpMessages();
    Emit("{\"event\":\"second-copy\",\"code\":" + std::to_string(code) + ",\"windows\":" +
         std::to_string(shown.size()) + ",\"dialog_was_behind\":" + (dialogWasBehind ? "true" : "false") +
         ",\"front\":\"" + inFront + "\"}");
    return exited;
  }

  bool Step(const std::wstring& step) {
    if (step == L"install" || step == L"close") {
      if (!WaitFor([&] { return DialogUp(); })) return false;
      if (step == L"install") threadsBeforeInstall = Threads();
      if (!Press(dialog, step == L"install" ? IDC_INSTALL : IDCANCEL)) return false;
      Emit("{\"event\":\"press\",\"button\":\"" + Utf8(step) + "\"}");
      return true;
    }
    if (step == L"wait-dialog") return WaitFor([&] { return DialogUp(); });
    if (step.rfind(L"wait-progress:", 0) == 0) {
      const int want = _wtoi(step.c_str() + 14);
      return WaitFor([&] { return lastPos >= want; });
    }
    if (step.rfind(L"box:", 0) == 0) {
      const std::wstring answer = step.substr(4);
      const int id = answer == L"ok"       ? IDOK
                     : answer == L"cancel" ? IDCANCEL
                     : answer == L"yes"    ? IDYES
                     : answer == L"no"     ? IDNO
                                           : 0;
      if (id == 0) return false;
      if (!WaitFor([&] { return !pendingBoxes.empty(); })) return false;
      HWND box = pendingBoxes.front();
      pendingBoxes.erase(pendingBoxes.begin());
      // Let the box finish creating itself before it is answered.
      Sleep(50);
      return Press(box, id);
    }
    if (step == L"wait-box") return WaitFor([&] { return !pendingBoxes.empty(); });
    if (step == L"wait-info-change") return WaitFor([&] { return infoSeen && lastInfo != firstInfo; });
    if (step == L"pause-worker") return PauseWorker();
    if (step == L"resume-worker") {
      ResumeWorker();
      return true;
    }
    if (step == L"wait-worker-end") return WaitFor([&] { return WorkerEnded(); });
    if (step == L"report") {
      if (!DialogUp()) return false;
      ReportState();
      return true;
    }
    if (step.rfind(L"shot:", 0) == 0) {
      Sleep(300);  // let the windows paint
      Poll();
      return SaveScreen(step.substr(5));
    }
    if (step.rfind(L"sleep:", 0) == 0) {
      Sleep(static_cast<DWORD>(_wtoi(step.c_str() + 6)));
      return true;
    }
    if (step.rfind(L"hold:", 0) == 0) {
      const std::wstring path = folder + L"..\\" + step.substr(5);
      const HANDLE file =
          CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) return false;
      held.push_back(file);  // closed by the system when the driver ends
      return true;
    }
    if (step == L"second-copy") return SecondCopy(exe);
    if (step.rfind(L"second-copy:", 0) == 0) return SecondCopy(step.substr(12));
    if (step == L"wait") return WaitFor([&] { return Exited(); });
    return false;
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Driver driver;
  int i = 1;
  if (i + 1 < argc && std::wstring(argv[i]) == L"--timeout") {
    driver.timeoutSeconds = _wtof(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) {
    std::fputs("usage: uidriver [--timeout SECONDS] INSTALLER.exe STEP...\n", stderr);
    return 64;
  }
  std::wstring exe = argv[i++];
  wchar_t full[MAX_PATH * 4];
  GetFullPathNameW(exe.c_str(), MAX_PATH * 4, full, nullptr);
  driver.exe = full;
  driver.folder = driver.exe.substr(0, driver.exe.find_last_of(L"\\/") + 1);

  PROCESS_INFORMATION pi;
  if (!StartInstaller(driver.exe, driver.folder, &pi)) {
    Emit("{\"event\":\"error\",\"step\":\"start\",\"code\":" + std::to_string(GetLastError()) + "}");
    return 1;
  }
  driver.pid = pi.dwProcessId;
  driver.process = pi.hProcess;

  for (; i < argc; ++i) {
    const std::wstring step = argv[i];
    if (!driver.Step(step)) {
      driver.ResumeWorker();
      Emit("{\"event\":\"error\",\"step\":" + Json(step) + "}");
      TerminateProcess(pi.hProcess, 99);
      return 1;
    }
  }
  if (!driver.WaitFor([&] { return driver.Exited(); })) {
    Emit("{\"event\":\"error\",\"step\":\"exit\"}");
    TerminateProcess(pi.hProcess, 99);
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  Emit("{\"event\":\"exit\",\"code\":" + std::to_string(code) + "}");
  CloseHandle(pi.hProcess);
  return 0;
}
