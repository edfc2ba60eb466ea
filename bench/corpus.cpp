// The build benchmark's corpora of real update shapes, as old and new game
// trees from fixed seeds (bench/payload.h's generators): executables that
// differ only in a 20-byte build id, a text with scattered edits, a large
// archive with scattered changes, and incompressible media. The same bytes on
// every platform. Usage: corpus DIR, which writes DIR/<shape>/old and new.
// Threading: one thread.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "bench/payload.h"

namespace qpatch::bench {
namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  bool Write(const std::string& name, const Bytes& data) const {
    const fs::path path = root / fs::path(name);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
  }
};

Bytes Make(Content content, uint32_t size, uint32_t seed) { return FileContent({u"", content, size, seed}); }

// Overwrites edits spans of data, each at most longest bytes, with the same
// kind of content from another seed; the size stays.
void Edit(Bytes& data, Content content, uint32_t edits, uint32_t longest, uint32_t seed) {
  Rng rng(seed);
  for (uint32_t i = 0; i < edits; ++i) {
    const uint32_t length = 1 + rng.Skewed(longest);
    const uint32_t at = rng.Below(data.size() - length);
    const Bytes with = Make(content, length, seed * 7919 + i);
    std::copy(with.begin(), with.end(), data.begin() + at);
  }
}

// Every tree is a game root: build wants a Bin/Tolmir2.exe in OLD.
bool Roots(const Tree& old, const Tree& now) { return old.Write("Bin/Tolmir2.exe", {'M', 'Z'}) && now.Write("Bin/Tolmir2.exe", {'M', 'Z'}); }

// 36 libraries of 40 KiB to 940 KiB; 32 of them differ in bytes
// 0x248-0x25B alone, 4 are rebuilt through.
bool BuildIds(const Tree& old, const Tree& now) {
  for (uint32_t i = 0; i < 36; ++i) {
    const std::string name = "lib/lib" + std::to_string(100 + i) + ".so";
    const uint32_t size = 40'960 + i * 25'600 + i * i * 7;
    Bytes before = Make(Content::kExecutable, size, 500 + i);
    Bytes after = i % 9 == 8 ? Make(Content::kExecutable, size, 600 + i) : before;
    if (i % 9 != 8) {
      const Bytes id = Make(Content::kIncompressible, 20, 700 + i);
      std::copy(id.begin(), id.end(), after.begin() + 0x248);
    }
    if (!old.Write(name, before) || !now.Write(name, after)) return false;
  }
  return true;
}

// A script of 6 MiB with 400 edits and a string table of 700 KiB with 40.
bool Texts(const Tree& old, const Tree& now) {
  for (const auto& [name, size, edits, seed] : {std::tuple{"Data/scripts.lua", 6u << 20, 400u, 801u},
                                               std::tuple{"Data/strings.txt", 700u << 10, 40u, 802u}}) {
    Bytes before = Make(Content::kText, size, seed);
    Bytes after = before;
    Edit(after, Content::kText, edits, 48, seed + 100);
    if (!old.Write(name, before) || !now.Write(name, after)) return false;
  }
  return true;
}

// A module archive of 128 MiB, machine code and data, with 600 changes of
// up to 64 KiB.
bool Archive(const Tree& old, const Tree& now) {
  Bytes before = Make(Content::kExecutable, 128u << 20, 901);
  if (!old.Write("lib/modules", before)) return false;
  Edit(before, Content::kExecutable, 600, 65'536, 902);
  return now.Write("lib/modules", before);
}

// Media: one video re-encoded at the same size, one new, one unchanged.
bool Media(const Tree& old, const Tree& now) {
  const Bytes kept = Make(Content::kIncompressible, 16u << 20, 1001);
  return old.Write("Video/kept.bik", kept) && now.Write("Video/kept.bik", kept) &&
         old.Write("Video/intro.bik", Make(Content::kIncompressible, 8u << 20, 1002)) &&
         now.Write("Video/intro.bik", Make(Content::kIncompressible, 8u << 20, 1003)) &&
         now.Write("Video/new.bik", Make(Content::kIncompressible, 12u << 20, 1004));
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corpus DIR   (writes DIR/ids, text, archive and media, each old and new)\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const struct {
    const char* name;
    bool (*make)(const Tree&, const Tree&);
  } kShapes[] = {{"ids", BuildIds}, {"text", Texts}, {"archive", Archive}, {"media", Media}};
  for (const auto& shape : kShapes) {
    const Tree old{dir / shape.name / "old"}, now{dir / shape.name / "new"};
    std::error_code ec;
    fs::remove_all(dir / shape.name, ec);
    if (!Roots(old, now) || !shape.make(old, now)) {
      std::fprintf(stderr, "corpus: cannot write %s\n", (dir / shape.name).string().c_str());
      return 1;
    }
    std::printf("corpus written: %s\n", (dir / shape.name).string().c_str());
  }
  return 0;
}

}  // namespace
}  // namespace qpatch::bench

int main(int argc, char** argv) { return qpatch::bench::Main(argc, argv); }
