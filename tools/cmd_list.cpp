// qpatch list PAYLOAD... [--json]: the records of payload files, read the
// way the applier reads them, without touching any file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "patch/apply_records.h"
#include "patch/patch_record.h"
#include "tools/command.h"
#include "tools/platform.h"
#include "tools/record_text.h"

namespace qpatch::tools {
namespace {

struct ListOptions {
  std::vector<std::string> payloads;
  bool json = false;
};

// The image header of a whole-file record: u64 decoded size, u32 block size.
struct ImageHeader {
  bool readable;
  uint64_t decodedSize;
  uint64_t blocks;  // 0 with a block size of 0, which no reader accepts
};

ImageHeader ReadImageHeader(const PatchRecord& record) {
  if (record.dataSize < 12) return {false, 0, 0};
  uint64_t size = 0;
  uint32_t blockSize = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | record.data[i];
  for (int i = 11; i >= 8; --i) blockSize = blockSize << 8 | record.data[i];
  const uint64_t blocks = blockSize == 0 ? 0 : size / blockSize + (size % blockSize != 0 ? 1 : 0);
  return {true, size, blocks};
}

void PrintText(uint32_t index, const PatchRecord& record) {
  std::printf("%u\t%s\t%s\t%llu", index, KindName(record.kind), DisplayName(record).c_str(),
              static_cast<unsigned long long>(record.dataSize));
  if (record.kind == RECORD_IN_PLACE) {
    std::printf("\toffset=%llu\n", static_cast<unsigned long long>(record.offset));
    return;
  }
  const ImageHeader image = ReadImageHeader(record);
  if (!image.readable) {
    std::printf("\tdecoded=?\tblocks=?\n");
  } else {
    std::printf("\tdecoded=%llu\tblocks=%llu\n", static_cast<unsigned long long>(image.decodedSize),
                static_cast<unsigned long long>(image.blocks));
  }
}

void PrintJson(const std::string& payload, uint32_t index, const PatchRecord& record) {
  std::string line = "{\"payload\":" + JsonString(payload) + ",\"index\":" + std::to_string(index) +
                     ",\"kind\":\"" + KindName(record.kind) + "\",\"name\":" +
                     JsonString(DisplayName(record)) + ",\"stored\":" + std::to_string(record.dataSize);
  if (record.kind == RECORD_IN_PLACE) {
    line += ",\"offset\":" + std::to_string(record.offset);
  } else {
    const ImageHeader image = ReadImageHeader(record);
    line += image.readable ? ",\"decoded\":" + std::to_string(image.decodedSize) +
                                 ",\"blocks\":" + std::to_string(image.blocks)
                           : std::string(",\"decoded\":null,\"blocks\":null");
  }
  std::printf("%s}\n", line.c_str());
}

int RunList(const ListOptions& options) {
  for (const std::string& payload : options.payloads) {
    PayloadFile file;
    const std::string error = file.Open(payload);
    if (!error.empty()) {
      std::fprintf(stderr, "qpatch: %s: %s\n", payload.c_str(), error.c_str());
      return EXIT_PAYLOAD_UNREADABLE;
    }
    if (!options.json && options.payloads.size() > 1) std::printf("%s:\n", payload.c_str());

    PatchRecord record;
    uint32_t at = 0;
    for (uint32_t index = 0; at < file.size(); ++index) {
      uint32_t headerBytes = 0;
      const int fault = ReadPatchRecord(file.data() + at, file.size() - at, &record, &headerBytes);
      if (fault != FAULT_NONE) {
        std::fflush(stdout);
        std::fprintf(stderr, "qpatch: %s: %s\n", payload.c_str(),
                     FailureText(file.data(), file.size(), {index, at}, APPLY_CORRUPT).c_str());
        return APPLY_CORRUPT;
      }
      if (options.json) {
        PrintJson(payload, index, record);
      } else {
        PrintText(index, record);
      }
      at += headerBytes + static_cast<uint32_t>(record.dataSize);
    }
  }
  return 0;
}

}  // namespace

Command AddListCommand(CLI::App& parent) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* app = parent.add_subcommand("list", "List the records of payload files.");
  app->add_option("PAYLOAD", options->payloads, "Payload files (blobs of patch records)")->required();
  app->add_flag("--json", options->json, "One JSON object per record and line");
  app->footer(
      "Text columns: index, kind, name, stored size, then offset=N (in-place) or decoded=N "
      "blocks=N (whole file, from the image header). Exit codes: 0, 1 a payload cannot be "
      "read, 2 a malformed record (those before it are listed), 64 usage error.");
  return {app, [options] { return RunList(*options); }};
}

}  // namespace qpatch::tools
