// Reads a PE32+ image and its resource tree: the header fields a rewrite
// of the resource section needs, and every resource's place, code page and
// bytes, each offset checked against the image. Portable C++, no system
// calls but reading or mapping the file (pe/image_file.h); the functions
// keep no state, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qpatch::pe {

class MappedFile;

// A type or name of the resource tree: a 16-bit id, or a string.
struct ResourceKey {
  bool named = false;
  uint16_t id = 0;
  std::u16string name;  // when named

  static ResourceKey Id(uint16_t id) { return {false, id, {}}; }
  static ResourceKey Name(std::u16string name) { return {true, 0, std::move(name)}; }
  // Named entries come first, ordered by their UTF-16 units, then ids in
  // ascending order: the order in which the loader searches them.
  friend bool operator<(const ResourceKey& a, const ResourceKey& b);
  friend bool operator==(const ResourceKey& a, const ResourceKey& b) = default;
};

// One resource: its place in the tree and where its bytes come from, either
// the stub's own image (kept byte for byte) or a file (streamed when the
// output is written, so a payload is never held in memory).
struct Resource {
  ResourceKey type;
  ResourceKey name;
  uint16_t language = 0;
  uint32_t codePage = 0;
  uint32_t size = 0;
  uint32_t stubOffset = 0;          // file offset of the bytes in the stub, when file is empty
  std::filesystem::path file;       // otherwise the bytes' source
};

// A stub executable read into memory with what the writer needs of it.
struct Stub {
  std::vector<uint8_t> image;
  std::vector<Resource> resources;  // the stub's own, in tree order
  // Header positions and values, found by ReadStub.
  uint32_t optionalHeader = 0;
  uint32_t sectionTable = 0;
  uint16_t sectionCount = 0;
  uint16_t resourceSection = 0;     // index into the section table
  uint32_t fileAlignment = 0;
  uint32_t sectionAlignment = 0;
  // Bytes of the attribute certificate table: an Authenticode signature,
  // when not 0. Whether it verifies is osslsigncode's to say.
  uint32_t certificateSize = 0;
};

// Reads path and its resource tree, wherever the resource section lies and
// whatever follows it (a signed installer, too). An empty string on success,
// otherwise why the file cannot be read as an image, for a message. Only
// the resource fields of stub are filled in for such an image's use.
[[nodiscard]] std::string ReadImage(const std::filesystem::path& path, Stub& stub);

// The same reading of an image already in memory, which stub takes over.
[[nodiscard]] std::string ParseImage(std::vector<uint8_t> image, Stub& stub);

// ReadImage through a read-only mapping of path, which file holds: the same
// answers without copying the file. stub.image is left empty; the
// resources' offsets are into file.bytes().
[[nodiscard]] std::string MapImage(const std::filesystem::path& path, MappedFile& file, Stub& stub);

// ReadImage, and the checks that the image's layout can be rewritten
// without touching code: the resource section must be the last section but
// for a base relocation section (which moves along, its contents being
// independent of where it sits), with no symbol table, no certificate and
// nothing after the last section in the file. An
// empty string on success, otherwise why the stub cannot be used, for a
// message.
[[nodiscard]] std::string ReadStub(const std::filesystem::path& path, Stub& stub);

// The same checks on an image already in memory, which stub takes over.
[[nodiscard]] std::string ParseStub(std::vector<uint8_t> image, Stub& stub);

// The offsets and fields of the headers of a PE32+ image, for the reader
// and for code that rewrites a section of an image it read.
namespace layout {

constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kOptSizeOfInitializedData = 8;
constexpr uint32_t kOptSectionAlignment = 32;
constexpr uint32_t kOptFileAlignment = 36;
constexpr uint32_t kOptSizeOfImage = 56;
constexpr uint32_t kOptCheckSum = 64;
constexpr uint32_t kOptNumberOfRvaAndSizes = 108;
constexpr uint32_t kOptDataDirectories = 112;
constexpr uint32_t kSecVirtualSize = 8;
constexpr uint32_t kSecVirtualAddress = 12;
constexpr uint32_t kSecSizeOfRawData = 16;
constexpr uint32_t kSecPointerToRawData = 20;
constexpr int kDirResource = 2;
constexpr int kDirSecurity = 4;
constexpr int kDirBaseReloc = 5;

// The resource tree's records.
constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kDirectorySize = 16;
constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;

inline uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

struct Section {
  uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
};

// Section i and data directory d of an image whose headers s describes;
// without image, of s.image.
Section SectionAt(std::span<const uint8_t> image, const Stub& s, uint16_t i);
uint32_t DirectoryRva(std::span<const uint8_t> image, const Stub& s, int d);
uint32_t DirectorySize(std::span<const uint8_t> image, const Stub& s, int d);
Section SectionAt(const Stub& s, uint16_t i);
uint32_t DirectoryRva(const Stub& s, int d);
uint32_t DirectorySize(const Stub& s, int d);

}  // namespace layout
}  // namespace qpatch::pe
