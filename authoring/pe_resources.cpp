#include "authoring/pe_resources.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "authoring/file_io.h"
#include "authoring/pack.h"
#include "authoring/platform.h"
#include "authoring/sha256.h"
#include "pe/image_checksum.h"

namespace qpatch::pe {
namespace {

// Offsets inside the headers of a PE32+ image.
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

constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kDirectorySize = 16;
constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kDataEntrySize = 16;
constexpr uint32_t kDataAlignment = 8;

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t AlignUp(uint64_t v, uint32_t a) { return (v + a - 1) / a * a; }

struct Section {
  uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
};

Section SectionAt(const Stub& s, uint16_t i) {
  const size_t h = s.sectionTable + size_t{i} * kSectionHeaderSize;
  return {Get32(s.image, h + kSecVirtualSize), Get32(s.image, h + kSecVirtualAddress),
          Get32(s.image, h + kSecSizeOfRawData), Get32(s.image, h + kSecPointerToRawData)};
}

uint32_t DirectoryRva(const Stub& s, int d) {
  return Get32(s.image, s.optionalHeader + kOptDataDirectories + 8 * d);
}
uint32_t DirectorySize(const Stub& s, int d) {
  return Get32(s.image, s.optionalHeader + kOptDataDirectories + 8 * d + 4);
}

// Reads the three levels of the resource tree (type, name, language) with
// every offset checked against the section's bytes. Each directory is read
// once: entries that lead to one directory again would multiply the
// resources without bound (n entries at each level reaching one directory
// make n^3 of them), and no linker writes such a tree.
class TreeReader {
 public:
  TreeReader(const Stub& s, const Section& rsrc) : s_(s), rsrc_(rsrc) {}

  std::string Read(std::vector<Resource>& out) {
    Resource r;
    return Directory(0, 0, r, out);
  }

 private:
  bool Fits(uint64_t offset, uint64_t size) const {
    return offset + size <= std::min(rsrc_.virtualSize, rsrc_.rawSize);
  }

  std::string Key(uint32_t field, ResourceKey& key) const {
    if (!(field & kHighBit)) {
      key = ResourceKey::Id(static_cast<uint16_t>(field));
      return {};
    }
    const uint32_t at = field & ~kHighBit;
    if (!Fits(at, 2)) return "a resource name lies outside the resource section";
    const uint16_t length = Get16(s_.image, rsrc_.rawPointer + at);
    if (!Fits(at + 2, 2u * length)) return "a resource name lies outside the resource section";
    std::u16string name(length, u'\0');
    for (uint16_t i = 0; i < length; ++i) {
      name[i] = static_cast<char16_t>(Get16(s_.image, rsrc_.rawPointer + at + 2 + 2u * i));
    }
    key = ResourceKey::Name(std::move(name));
    return {};
  }

  std::string Directory(uint32_t at, int level, Resource& r, std::vector<Resource>& out) {
    if (!Fits(at, kDirectorySize)) return "a resource directory lies outside the resource section";
    if (!visited_.insert(at).second) return "the resource tree leads to one directory twice";
    const size_t base = rsrc_.rawPointer + at;
    const uint32_t count = uint32_t{Get16(s_.image, base + 12)} + Get16(s_.image, base + 14);
    if (!Fits(at + kDirectorySize, uint64_t{count} * kEntrySize)) {
      return "a resource directory lies outside the resource section";
    }
    for (uint32_t e = 0; e < count; ++e) {
      const size_t entry = base + kDirectorySize + size_t{e} * kEntrySize;
      const uint32_t nameField = Get32(s_.image, entry);
      const uint32_t target = Get32(s_.image, entry + 4);
      const bool isDirectory = (target & kHighBit) != 0;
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
      const uint32_t rva = Get32(s_.image, d), size = Get32(s_.image, d + 4);
      if (rva < rsrc_.virtualAddress || !Fits(rva - uint64_t{rsrc_.virtualAddress}, size)) {
        return "a resource's data lies outside the resource section";
      }
      r.size = size;
      r.codePage = Get32(s_.image, d + 8);
      r.stubOffset = rsrc_.rawPointer + (rva - rsrc_.virtualAddress);
      out.push_back(r);
    }
    return {};
  }

  const Stub& s_;
  Section rsrc_;
  std::set<uint32_t> visited_;  // section offsets of the directories read
};

std::string ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be opened";
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  if (size < 0 || size > 0x7FFFFFFF) return "is too large for a stub";
  out.resize(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(out.data()), size)) return "cannot be read";
  return {};
}

