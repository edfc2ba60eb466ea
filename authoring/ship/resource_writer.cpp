#include "authoring/ship/resource_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "authoring/system/file_io.h"
#include "authoring/system/limits.h"
#include "authoring/system/platform.h"
#include "authoring/system/sha256.h"
#include "authoring/system/work_pool.h"
#include "pe/image_checksum.h"

namespace qpatch::authoring {

using pe::Resource;
using pe::Stub;

namespace {

using namespace pe::layout;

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
// headers and table), a run of zeros, or a resource's file.
struct Piece {
  const uint8_t* data = nullptr;  // null without a source: size zero bytes
  size_t size = 0;
  const Resource* file = nullptr;  // a file's resource, read from source
  const authoring::SourceFile* source = nullptr;
};

// The work pool carries a job's failure as a problem: here the words of
// the file reader or writer that failed, which name the file, handed back
// as the writer's message once the pool is done.
authoring::Problem PartFailure(std::string words) {
  if (words.empty()) return {};
  return authoring::Problem(authoring::ProblemCode::kInstallerPartFailed, authoring::Side::kNone, {},
                            std::move(words));
}

// What a pass reads of a file at a time: each pass holds one such buffer
// per thread, whatever the payload's size, and the piece is still in the
// core's cache when it is summed or hashed.
constexpr size_t kReadPieceBytes = size_t{256} << 10;

// Passes bytes [from, from + n) of piece to sink, in spans; a file's through
// buffer. An empty string, or why the file could not be read.
template <typename Sink>
std::string Feed(const Piece& piece, uint64_t from, uint64_t n, std::vector<uint8_t>& buffer, Sink&& sink) {
  static const uint8_t kZeros[4096] = {};
  if (piece.source) {
    buffer.resize(kReadPieceBytes);
    for (uint64_t at = from, end = from + n; at < end;) {
      const auto k = static_cast<size_t>(std::min<uint64_t>(end - at, buffer.size()));
      if (std::string error = piece.source->ReadAt(at, {buffer.data(), k}); !error.empty()) return error;
      sink(std::span<const uint8_t>(buffer.data(), k));
      at += k;
    }
    return {};
  }
  if (piece.data) {
    sink(std::span<const uint8_t>(piece.data + from, static_cast<size_t>(n)));
    return {};
  }
  for (uint64_t left = n; left > 0;) {
    const auto k = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
    sink(std::span<const uint8_t>(kZeros, k));
    left -= k;
  }
  return {};
}

// Calls share(piece, offset, n) for each piece's share of bytes [from, to)
// of the output, in file order, its n bytes from offset in the piece;
// stops at the first share that returns an error, and returns it.
template <typename Share>
std::string ForEachShare(const std::vector<Piece>& pieces, uint64_t from, uint64_t to, Share&& share) {
  uint64_t at = 0;
  for (const Piece& piece : pieces) {
    if (at >= to) break;
    const uint64_t begin = std::max(at, from), end = std::min(at + piece.size, to);
    if (begin < end) {
      if (std::string error = share(piece, begin - at, end - begin); !error.empty()) return error;
    }
    at += piece.size;
  }
  return {};
}

// Feed over bytes [from, to) of the output, across pieces.
template <typename Sink>
std::string FeedRange(const std::vector<Piece>& pieces, uint64_t from, uint64_t to, std::vector<uint8_t>& buffer,
                      Sink&& sink) {
  return ForEachShare(pieces, from, to, [&](const Piece& piece, uint64_t offset, uint64_t n) {
    return Feed(piece, offset, n, buffer, sink);
  });
}

// A hash's pass: one thread reads ahead, in pieces of this size, while the
// hash (which no core runs at the speed the page cache copies) takes them
// in order, so that it never waits for a read.
constexpr uint64_t kStreamPieceBytes = uint64_t{1} << 20;
constexpr size_t kStreamPiecesAhead = 4;

// Feeds bytes [from, to) of the output to sink in order, on the calling
// thread, as the work pool reads them ahead; an empty string, or why a
// file could not be read.
template <typename Sink>
std::string StreamRange(const std::vector<Piece>& pieces, uint64_t from, uint64_t to, Sink&& sink) {
  const auto count = static_cast<size_t>((to - from + kStreamPieceBytes - 1) / kStreamPieceBytes);
  std::vector<std::vector<uint8_t>> slots(kStreamPiecesAhead);
  return authoring::ProblemText(authoring::RunOrdered(
      count, {2, kStreamPiecesAhead},
      [&](size_t i, size_t) {
        const uint64_t begin = from + i * kStreamPieceBytes, end = std::min(to, begin + kStreamPieceBytes);
        std::vector<uint8_t>& slot = slots[i % kStreamPiecesAhead];
        slot.resize(static_cast<size_t>(end - begin));
        // A file's share is read straight into the slot.
        uint8_t* into = slot.data();
        return PartFailure(
            ForEachShare(pieces, begin, end, [&](const Piece& piece, uint64_t offset, uint64_t n) {
              const auto k = static_cast<size_t>(n);
              std::string error;
              if (piece.source) {
                error = piece.source->ReadAt(offset, {into, k});
              } else if (piece.data) {
                std::memcpy(into, piece.data + offset, k);
              } else {
                std::memset(into, 0, k);
              }
              into += k;
              return error;
            }));
      },
      [&](size_t i) {
        sink(std::span<const uint8_t>(slots[i % kStreamPiecesAhead]));
        return true;
      }));
}

// The checksum is summed in parts of this size on up to
// Jobs::kChecksumMost threads of the work pool, taken in turn, so that a
// thread that starts late (on a busy machine) takes fewer parts rather
// than holding up a share of its own; the parts are joined in file order.
constexpr uint64_t kChecksumPieceBytes = uint64_t{1} << 20;

// The image checksum of the pieces, length bytes in all, taken as one file;
// an empty string, or why a file could not be read. A pass over the whole
// output before its digest can start, so it is the one spread over cores.
std::string ChecksumOf(const std::vector<Piece>& pieces, uint64_t length, uint64_t field, uint32_t* checksum,
                       Jobs budget) {
  const auto parts =
      static_cast<size_t>(std::max<uint64_t>(1, (length + kChecksumPieceBytes - 1) / kChecksumPieceBytes));
  const auto threads = static_cast<unsigned>(budget.ForChecksum(parts));
  // A part's sum waits in its slot until the parts before it are joined.
  const size_t window = 2 * size_t{threads};
  std::vector<pe::ChecksumSum> slots(window, pe::ChecksumSum(field));
  std::vector<std::vector<uint8_t>> buffers(threads);
  pe::ChecksumSum total(field);
  std::string error = authoring::ProblemText(authoring::RunOrdered(
      parts, {static_cast<int>(threads), window},
      [&](size_t i, size_t worker) {
        const uint64_t from = i * kChecksumPieceBytes, to = std::min(length, from + kChecksumPieceBytes);
        pe::ChecksumSum& sum = slots[i % window];
        sum = pe::ChecksumSum(field, from);
        return PartFailure(
            FeedRange(pieces, from, to, buffers[worker], [&](std::span<const uint8_t> b) { sum.Add(b); }));
      },
      [&](size_t i) {
        // The parts are adjacent by construction, so every join succeeds.
        (void)total.Join(slots[i % window]);
        return true;
      }));
  *checksum = total.Value();
  return error;
}

}  // namespace

std::string LayOutResources(std::vector<Resource>& resources, uint32_t sectionRva, ResourceLayout& layout) {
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
  std::map<pe::ResourceKey, std::map<pe::ResourceKey, std::vector<size_t>>> tree;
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
    for (const pe::ResourceKey* key : {&r.type, &r.name}) {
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
  std::vector<size_t>& dataOrder = layout.dataOrder;
  dataOrder.resize(resources.size());
  for (size_t i = 0; i < dataOrder.size(); ++i) dataOrder[i] = i;
  auto placeKey = [&](size_t i) { return std::pair(!resources[i].file.empty(), resources[i].size); };
  std::stable_sort(dataOrder.begin(), dataOrder.end(),
                   [&](size_t a, size_t b) { return placeKey(a) < placeKey(b); });
  uint64_t total = AlignUp(size, kDataAlignment);
  std::vector<uint32_t>& dataAt = layout.dataAt;
  dataAt.assign(resources.size(), 0);
  for (const size_t i : dataOrder) {
    dataAt[i] = static_cast<uint32_t>(total);
    total = AlignUp(total + resources[i].size, kDataAlignment);
  }
  if (total > kMaxInstallerPatchBytes) {
    return "the resources take " + std::to_string(total) + " bytes, more than an installer carries (" +
           std::to_string(kMaxInstallerPatchBytes) + ")";
  }

  std::vector<uint8_t>& table = layout.table;
  table.assign(size, 0);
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
        Put32(table, entry, sectionRva + dataAt[i]);
        Put32(table, entry + 4, resources[i].size);
        Put32(table, entry + 8, resources[i].codePage);
      }
    }
  }
  for (const auto& [name, at] : nameAt) {
    Put16(table, at, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i) Put16(table, at + 2 + 2 * i, name[i]);
  }

  layout.size = total;
  return {};
}

