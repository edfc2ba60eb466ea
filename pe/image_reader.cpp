/*
 * Turns the bytes of a PE32+ image into a Stub: header positions, alignments and a flat list of
 * resources. File-based entry points load or map the bytes, then one shared parser checks the
 * headers in dependency order, finds the section that starts at the resource directory's address
 * and walks the tree in it. The stub variants run that parser first and then add the layout rules
 * a rewrite needs, relying on the bounds it has already proved. Errors travel as strings, empty
 * meaning success, and the outer functions prefix them with what was being read. After a failure
 * the Stub may be partly filled.
 */
#include "pe/image_reader.h"

#include "pe/image_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

namespace qpatch::pe {

using namespace layout;

namespace layout {

// Does no range check of its own beyond the accessors': i must be below sectionCount, and the
// section table must already be known to lie inside image, which Parse establishes before its
// loop.
Section SectionAt(std::span<const uint8_t> image, const Stub& s, uint16_t i) {
  const size_t h = s.sectionTable + size_t{i} * kSectionHeaderSize;
  return {Get32(image, h + kSecVirtualSize), Get32(image, h + kSecVirtualAddress),
          Get32(image, h + kSecSizeOfRawData), Get32(image, h + kSecPointerToRawData)};
}
// A directory entry is 8 bytes, address first and size 4 bytes later. The caller must know that
// entry d exists; Parse guarantees entries 0 to 5 by refusing an image with fewer than six.
uint32_t DirectoryRva(std::span<const uint8_t> image, const Stub& s, int d) {
  return Get32(image, s.optionalHeader + kOptDataDirectories + 8 * d);
}
uint32_t DirectorySize(std::span<const uint8_t> image, const Stub& s, int d) {
  return Get32(image, s.optionalHeader + kOptDataDirectories + 8 * d + 4);
}

// These three overloads read s.image, so they cannot serve a Stub filled by MapImage, whose image
// is empty; there the overloads taking the bytes must be used.
Section SectionAt(const Stub& s, uint16_t i) { return SectionAt(s.image, s, i); }
uint32_t DirectoryRva(const Stub& s, int d) { return DirectoryRva(s.image, s, d); }
uint32_t DirectorySize(const Stub& s, int d) { return DirectorySize(s.image, s, d); }

}  // namespace layout

namespace {

// Reads the three levels of the resource tree (type, name, language) with
// every offset checked against the section's bytes. Each directory is read
// once: entries that lead to one directory again would multiply the
// resources without bound (n entries at each level reaching one directory
// make n^3 of them), and no linker writes such a tree.
class TreeReader {
 public:
  TreeReader(std::span<const uint8_t> image, const Section& rsrc) : b_(image), rsrc_(rsrc) {}

  // Good for one call per object: visited_ is not cleared, so a second Read would stop at the root
  // as a repeated directory. On an error, out keeps the resources found before it.
  std::string Read(std::vector<Resource>& out) {
    Resource r;
    return Directory(0, 0, r, out);
  }

 private:
  // Offsets count from the section's start. The limit is the smaller of the two sizes: with
  // virtualSize 0x1234 and rawSize 0x1400, nothing past 0x1234 is accepted. Since Parse has
  // checked that the raw bytes lie in the file, whatever fits here can be read at rawPointer +
  // offset. The 64-bit sum cannot wrap for the 32-bit values passed in.
  bool Fits(uint64_t offset, uint64_t size) const {
    return offset + size <= std::min(rsrc_.virtualSize, rsrc_.rawSize);
  }

