// qpatch list PAYLOAD... [--json]: the records of payload files, read the
// way the applier reads them, without touching any file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "authoring/ship/patch_check.h"
#include "authoring/ship/record_text.h"
#include "authoring/system/platform.h"
#include "format/image_header.h"
#include "format/record.h"
#include "patch/apply_records.h"
#include "tools/command.h"
#include "tools/json_output.h"

namespace qpatch::tools {
namespace {

struct ListOptions {
  std::vector<std::string> payloads;
  bool json = false;
};

// What the image header of a whole-file record says; readable once its 12
// bytes are there, even when no reader would open it.
struct ImageSummary {
  bool readable;
  uint64_t decodedSize;
  uint64_t blocks;  // 0 with a block size of 0, which no reader accepts
};

ImageSummary SummarizeImage(const PatchRecord& record) {
  ImageHeader header;
  const int fault = DecodeImageHeader(record.data, record.dataSize, &header);
  return {fault != IMAGE_CUT_HEADER, header.size, header.blockCount};
}

void PrintText(uint32_t index, const PatchRecord& record) {
  std::printf("%u\t%s\t%s\t%llu", index, KindName(record.kind), DisplayName(record).c_str(),
              static_cast<unsigned long long>(record.dataSize));
  if (record.kind == RECORD_IN_PLACE) {
    std::printf("\toffset=%llu\n", static_cast<unsigned long long>(record.offset));
    return;
  }
  const ImageSummary image = SummarizeImage(record);
  if (!image.readable) {
    std::printf("\tdecoded=?\tblocks=?\n");
  } else {
    std::printf("\tdecoded=%llu\tblocks=%llu\n", static_cast<unsigned long long>(image.decodedSize),
                static_cast<unsigned long long>(image.blocks));
  }
}

void PrintJson(const std::string& payload, uint32_t index, const PatchRecord& record) {
  Json line = {{"payload", payload},
               {"index", index},
               {"kind", KindName(record.kind)},
               {"name", DisplayName(record)},
               {"stored", record.dataSize}};
  if (record.kind == RECORD_IN_PLACE) {
    line["offset"] = record.offset;
  } else {
    const ImageSummary image = SummarizeImage(record);
    line["decoded"] = image.readable ? Json(image.decodedSize) : Json();
    line["blocks"] = image.readable ? Json(image.blocks) : Json();
  }
  PrintJsonLine(line);
}

// Told on stderr, and with json also as a line of its own on stdout, after
// the records listed before it.
// The problem's path is the payload; the error, its text after the path.
int Fail(const ListOptions& options, const Problem& problem, int code) {
  if (options.json) {
    PrintJsonLine({{"payload", problem.path}, {"error", ProblemWhy(problem)}, {"code", code}});
  }
  std::fflush(stdout);
  PrintProblem(stderr, "qpatch: ", problem);
  return code;
}

int RunList(const ListOptions& options) {
  for (const std::string& payload : options.payloads) {
    PayloadFile file;
    const std::string error = file.Open(payload);
    if (!error.empty()) {
      return Fail(options, Problem(ProblemCode::kPayloadUnopened, Side::kNone, payload, error),
                  EXIT_LIST_UNREADABLE);
    }
    if (const std::string what = NotAPayload({file.data(), file.size()}); !what.empty()) {
      return Fail(options, Problem(ProblemCode::kNotAPayloadFile, Side::kNone, payload, what),
                  EXIT_LIST_UNREADABLE);
    }
    if (!options.json && options.payloads.size() > 1) std::printf("%s:\n", payload.c_str());

    PatchRecord record;
    RecordCursor cursor(file.data(), file.size());
    while (!cursor.AtEnd()) {
      const uint32_t index = cursor.index();
      if (cursor.Next(&record) != FAULT_NONE) {
        return Fail(options,
                    Problem(ProblemCode::kRecordStopped, Side::kNone, payload, {}, {},
                            FailureText(file.data(), file.size(), {index, cursor.offset()}, APPLY_CORRUPT)),
                    EXIT_LIST_MALFORMED);
      }
      if (options.json) {
        PrintJson(payload, index, record);
      } else {
        PrintText(index, record);
      }
    }
  }
  return EXIT_LIST_OK;
}

}  // namespace

Command AddListCommand(CLI::App& parent) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* app = parent.add_subcommand("list", "List the records of payload files.");
  app->add_option("PAYLOAD", options->payloads, "Payload files (blobs of patch records)")->required();
  app->add_flag("--json", options->json,
                "One JSON object per record and line; an error as a last line "
                "{\"payload\", \"error\", \"code\"}");
  app->footer(
      "Text columns: index, kind, name, stored size, then offset=N (in-place) or decoded=N "
      "blocks=N (whole file, from the image header). " +
      ExitCodesHelp("list"));
  return {app, [options] { return RunList(*options); }};
}

}  // namespace qpatch::tools
