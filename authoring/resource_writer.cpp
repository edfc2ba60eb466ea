#include "authoring/resource_writer.h"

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

using namespace layout;

constexpr uint32_t kDataAlignment = 8;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t AlignUp(uint64_t v, uint32_t a) { return (v + a - 1) / a * a; }

// The output as pieces in file order: bytes in memory (the stub's, the new
// headers and table, a mapped payload) or a run of zeros.
struct Piece {
  const uint8_t* data = nullptr;  // null: size zero bytes
  size_t size = 0;
  const Resource* file = nullptr;  // a payload, copied by the kernel
  const authoring::PayloadFile* mapped = nullptr;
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
  if (total > authoring::kMaxInstallerPatchBytes) {
    return "the resources take " + std::to_string(total) + " bytes, more than an installer carries (" +
           std::to_string(authoring::kMaxInstallerPatchBytes) + ")";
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
  std::vector<std::unique_ptr<authoring::PayloadFile>> mappings;
  std::vector<std::pair<const Resource*, authoring::FileStamp>> stamps;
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
    const std::string name = authoring::PathToUtf8(r.file);
    authoring::FileStamp stamp;
    auto mapped = std::make_unique<authoring::PayloadFile>();
    if (!authoring::StampOf(r.file, stamp)) return "cannot read " + name;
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
  authoring::Sha256 digest;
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
      authoring::Sha256 hash;
      hash.Update({piece.data, piece.size});
      fileDigests[piece.file->file] = hash.FinishHex();
    }
  });
  std::string error;
  {
    authoring::PackOutput out;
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
    authoring::FileStamp after;
    if (!authoring::StampOf(r->file, after) || !(after == before)) {
      error = authoring::PathToUtf8(r->file) + " changed while being packed";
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