  // With the high bit clear, the low 16 bits are the id. Otherwise the other 31 bits locate a
  // counted UTF-16 string: 0x80000120 means a length at 0x120, in units rather than bytes, and the
  // text from 0x122.
  std::string Key(uint32_t field, ResourceKey& key) const {
    if (!(field & kHighBit)) {
      key = ResourceKey::Id(static_cast<uint16_t>(field));
      return {};
    }
    const uint32_t at = field & ~kHighBit;
    if (!Fits(at, 2)) return "a resource name lies outside the resource section";
    const uint16_t length = Get16(b_, rsrc_.rawPointer + at);
    if (!Fits(at + 2, 2u * length)) return "a resource name lies outside the resource section";
    std::u16string name(length, u'\0');
    for (uint16_t i = 0; i < length; ++i) {
      name[i] = static_cast<char16_t>(Get16(b_, rsrc_.rawPointer + at + 2 + 2u * i));
    }
    key = ResourceKey::Name(std::move(name));
    return {};
  }

  // r carries the path down the recursion: level 0 sets its type, level 1 its name, level 2 the
  // language and data. Each leaf pushes a copy, so siblings can reuse r and overwrite only what
  // differs.
  std::string Directory(uint32_t at, int level, Resource& r, std::vector<Resource>& out) {
    if (!Fits(at, kDirectorySize)) return "a resource directory lies outside the resource section";
    if (!visited_.insert(at).second) return "the resource tree leads to one directory twice";
    const size_t base = rsrc_.rawPointer + at;
    // Named and id entries are counted separately but stored in one run. Two 16-bit counts can add
    // up to 131070, hence the 32-bit sum.
    const uint32_t count = uint32_t{Get16(b_, base + 12)} + Get16(b_, base + 14);
    if (!Fits(at + kDirectorySize, uint64_t{count} * kEntrySize)) {
      return "a resource directory lies outside the resource section";
    }
    for (uint32_t e = 0; e < count; ++e) {
      const size_t entry = base + kDirectorySize + size_t{e} * kEntrySize;
      const uint32_t nameField = Get32(b_, entry);
      const uint32_t target = Get32(b_, entry + 4);
      const bool isDirectory = (target & kHighBit) != 0;
      // Levels 0 and 1 must lead to directories and level 2 to data. This also bounds the
      // recursion at three calls.
      if (isDirectory != (level < 2)) return "the resource tree is not three levels deep";
      std::string error;
      if (level == 0) error = Key(nameField, r.type);
      if (level == 1) error = Key(nameField, r.name);
      if (level == 2) {
        if (nameField & kHighBit) return "a resource language is a name";
        r.language = static_cast<uint16_t>(nameField);
      }
      if (!error.empty()) return error;
      if (isDirectory) {
        error = Directory(target & ~kHighBit, level + 1, r, out);
        if (!error.empty()) return error;
        continue;
      }
      if (!Fits(target, kDataEntrySize)) return "a resource entry lies outside the resource section";
      const size_t d = rsrc_.rawPointer + target;
      const uint32_t rva = Get32(b_, d), size = Get32(b_, d + 4);
      // Unlike the tree's own offsets, a data address is relative to the image. The first
      // comparison keeps the subtraction from wrapping below zero. For a section at address 0x5000
      // with raw bytes at 0x3000, address 0x5200 is section offset 0x200 and gives stubOffset
      // 0x3200.
      if (rva < rsrc_.virtualAddress || !Fits(rva - uint64_t{rsrc_.virtualAddress}, size)) {
        return "a resource's data lies outside the resource section";
      }
      r.size = size;
      r.codePage = Get32(b_, d + 8);
      r.stubOffset = rsrc_.rawPointer + (rva - rsrc_.virtualAddress);
      out.push_back(r);
    }
    return {};
  }

  // A view only: the caller's bytes must outlive the reader.
  std::span<const uint8_t> b_;
  Section rsrc_;
  std::set<uint32_t> visited_;  // section offsets of the directories read
};

// Offsets in the headers and the tree are 32-bit.
constexpr int64_t kMaxImageBytes = 0x7FFFFFFF;
constexpr const char* kCannotOpen = "cannot be opened";
constexpr const char* kTooLarge = "is too large for a stub";

// Returns the tail of a sentence, which the caller completes with "the file " or "the stub ". The
// size is tested before out grows, so an oversized file costs no allocation.
std::string ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kCannotOpen;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  if (size < 0 || size > kMaxImageBytes) return kTooLarge;
  out.resize(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(out.data()), size)) return "cannot be read";
  return {};
}

