// qpatch list PAYLOAD... [--json]: the records of payload files, read the
// way the applier reads them, without touching any file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "authoring/ship/patch_source.h"
#include "authoring/ship/record_rows.h"
#include "authoring/ship/record_text.h"
#include "authoring/system/platform.h"
#include "format/record.h"
#include "tools/command.h"
#include "tools/json_output.h"

namespace qpatch::tools {
namespace {

// Registers the list subcommand and runs it. Parsing fills one shared ListOptions; RunList then
// opens the payloads in the order given, pulls records one at a time from RecordRows and prints
// each as a tab-separated row or a JSON line. Nothing is collected first, so the records ahead of
// a bad one are already printed when Fail reports the problem. The first problem ends the run, and
// later payloads are not opened.
struct ListOptions {
  std::vector<std::string> payloads;
  bool json = false;
};

void PrintText(const RecordRow& row) {
  std::printf("%u\t%s\t%s\t%llu", row.index, KindName(row.kind), row.name.c_str(),
              static_cast<unsigned long long>(row.stored));
  // The first four columns are printed without a newline, so each of the three endings below has
  // to supply it.
  if (row.kind == RECORD_IN_PLACE) {
    std::printf("\toffset=%llu\n", static_cast<unsigned long long>(row.offset));
    return;
  }
  if (!row.imageReadable) {
    std::printf("\tdecoded=?\tblocks=?\n");
  } else {
    std::printf("\tdecoded=%llu\tblocks=%llu\n", static_cast<unsigned long long>(row.decodedSize),
                static_cast<unsigned long long>(row.blocks));
  }
}

void PrintJson(const std::string& payload, const RecordRow& row) {
  Json line = {{"payload", payload},
               {"index", row.index},
               {"kind", KindName(row.kind)},
               {"name", row.name},
               {"stored", row.stored}};
  if (row.kind == RECORD_IN_PLACE) {
    line["offset"] = row.offset;
  } else {
    // Json() is null, so a whole-file record whose image cannot be read still carries both keys;
    // the text row shows ? in the same case.
    line["decoded"] = row.imageReadable ? Json(row.decodedSize) : Json();
    line["blocks"] = row.imageReadable ? Json(row.blocks) : Json();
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
  // Keeps the rows ahead of the message when stdout and stderr go to the same terminal or log.
  std::fflush(stdout);
  PrintProblem(stderr, "qpatch: ", problem);
  return code;
}

int RunList(const ListOptions& options) {
  for (const std::string& payload : options.payloads) {
    PayloadFile file;
    if (const Problem p = OpenPayloadFile(payload, file); !p.empty())
      return Fail(options, p, EXIT_LIST_UNREADABLE);
    // Text rows do not name their payload, so several payloads need a heading each; JSON lines
    // carry the name themselves.
    if (!options.json && options.payloads.size() > 1) std::printf("%s:\n", payload.c_str());

    RecordRows rows({file.data(), file.size()});
    RecordRow row;
    // The loop ends at the last record and also when reading stops early; Stop, asked afterwards,
    // tells the two apart.
    while (rows.Next(row)) {
      if (options.json) {
        PrintJson(payload, row);
      } else {
        PrintText(row);
      }
    }
    if (const Problem p = rows.Stop(payload); !p.empty()) return Fail(options, p, EXIT_LIST_MALFORMED);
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
  // The captured shared pointer keeps the options alive after this function returns, since CLI11
  // writes into them only when it parses.
  return {app, [options] { return RunList(*options); }};
}

}  // namespace qpatch::tools