std::vector<uint8_t> HeadersFor(const Stub& s, uint64_t total) {
  // Headers: the resource section grows or shrinks in place; the sections
  // after it (the base relocations) move behind it.
  const Section rsrc = SectionAt(s, s.resourceSection);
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
  return headers;
}

namespace {

// The output as pieces in file order. Each file is opened once, its
// stamp taken first and compared once its bytes are in, so that the
// checksum, the digests and the copy, each a pass over it of its own,
// are known to have read the same bytes; a file that changes meanwhile is
// refused.
struct OutputPieces {
  std::vector<std::unique_ptr<authoring::SourceFile>> sources;
  std::vector<std::pair<const Resource*, authoring::FileStamp>> stamps;
  std::vector<Piece> pieces;
  uint64_t length = 0;
};

// The pieces of the output of stub s with resources laid out as layout says,
// headers the ones HeadersFor gave; the files are opened and stamped.
std::string GatherPieces(const Stub& s, const std::vector<Resource>& resources, const ResourceLayout& layout,
                         const std::vector<uint8_t>& headers, OutputPieces& out) {
  const Section rsrc = SectionAt(s, s.resourceSection);
  const auto newRawSize = static_cast<uint32_t>(AlignUp(layout.size, s.fileAlignment));
  auto add = [&](Piece piece) {
    if (piece.size == 0) return;
    out.pieces.push_back(piece);
    out.length += piece.size;
  };
  auto padTo = [&](uint64_t to) { add({nullptr, static_cast<size_t>(to - out.length)}); };
  add({headers.data(), headers.size()});
  add({layout.table.data(), layout.table.size()});
  for (const size_t i : layout.dataOrder) {
    const Resource& r = resources[i];
    padTo(uint64_t{rsrc.rawPointer} + layout.dataAt[i]);
    if (r.file.empty()) {
      add({s.image.data() + r.stubOffset, r.size});
      continue;
    }
    const std::string name = authoring::PathToUtf8(r.file);
    authoring::FileStamp stamp;
    auto source = std::make_unique<authoring::SourceFile>();
    if (!authoring::StampOf(r.file, stamp)) return "cannot read " + name;
    if (std::string error = source->Open(r.file); !error.empty()) return error;
    if (stamp.size != r.size) return name + " changed while being packed";
    add({nullptr, r.size, &r, source.get()});
    out.sources.push_back(std::move(source));
    out.stamps.emplace_back(&r, stamp);
  }
  padTo(uint64_t{rsrc.rawPointer} + newRawSize);
  for (uint16_t i = s.resourceSection + 1; i < s.sectionCount; ++i) {
    const Section sec = SectionAt(s, i);
    add({s.image.data() + sec.rawPointer, sec.rawSize});
  }
  return {};
}

// The headers come first in the file and carry the checksum of all of
// it, and the output's digest must begin with them. So four jobs on the
// work pool, each a pass of its own: the checksum, each file's own digest
// (for pack to hold against the patch folder's SHA256SUMS), the copy of
// everything after the headers (by the kernel where it can), and the
// output's digest. At most three run at once, so the digest starts only
// once the checksum is stamped into the headers; the headers are written
// last, once the copy is done, and afterWrite then runs beside the
// digest. With one thread they run in that order.
std::string WritePasses(const Stub& s, const OutputPieces& o, std::vector<uint8_t>& headers,
                        const std::filesystem::path& outPath, WrittenImage* written,
                        const AfterWrite& afterWrite, bool stampChecksum, Jobs threads) {
  enum Job : size_t { kChecksum, kFileDigests, kCopy, kDigest, kJobs };
  const uint64_t checksumAt = s.optionalHeader + kOptCheckSum;
  authoring::PackOutput out;
  std::string error = out.Create(outPath);
  if (error.empty()) error = out.Skip(headers.size());
  if (!error.empty()) return error;
  uint32_t checksum = 0;
  std::map<std::filesystem::path, std::string> fileDigests;
  authoring::Sha256 digest;
  std::vector<uint8_t> copyBuffer;  // the copy's own, for its runs of zeros
  auto job = [&](size_t index, size_t) -> std::string {
    switch (index) {
      case kChecksum:
        return ChecksumOf(o.pieces, o.length, checksumAt, &checksum, threads);
      case kFileDigests: {
        uint64_t at = 0;
        for (const Piece& piece : o.pieces) {
          at += piece.size;
          if (piece.file == nullptr) continue;
          authoring::Sha256 hash;
          if (std::string e = StreamRange(o.pieces, at - piece.size, at,
                                          [&](std::span<const uint8_t> b) { hash.Update(b); });
              !e.empty()) {
            return e;
          }
          fileDigests[piece.file->file] = hash.FinishHex();
        }
        return {};
      }
      case kCopy:
        // The first piece is the headers.
        for (size_t i = 1; i < o.pieces.size(); ++i) {
          const Piece& piece = o.pieces[i];
          std::string e;
          if (piece.source) {
            e = out.AppendFile(*piece.source, piece.size);
          } else {
            (void)Feed(piece, 0, piece.size, copyBuffer, [&](std::span<const uint8_t> b) {
              if (e.empty()) e = out.Write(b.data(), b.size());
            });
          }
          if (!e.empty()) return e;
        }
        return {};
      default:
        return StreamRange(o.pieces, 0, o.length, [&](std::span<const uint8_t> b) { digest.Update(b); });
    }
  };
  auto consume = [&](size_t index) {
    if (index == kChecksum) Put32(headers, checksumAt, stampChecksum ? checksum : 0);
    if (index != kCopy) return true;
    error = out.WriteAt(0, headers.data(), headers.size());
    if (error.empty()) error = out.Close();
    if (written) written->fileSha256 = std::move(fileDigests);
    for (size_t i = 0; error.empty() && i < o.stamps.size(); ++i) {
      const auto& [r, before] = o.stamps[i];
      authoring::FileStamp after;
      if (!authoring::StampOf(r->file, after) || !(after == before)) {
        error = authoring::PathToUtf8(r->file) + " changed while being packed";
      }
    }
    if (error.empty() && afterWrite) error = afterWrite();
    return error.empty();
  };
  if (std::string failed = authoring::ProblemText(authoring::RunOrdered(
          kJobs, {static_cast<int>(kJobs) - 1, kJobs - 1},
          [&](size_t index, size_t worker) { return PartFailure(job(index, worker)); }, consume));
      error.empty()) {
    error = std::move(failed);
  }
  if (!error.empty()) return error;
  if (written) {
    written->size = o.length;
    written->sha256 = digest.FinishHex();
  }
  return {};
}

}  // namespace

std::string WriteWithResources(const Stub& s, std::vector<Resource> resources,
                               const std::filesystem::path& outPath, WrittenImage* written,
                               const AfterWrite& afterWrite, bool stampChecksum, Jobs threads) {
  ResourceLayout layout;
  if (std::string error = LayOutResources(resources, SectionAt(s, s.resourceSection).virtualAddress, layout);
      !error.empty()) {
    return error;
  }
  std::vector<uint8_t> headers = HeadersFor(s, layout.size);
  OutputPieces pieces;
  if (std::string error = GatherPieces(s, resources, layout, headers, pieces); !error.empty()) return error;
  return WritePasses(s, pieces, headers, outPath, written, afterWrite, stampChecksum, threads);
}
}  // namespace qpatch::authoring
