// Rewrites the resource section of a PE32+ executable: reads a stub's
// resource tree, and writes a copy of the stub whose resources are the given
// set, with the section headers, image size, data directory and checksum
// that describe them. Portable C++ over authoring/platform.h's output file;
// called from one thread, the writer runs threads of its own.
//
// Only layouts that can be rewritten without touching code are accepted:
// the resource section must be the last section but for a base relocation
// section (which moves along, its contents being independent of where it
// sits), with no symbol table, no certificate and nothing after the last
// section in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qpatch::pe {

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

// ReadImage, and the checks that the image's layout can be rewritten. An
// empty string on success, otherwise why the stub cannot be used, for a
// message.
[[nodiscard]] std::string ReadStub(const std::filesystem::path& path, Stub& stub);

// The same checks on an image already in memory, which stub takes over.
[[nodiscard]] std::string ParseStub(std::vector<uint8_t> image, Stub& stub);

// What was written: its length and SHA-256 (lower-case hex).
struct WrittenImage {
  uint64_t size = 0;
  std::string sha256;
  // The SHA-256 of each resource that came from a file, by the file's path;
  // set before afterWrite runs.
  std::map<std::filesystem::path, std::string> fileSha256;
};

// What to do once every byte is in the output file and its sources are
// found unchanged, while the digest may still be running (for pack: putting
// the file in its place). An empty string, or the error to return.
using AfterWrite = std::function<std::string()>;

// Writes a copy of stub with exactly resources in its resource section to
// out (replacing it), its image checksum stamped, runs afterWrite when
// given, and fills written when given. An empty string on success,
// otherwise what went wrong; out may then be partly written. Deterministic:
// the same stub and resources give the same bytes. Sums the checksum on
// several threads and then takes the digest on a second thread while
// everything after the headers is written; the headers, which carry the
// checksum, are written last, and afterWrite runs beside the digest.
[[nodiscard]] std::string WriteWithResources(const Stub& stub, std::vector<Resource> resources,
                                             const std::filesystem::path& out,
                                             WrittenImage* written = nullptr,
                                             const AfterWrite& afterWrite = {});

}  // namespace qpatch::pe