// The output as pieces in file order: bytes in memory (the stub's, the new
// headers and table, a mapped payload) or a run of zeros.
struct Piece {
  const uint8_t* data = nullptr;  // null: size zero bytes
  size_t size = 0;
  const Resource* file = nullptr;  // a payload, copied by the kernel
  const tools::PayloadFile* mapped = nullptr;
};

// Passes bytes [from, from + n) of piece to sink, in spans.
template <typename Sink>
void Feed(const Piece& piece, size_t from, size_t n, Sink&& sink) {
  static const uint8_t kZeros[4096] = {};
  if (piece.data) {
    sink(std::span<const uint8_t>(piece.data + from, n));
    return;
  }
  for (size_t left = n; left > 0;) {
    const size_t k = std::min(left, sizeof kZeros);
    sink(std::span<const uint8_t>(kZeros, k));
    left -= k;
  }
}

template <typename Sink>
void FeedAll(const std::vector<Piece>& pieces, Sink&& sink) {
  for (const Piece& piece : pieces) Feed(piece, 0, piece.size, sink);
}

// The checksum is summed in parts of this size, taken in turn by up to
// kMaxChecksumThreads threads: a thread that starts late (on a busy
// machine) takes fewer parts rather than holding up a share of its own.
constexpr uint64_t kChecksumPartBytes = uint64_t{1} << 20;
constexpr unsigned kMaxChecksumThreads = 8;

// The image checksum of the pieces, length bytes in all, taken as one file.
// A pass over the whole payload before the digest can start, so its parts
// are summed on several threads (which also share the mapping's first page
// faults) and joined in file order.
uint32_t ChecksumOf(const std::vector<Piece>& pieces, uint64_t length, uint64_t field) {
  const auto parts =
      static_cast<size_t>(std::max<uint64_t>(1, (length + kChecksumPartBytes - 1) / kChecksumPartBytes));
  std::vector<ChecksumSum> sums;
  for (size_t i = 0; i < parts; ++i) sums.emplace_back(field, i * kChecksumPartBytes);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < parts;) {
      const uint64_t from = i * kChecksumPartBytes, to = std::min(length, from + kChecksumPartBytes);
      uint64_t at = 0;
      for (const Piece& piece : pieces) {
        const uint64_t begin = std::max(at, from), end = std::min(at + piece.size, to);
        if (begin < end) {
          Feed(piece, static_cast<size_t>(begin - at), static_cast<size_t>(end - begin),
               [&](std::span<const uint8_t> b) { sums[i].Add(b); });
        }
        at += piece.size;
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto helpers = std::min<size_t>({parts, cores, kMaxChecksumThreads}) - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  // The parts are adjacent by construction, so every join succeeds.
  for (size_t i = 1; i < parts; ++i) (void)sums[0].Join(sums[i]);
  return sums[0].Value();
}

}  // namespace

bool operator<(const ResourceKey& a, const ResourceKey& b) {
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
  const std::vector<uint8_t>& b = s.image;
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return "not a Windows executable";
  const uint32_t peOffset = Get32(b, 0x3C);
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
  if (directories <= kDirBaseReloc || kOptDataDirectories + 8ull * directories > optionalSize) {
    return "the data directory is too short";
  }
  s.certificateSize = DirectorySize(s, kDirSecurity);
  if (uint64_t{s.sectionTable} + uint64_t{s.sectionCount} * kSectionHeaderSize > b.size()) {
    return "the section table is cut short";
  }
  s.fileAlignment = Get32(b, s.optionalHeader + kOptFileAlignment);
  s.sectionAlignment = Get32(b, s.optionalHeader + kOptSectionAlignment);
  const uint32_t resourceRva = DirectoryRva(s, kDirResource);
  bool found = false;
  for (uint16_t i = 0; i < s.sectionCount; ++i) {
    const Section sec = SectionAt(s, i);
    if (uint64_t{sec.rawPointer} + sec.rawSize > b.size()) return "a section is cut short";
    if (!found && resourceRva != 0 && sec.virtualAddress == resourceRva) {
      s.resourceSection = i;
      found = true;
    }
  }
  if (!found) return "no resource section of its own";
  return TreeReader(s, SectionAt(s, s.resourceSection)).Read(s.resources);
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
      if (sec.virtualAddress < prev.virtualAddress || (sec.rawSize && sec.rawPointer < prev.rawPointer)) {
        return "the stub's sections are not in order";
      }
    }
    // Only the base relocations may follow: they move with the section.
    if (i > s.resourceSection && DirectoryRva(s, kDirBaseReloc) != sec.virtualAddress) {
      return "the stub has a section after its resources that cannot be moved";
    }
  }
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
    if (DirectoryRva(s, static_cast<int>(d)) >= rsrc.virtualAddress) {
      return "the stub has other data in or after its resource section";
    }
  }
  return {};
}