// The reading of ParseImage over bytes that stay the caller's; s is fresh
// but for its image.
std::string Parse(std::span<const uint8_t> b, Stub& s) {

  // 0x40 bytes is the least that makes the 4-byte read at 0x3C valid.
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return "not a Windows executable";
  const uint32_t peOffset = Get32(b, 0x3C);
  // Summed in 64 bits, so an offset near 4 GiB cannot wrap and pass; the signature is compared
  // only once it is known to be inside b.
  if (uint64_t{peOffset} + 4 + kCoffHeaderSize > b.size() ||
      std::memcmp(&b[peOffset], "PE\0\0", 4) != 0) {
    return "no PE header";
  }
  const uint32_t coff = peOffset + 4;
  s.sectionCount = Get16(b, coff + 2);
  const uint16_t optionalSize = Get16(b, coff + 16);
  s.optionalHeader = coff + kCoffHeaderSize;
  s.sectionTable = s.optionalHeader + optionalSize;
  if (uint64_t{s.optionalHeader} + std::max<uint16_t>(optionalSize, 2) > b.size()) {
    return "the header is cut short";
  }
  if (optionalSize < kOptDataDirectories || Get16(b, s.optionalHeader) != kPe32PlusMagic) {
    return "not a PE32+ (64-bit) image";
  }
  const uint32_t directories = Get32(b, s.optionalHeader + kOptNumberOfRvaAndSizes);
  // The count must reach the base relocation entry, and the entries must fit the declared header:
  // six need 112 + 48 = 160 bytes. The 64-bit product keeps a huge count from wrapping into range.
  if (directories <= kDirBaseReloc || kOptDataDirectories + 8ull * directories > optionalSize) {
    return "the data directory is too short";
  }
  // Only recorded here, so a signed image still parses; ParseStub is what refuses it.
  s.certificateSize = DirectorySize(b, s, kDirSecurity);
  if (uint64_t{s.sectionTable} + uint64_t{s.sectionCount} * kSectionHeaderSize > b.size()) {
    return "the section table is cut short";
  }
  s.fileAlignment = Get32(b, s.optionalHeader + kOptFileAlignment);
  s.sectionAlignment = Get32(b, s.optionalHeader + kOptSectionAlignment);
  const uint32_t resourceRva = DirectoryRva(b, s, kDirResource);
  bool found = false;
  for (uint16_t i = 0; i < s.sectionCount; ++i) {
    const Section sec = SectionAt(b, s, i);
    if (uint64_t{sec.rawPointer} + sec.rawSize > b.size()) return "a section is cut short";
    // Only an exact match counts: resources that begin partway into a section are not found. The
    // first match wins, yet the loop runs on so that every section's raw range is checked.
    if (!found && resourceRva != 0 && sec.virtualAddress == resourceRva) {
      s.resourceSection = i;
      found = true;
    }
  }
  if (!found) return "no resource section of its own";
  return TreeReader(b, SectionAt(b, s, s.resourceSection)).Read(s.resources);
}

}  // namespace

bool operator<(const ResourceKey& a, const ResourceKey& b) {
  // When just one key is named, that key is the smaller.
  if (a.named != b.named) return a.named;
  return a.named ? a.name < b.name : a.id < b.id;
}

std::string ReadImage(const std::filesystem::path& path, Stub& s) {
  std::vector<uint8_t> image;
  if (std::string error = ReadFile(path, image); !error.empty()) {
    s = Stub{};
    return "the file " + error;
  }
  return ParseImage(std::move(image), s);
}

std::string ParseImage(std::vector<uint8_t> image, Stub& s) {
  s = Stub{};
  s.image = std::move(image);
  // The view is taken after the move, and Parse leaves s.image alone, so the view stays valid
  // while the other fields are filled.
  return Parse(s.image, s);
}

