// Test helpers for the version gate: a recorder that stands in for
// MessageBoxW (so no test waits for a click), a check of the box it saw, and a
// game root on disk with an optional Bin\game.ini. One thread at a time.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "installer/ui_text.h"

namespace qpatch::testing {

struct ShownBox {
  HWND owner;
  std::wstring text;
  std::wstring caption;
  UINT style;
};

// Installs itself as the message box for its lifetime; every box is recorded
// and answered with answer().
class MessageBoxRecorder {
 public:
  explicit MessageBoxRecorder(int answer = IDOK) {
    boxes().clear();
    this->answer() = answer;
    previous_ = SetMessageBoxFunction(&Record);
  }
  ~MessageBoxRecorder() { SetMessageBoxFunction(previous_); }
  MessageBoxRecorder(const MessageBoxRecorder&) = delete;
  MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

  static std::vector<ShownBox>& boxes() {
    static std::vector<ShownBox> shown;
    return shown;
  }
  static int& answer() {
    static int value = IDOK;
    return value;
  }

 private:
  static int WINAPI Record(HWND owner, LPCWSTR text, LPCWSTR caption, UINT style) {
    boxes().push_back({owner, text, caption, style});
    return answer();
  }
  MessageBoxFunction previous_;
};

// A fresh folder standing for the game root, ending in a backslash as the
// installer's own root does. Removed with everything in it. Each row of a
// table gets a folder of its own: the INI reader may cache a file it has read.
class TempGameRoot {
 public:
  explicit TempGameRoot(int row = 0) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("qpatch-") + info->test_suite_name() + "-" + info->name() + "-" +
            std::to_string(row) + "-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "Bin");
  }
  ~TempGameRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempGameRoot(const TempGameRoot&) = delete;
  TempGameRoot& operator=(const TempGameRoot&) = delete;

  std::wstring root() const { return dir_.wstring() + L"\\"; }

  // Writes Bin\game.ini with exactly these bytes; null removes it.
  void SetIni(const char* contents) const {
    const auto path = dir_ / "Bin" / "game.ini";
    std::filesystem::remove(path);
    if (contents == nullptr) return;
    std::ofstream(path, std::ios::binary) << contents;
  }
  // The file's bytes as they are, NULs of UTF-16 included.
  void SetIni(const std::string& bytes) const {
    const auto path = dir_ / "Bin" / "game.ini";
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Bin\Tolmir2.exe as a file, as a folder, or not there.
  void SetGameExe(bool exists, bool asFolder = false) const {
    const auto path = dir_ / "Bin" / "Tolmir2.exe";
    std::filesystem::remove_all(path);
    if (!exists) return;
    if (asFolder) {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path, std::ios::binary) << "MZ";
    }
  }

  // The bytes of Bin\game.ini; empty when it is missing.
  std::string Ini() const {
    std::ifstream in(dir_ / "Bin" / "game.ini", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path dir_;
};

inline constexpr wchar_t kTitleZhCn[] = L"《Tolmir·二》补丁安装包";

// The gate's boxes have no owner and the zh-CN title: exactly one with this
// text and style was shown, or none when text is null.
inline void ExpectOneBoxOrNone(const wchar_t* text, UINT style) {
  const auto& boxes = MessageBoxRecorder::boxes();
  if (text == nullptr) {
    EXPECT_TRUE(boxes.empty()) << "unexpected box: " << ::testing::PrintToString(boxes[0].text);
    return;
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[0].caption, kTitleZhCn);
  EXPECT_EQ(boxes[0].text, text);
  EXPECT_EQ(boxes[0].style, style);
}

}  // namespace qpatch::testing