std::string WriteWithResources(const Stub& s, std::vector<Resource> resources,
                               const std::filesystem::path& outPath, WrittenImage* written,
                               const AfterWrite& afterWrite) {
  std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    if (!(a.type == b.type)) return a.type < b.type;
    if (!(a.name == b.name)) return a.name < b.name;
    return a.language < b.language;
  });
  for (size_t i = 1; i < resources.size(); ++i) {
    const Resource &a = resources[i - 1], &b = resources[i];
    if (a.type == b.type && a.name == b.name && a.language == b.language) {
      return "two resources share type, name and language";
    }
  }

  // The tree: type -> name -> indices of resources (one per language).
  std::map<ResourceKey, std::map<ResourceKey, std::vector<size_t>>> tree;
  for (size_t i = 0; i < resources.size(); ++i) {
    tree[resources[i].type][resources[i].name].push_back(i);
  }

  // Layout: every directory breadth first, the data entries, the names, then
  // the data (below), each piece 8-byte aligned.
  uint32_t size = kDirectorySize + kEntrySize * static_cast<uint32_t>(tree.size());
  std::map<const void*, uint32_t> directoryAt;
  for (auto& [type, names] : tree) {
    directoryAt[&names] = size;
    size += kDirectorySize + kEntrySize * static_cast<uint32_t>(names.size());
  }
  for (auto& [type, names] : tree) {
    for (auto& [name, languages] : names) {
      directoryAt[&languages] = size;
      size += kDirectorySize + kEntrySize * static_cast<uint32_t>(languages.size());
    }
  }
  const uint32_t entriesAt = size;
  size += kDataEntrySize * static_cast<uint32_t>(resources.size());
  std::map<std::u16string, uint32_t> nameAt;
  for (const Resource& r : resources) {
    for (const ResourceKey* key : {&r.type, &r.name}) {
      if (key->named && !nameAt.count(key->name)) {
        nameAt[key->name] = size;
        size += 2 + 2 * static_cast<uint32_t>(key->name.size());
      }
    }
  }
  // A download that stopped early, or a pre-allocated one whose end was
  // never filled, loses the end of the file. So the stub's own resources
  // (the texts, dialogs, icon and manifest the installer needs to say that
  // it is damaged) go first, then the files smallest first (the
  // configuration ahead of the payloads). Ties keep the tree's order, so the
  // layout depends on the resources alone.
  std::vector<size_t> dataOrder(resources.size());
  for (size_t i = 0; i < dataOrder.size(); ++i) dataOrder[i] = i;
  auto placeKey = [&](size_t i) { return std::pair(!resources[i].file.empty(), resources[i].size); };
  std::stable_sort(dataOrder.begin(), dataOrder.end(),
                   [&](size_t a, size_t b) { return placeKey(a) < placeKey(b); });
  uint64_t total = AlignUp(size, kDataAlignment);
  std::vector<uint32_t> dataAt(resources.size());
  for (const size_t i : dataOrder) {
    dataAt[i] = static_cast<uint32_t>(total);
    total = AlignUp(total + resources[i].size, kDataAlignment);
  }
  if (total > tools::kMaxInstallerPatchBytes) {
    return "the resources take " + std::to_string(total) + " bytes, more than an installer carries (" +
           std::to_string(tools::kMaxInstallerPatchBytes) + ")";
  }

  const Section rsrc = SectionAt(s, s.resourceSection);
  std::vector<uint8_t> table(size, 0);
  auto putDirectory = [&](uint32_t at, const auto& entries) {
    uint16_t named = 0, ids = 0;
    for (const auto& [key, value] : entries) (key.named ? named : ids)++;
    Put16(table, at + 12, named);
    Put16(table, at + 14, ids);
    uint32_t e = at + kDirectorySize;
    for (const auto& [key, value] : entries) {
      Put32(table, e, key.named ? nameAt.at(key.name) | kHighBit : key.id);
      e += kEntrySize;
    }
  };
  putDirectory(0, tree);
  uint32_t rootEntry = kDirectorySize;
  for (auto& [type, names] : tree) {
    Put32(table, rootEntry + 4, directoryAt.at(&names) | kHighBit);
    rootEntry += kEntrySize;
    putDirectory(directoryAt.at(&names), names);
    uint32_t nameEntry = directoryAt.at(&names) + kDirectorySize;
    for (auto& [name, languages] : names) {
      Put32(table, nameEntry + 4, directoryAt.at(&languages) | kHighBit);
      nameEntry += kEntrySize;
      const uint32_t langDir = directoryAt.at(&languages);
      Put16(table, langDir + 14, static_cast<uint16_t>(languages.size()));
      uint32_t langEntry = langDir + kDirectorySize;
      for (size_t i : languages) {
        const uint32_t entry = entriesAt + kDataEntrySize * static_cast<uint32_t>(i);
        Put32(table, langEntry, resources[i].language);
        Put32(table, langEntry + 4, entry);
        langEntry += kEntrySize;
        Put32(table, entry, rsrc.virtualAddress + dataAt[i]);
        Put32(table, entry + 4, resources[i].size);
        Put32(table, entry + 8, resources[i].codePage);
      }
    }
  }
  for (const auto& [name, at] : nameAt) {
    Put16(table, at, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) Put16(table, at + 2 + 2 * i, name[i]);
  }

  // Headers: the resource section grows or shrinks in place; the sections
  // after it (the base relocations) move behind it.
  std::vector<uint8_t> headers(s.image.begin(), s.image.begin() + rsrc.rawPointer);
  const auto newRawSize = static_cast<uint32_t>(AlignUp(total, s.fileAlignment));
  const size_t rsrcHeader = s.sectionTable + size_t{s.resourceSection} * kSectionHeaderSize;
  Put32(headers, rsrcHeader + kSecVirtualSize, static_cast<uint32_t>(total));
  Put32(headers, rsrcHeader + kSecSizeOfRawData, newRawSize);
  uint64_t nextVa = AlignUp(uint64_t{rsrc.virtualAddress} + total, s.sectionAlignment);
  uint64_t nextRaw = uint64_t{rsrc.rawPointer} + newRawSize;
  const uint32_t relocRva = DirectoryRva(s, kDirBaseReloc);
  for (uint16_t i = s.resourceSection + 1; i < s.sectionCount; ++i) {
    const Section sec = SectionAt(s, i);
    const size_t h = s.sectionTable + size_t{i} * kSectionHeaderSize;
    Put32(headers, h + kSecVirtualAddress, static_cast<uint32_t>(nextVa));
    Put32(headers, h + kSecPointerToRawData, sec.rawSize ? static_cast<uint32_t>(nextRaw) : 0);
    if (sec.virtualAddress == relocRva) {
      Put32(headers, s.optionalHeader + kOptDataDirectories + 8 * kDirBaseReloc,
            static_cast<uint32_t>(nextVa));
    }
    nextRaw += sec.rawSize;
    nextVa = AlignUp(nextVa + sec.virtualSize, s.sectionAlignment);
  }
  Put32(headers, s.optionalHeader + kOptDataDirectories + 8 * kDirResource, rsrc.virtualAddress);
  Put32(headers, s.optionalHeader + kOptDataDirectories + 8 * kDirResource + 4,
        static_cast<uint32_t>(total));
  Put32(headers, s.optionalHeader + kOptSizeOfImage, static_cast<uint32_t>(nextVa));
  const uint32_t initialized = Get32(headers, s.optionalHeader + kOptSizeOfInitializedData);
  Put32(headers, s.optionalHeader + kOptSizeOfInitializedData,
        initialized - rsrc.rawSize + newRawSize);
  Put32(headers, s.optionalHeader + kOptCheckSum, 0);

  // The output as pieces in file order. Payloads are mapped first and held
  // until the digest and the copy are done, so that the checksum, the
  // digest and the kernel's copy all see the same bytes; a payload that
  // changes meanwhile is refused.
  std::vector<std::unique_ptr<tools::PayloadFile>> mappings;
  std::vector<std::pair<const Resource*, tools::FileStamp>> stamps;
  std::vector<Piece> pieces;
  uint64_t length = 0;
  auto add = [&](Piece piece) {
    if (piece.size == 0) return;
    pieces.push_back(piece);
    length += piece.size;
  };
  auto padTo = [&](uint64_t to) { add({nullptr, static_cast<size_t>(to - length)}); };
  add({headers.data(), headers.size()});
  add({table.data(), table.size()});
  for (const size_t i : dataOrder) {
    const Resource& r = resources[i];
    padTo(uint64_t{rsrc.rawPointer} + dataAt[i]);
    if (r.file.empty()) {
      add({s.image.data() + r.stubOffset, r.size});
      continue;
    }
    const std::string name = tools::PathToUtf8(r.file);
    tools::FileStamp stamp;
    auto mapped = std::make_unique<tools::PayloadFile>();
    if (!tools::StampOf(r.file, stamp)) return "cannot read " + name;
    if (std::string error = mapped->Open(name); !error.empty()) return name + ": " + error;
    if (mapped->size() != r.size) return name + " changed while being packed";
    add({mapped->data(), mapped->size(), &r, mapped.get()});
    mappings.push_back(std::move(mapped));
    stamps.emplace_back(&r, stamp);
  }
  padTo(uint64_t{rsrc.rawPointer} + newRawSize);
  for (uint16_t i = s.resourceSection + 1; i < s.sectionCount; ++i) {
    const Section sec = SectionAt(s, i);
    add({s.image.data() + sec.rawPointer, sec.rawSize});
  }

  // The headers come first in the file and carry the checksum of all of
  // it, and the digest must begin with them: on a thread of their own the
  // checksum is summed, then the digest taken, while the kernel copies
  // everything after the headers, which are written last, once stamped.
  const uint64_t checksumAt = s.optionalHeader + kOptCheckSum;
  // Unmapping the payloads takes a few milliseconds too: once both the
  // digest and the copy are done with them, it runs beside the rest.
  std::promise<void> stamped, copied;
  std::future<void> headersStamped = stamped.get_future(), copyDone = copied.get_future();
  tools::Sha256 digest;
  std::thread hasher([&] {
    Put32(headers, checksumAt, ChecksumOf(pieces, length, checksumAt));
    stamped.set_value();
    FeedAll(pieces, [&](std::span<const uint8_t> b) { digest.Update(b); });
    copyDone.wait();
    mappings.clear();
  });
  // Each file's own digest, for pack to hold against the patch folder's
  // SHA256SUMS: on a thread of its own, over the same mapping the copy and
  // the checksum read, so no payload is read twice from the disk.
  std::map<std::filesystem::path, std::string> fileDigests;
  std::thread fileHasher([&] {
    for (const Piece& piece : pieces) {
      if (piece.file == nullptr) continue;
      tools::Sha256 hash;
      hash.Update({piece.data, piece.size});
      fileDigests[piece.file->file] = hash.FinishHex();
    }
  });
  std::string error;
  {
    tools::PackOutput out;
    error = out.Create(outPath);
    if (error.empty()) error = out.Skip(headers.size());
    // pieces[0] is the headers.
    for (size_t i = 1; error.empty() && i < pieces.size(); ++i) {
      const Piece& piece = pieces[i];
      if (piece.file) {
        error = out.AppendFile(piece.file->file, *piece.mapped);
      } else if (piece.data) {
        error = out.Write(piece.data, piece.size);
      } else {
        Feed(piece, 0, piece.size, [&](std::span<const uint8_t> b) {
          if (error.empty()) error = out.Write(b.data(), b.size());
        });
      }
    }
    headersStamped.wait();
    if (error.empty()) error = out.WriteAt(0, headers.data(), headers.size());
    if (error.empty()) error = out.Close();
  }
  fileHasher.join();
  copied.set_value();
  if (written) written->fileSha256 = std::move(fileDigests);
  // The digest often ends after the copy: what follows the write runs
  // beside it.
  for (size_t i = 0; error.empty() && i < stamps.size(); ++i) {
    const auto& [r, before] = stamps[i];
    tools::FileStamp after;
    if (!tools::StampOf(r->file, after) || !(after == before)) {
      error = tools::PathToUtf8(r->file) + " changed while being packed";
    }
  }
  if (error.empty() && afterWrite) error = afterWrite();
  hasher.join();
  if (!error.empty()) return error;
  if (written) {
    written->size = length;
    written->sha256 = digest.FinishHex();
  }
  return {};
}

}  // namespace qpatch::pe