// The resources' offsets refer to the mapping, so file must stay open for as long as their bytes
// are read through it.
std::string MapImage(const std::filesystem::path& path, MappedFile& file, Stub& s) {
  s = Stub{};
  if (!file.Open(path)) return std::string("the file ") + kCannotOpen;
  if (file.bytes().size() > uint64_t{kMaxImageBytes}) return std::string("the file ") + kTooLarge;
  return Parse(file.bytes(), s);
}

std::string ReadStub(const std::filesystem::path& path, Stub& s) {
  std::vector<uint8_t> image;
  if (std::string error = ReadFile(path, image); !error.empty()) {
    s = Stub{};
    return "the stub " + error;
  }
  return ParseStub(std::move(image), s);
}

std::string ParseStub(std::vector<uint8_t> image, Stub& s) {
  if (std::string error = ParseImage(std::move(image), s); !error.empty()) return "the stub: " + error;
  const std::vector<uint8_t>& b = s.image;
  // What the format allows (powers of two, the file's no larger than the
  // sections'), up to 64 KiB: the writer pads to them, so a stub claiming
  // gigabytes would make pack write gigabytes of padding.
  auto fitAlignment = [](uint32_t a) { return a != 0 && (a & (a - 1)) == 0 && a <= 0x10000; };
  // a & (a - 1) clears the lowest set bit: 0x200 gives 0 and passes, 0x300 leaves 0x200 and is
  // refused.
  if (!fitAlignment(s.fileAlignment) || !fitAlignment(s.sectionAlignment) ||
      s.fileAlignment > s.sectionAlignment) {
    return "the stub's alignments are not powers of two up to 64 KiB, the file's no larger than the sections'";
  }
  const uint32_t coff = Get32(b, 0x3C) + 4;
  if (Get32(b, coff + 8) != 0) return "the stub carries a symbol table (link it stripped)";
  if (s.certificateSize != 0) {
    return "the stub is signed: pack onto the unsigned stub, and sign the installer after packing";
  }
  // What may follow the resource section.
  uint64_t fileEnd = 0;
  for (uint16_t i = 0; i < s.sectionCount; ++i) {
    const Section sec = SectionAt(s, i);
    fileEnd = std::max<uint64_t>(fileEnd, uint64_t{sec.rawPointer} + sec.rawSize);
    if (i > 0) {
      const Section prev = SectionAt(s, static_cast<uint16_t>(i - 1));
      // Sections without raw bytes skip the file-order test, as their raw pointer places nothing
      // in the file.
      if (sec.virtualAddress < prev.virtualAddress || (sec.rawSize && sec.rawPointer < prev.rawPointer)) {
        return "the stub's sections are not in order";
      }
    }
    // Only the base relocations may follow: they move with the section.
    if (i > s.resourceSection && DirectoryRva(s, kDirBaseReloc) != sec.virtualAddress) {
      return "the stub has a section after its resources that cannot be moved";
    }
  }
  // Parse has refused sections that run past the file, so a difference means extra bytes: sections
  // ending at 0x3400 in a file of 0x3600, for example.
  if (fileEnd != b.size()) return "the stub has data after its last section";
  const Section rsrc = SectionAt(s, s.resourceSection);
  // The writer keeps the bytes before the section as the headers and
  // rewrites fields of them in place.
  if (rsrc.rawPointer < uint64_t{s.sectionTable} + uint64_t{s.sectionCount} * kSectionHeaderSize) {
    return "the stub's resource section starts inside its headers";
  }
  // No other directory may point at the section being rewritten or later.
  const uint32_t directories = Get32(b, s.optionalHeader + kOptNumberOfRvaAndSizes);
  for (uint32_t d = 0; d < directories; ++d) {
    if (d == kDirResource || d == kDirBaseReloc || DirectorySize(s, static_cast<int>(d)) == 0) continue;
    // Comparing the start address is enough because the sections are known to be in ascending
    // order.
    if (DirectoryRva(s, static_cast<int>(d)) >= rsrc.virtualAddress) {
      return "the stub has other data in or after its resource section";
    }
  }
  return {};
}

}  // namespace qpatch::pe
