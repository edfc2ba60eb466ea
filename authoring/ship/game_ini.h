// Bin/game.ini (kGameIniName, format/version.h) as the installer's
// private-profile calls see it: its VERSION key in section GAME, read with
// the default "1.0.0.0" and written after a complete install. qpatch reads
// OLD's version from it and verify writes the target into its scratch copy
// the same way. The rules were measured against GetPrivateProfileStringW
// under Wine (tests/authoring/game_ini/ holds the files, and the e2e run
// holds the installer to them). Pure functions over the file's bytes; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/system/problem.h"
#include "format/version.h"

namespace qpatch::authoring {

// How the profile calls take the file's bytes: a UTF-16LE (FF FE) or
// UTF-16BE (FE FF) byte-order mark makes it UTF-16 in that order, a UTF-8
// one (EF BB BF) UTF-8; without a mark the bytes are the system code
// page's, of which only ASCII matters to the keys read here (so a UTF-16
// file without a mark finds nothing, as the installer finds nothing).
enum class IniEncoding { kPlain, kUtf8, kUtf16Le, kUtf16Be };

struct IniText {
  IniEncoding encoding = IniEncoding::kPlain;
  std::string text;  // without the mark: UTF-8, or with kPlain the bytes as they are
};

// Bin/game.ini of the tree at root, found as Windows finds names, read
// whole into out. No problem, and out nullopt, when nothing is there. A
// problem of side naming the file (kGameIniUnreadable) when something is
// there that cannot be read whole: a folder, a file it may not read, an
// I/O error. Such a file is never taken as missing: the installer would
// read it, or fail to, otherwise than as its default. Reads the disk; any
// thread.
[[nodiscard]] Problem ReadGameIni(const std::filesystem::path& root, Side side,
                                  std::optional<std::string>& out);

// The file's text. An odd last byte of UTF-16 is dropped and an unpaired
// surrogate read as U+FFFD.
IniText DecodeIni(std::string_view file);
// The file's bytes for text, in its encoding with its mark.
std::string EncodeIni(const IniText& text);

// The value of key in section, both matched without regard to ASCII case,
// white space around it trimmed and one pair of enclosing quotes removed;
// nullopt when the section or key is missing. Only the first section of
// that name is searched, and in it the first line of the key; lines end at
// CR LF, LF or a CR alone. The file is read as DecodeIni says; plain bytes
// are taken one to a character, which is exact for the ASCII a version is
// written in.
std::optional<std::wstring> FindIniValue(std::string_view file, std::string_view section,
                                         std::string_view key);

// The installed version from game.ini's bytes, or from a missing file
// (nullopt), with the installer's default and its 127-character limit.
PackedVersion InstalledVersion(const std::optional<std::string>& ini);

// InstalledVersion for a tree a publisher builds from, which must say what
// it means: an empty string when VERSION is missing (out is then the
// default) or written as A.B.C.D with parts 0..255 (out is that version, as
// the installer reads it too); otherwise why not, quoting the value, which
// the installer would read by its own rules ("garbage" as 0.0.0.0).
[[nodiscard]] std::string WrittenInstalledVersion(const std::optional<std::string>& ini, PackedVersion& out);

// The file after VERSION=<target> was written into section GAME: the key's
// line replaced, or the key added at the end of the section, or the section
// appended (to an empty file when there was none). CR LF for new lines; the
// file keeps its encoding and mark.
std::string WithTargetVersion(std::string_view file, PackedVersion target);

// What a patch that leaves game.ini out loses: the keys ("SECTION/KEY", in
// after's order, then those only before has) whose values differ between
// the two files, GAME/VERSION aside (the installer writes it). Each key's
// first line in the first section of its name counts, as the installer's
// reads go. Empty also when only comments or layout differ.
std::vector<std::string> ChangedIniKeys(std::string_view before, std::string_view after);

}  // namespace qpatch::authoring
