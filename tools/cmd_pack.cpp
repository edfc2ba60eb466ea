// qpatch pack PATCH_DIR -o OUT.exe [--stub STUB.exe] [--no-check]: an
// installer for a patch folder, without a Windows toolchain, refused when
// the installer could not install from the folder; and qpatch unpack
// INSTALLER.exe -o PATCH_DIR, its patch folder again.
#include <cstdio>
#include <memory>
#include <string>

#include "authoring/ship/pack.h"
#include "authoring/system/file_io.h"
#include "authoring/system/platform.h"
#include "tools/command.h"

namespace qpatch::tools {
namespace {

// Declares two subcommands, one that turns a patch folder into an installer and one that does the
// reverse. Each binds its options to a shared struct, and its lambda converts the paths, arms the
// interrupt exit, makes one library call and turns the result into messages and an exit code.
// Warnings and problems go to stderr, while the printed summary of what was written appears only
// on success. PackExitCode maps the library's fault to the code the process returns.
int PackExitCode(PackFault fault) {
  switch (fault) {
    case PackFault::kNone: return EXIT_PACK_OK;
    case PackFault::kWouldNotInstall: return EXIT_PACK_WOULD_NOT_INSTALL;
    // An output that cannot be used is a matter of the arguments, so it shares the usage code
    // instead of the pack failure code.
    case PackFault::kBadOutput: return EXIT_USAGE;
    // Leaves the switch for the return below, which also serves a value outside the enumerators.
    // With no default label, a compiler can warn when a new fault is not handled here.
    case PackFault::kUnreadable: break;
  }
  return EXIT_PACK_FAILED;
}

void PrintPacked(const std::filesystem::path& out, const PackResult& result) {
  std::printf("installer: %s (%llu bytes)\n", PathToUtf8(out).c_str(), static_cast<unsigned long long>(result.size));
  // Only the file name goes with the digest: for out/a.exe the line above shows out/a.exe and the
  // digest is listed for a.exe.
  PrintDigests({{result.sha256, PathToUtf8(out.filename())}});
}

}  // namespace

Command AddPackCommand(CLI::App& parent) {
  struct Options {
    std::string patchDir;
    std::string out;
    std::string stub;
    bool noCheck = false;
    bool force = false;
    Jobs jobs{};
  };
  // Shared because CLI11 keeps references to these fields until it parses, after this function has
  // returned; the lambda below is then the owner that keeps them alive.
  auto options = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand(
      "pack", "Stamp a patch folder (config.txt, payload-1601.bin, ...) into the installer stub.");
  app->add_option("PATCH_DIR", options->patchDir, "Patch folder, as `qpatch build` writes it")
      ->required();
  app->add_option("-o,--output", options->out, "Installer to write")->required();
  app->add_option("--stub", options->stub,
                  std::string("Installer stub (default: ") + kStubName + " beside qpatch)");
  app->add_flag("--no-check", options->noCheck,
                "Pack even what the installer could not install from (for tests of damaged "
                "installers); the problems are printed as warnings, and the image checksum is left 0 "
                "(never stamped), so that it vouches for nothing");
  app->add_flag("--force", options->force,
                "Replace a file at OUT that is not an installer made by qpatch pack");
  AddJobsOption(app, options->jobs, "Threads that decode and checksum (default: all cores)");
  app->footer(
      "config.txt is read as the installer reads it, and every payload's records and image "
      "headers are walked; each file is held against SHA256SUMS as it is copied (without "
      "SHA256SUMS, a warning, and every block is decoded first). Prints the installer's path, "
      "size and SHA-256.\n" +
      ExitCodesHelp("pack"));
  return {app, [options] {
            PackRequest request;
            request.patchDir = PathFromUtf8(options->patchDir);
            // An empty string means --stub was not given, so it selects the default stub.
            request.stub = options->stub.empty() ? DefaultStub() : PathFromUtf8(options->stub);
            request.out = PathFromUtf8(options->out);
            // The option is negative and the request positive: noCheck stays false unless the flag
            // is given, which makes check true.
            request.check = !options->noCheck;
            request.force = options->force;
            request.threads = options->jobs;
            // Has to come before PackInstaller, or an interrupt during packing would not end with
            // this code and message.
            ExitOnInterrupt(EXIT_PACK_INTERRUPTED, "qpatch pack: interrupted: OUT is left as it was\n");
            const PackResult result = PackInstaller(request);
            // Printed before the fault is looked at, so a refused pack shows its warnings too.
            PrintProblems(stderr, "qpatch pack: warning: ", result.warnings);
            if (result.fault != PackFault::kNone) {
              PrintProblems(stderr, "qpatch pack: ", result.problems);
              PrintProblem(stderr, "qpatch pack: ", result.problem);
              return PackExitCode(result.fault);
            }
            PrintPacked(request.out, result);
            return EXIT_PACK_OK;
          }};
}

Command AddUnpackCommand(CLI::App& parent) {
  struct Options {
    std::string installer;
    std::string patchDir;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand(
      "unpack", "Write the patch folder an installer carries (config.txt, payload-1601.bin, ...).");
  app->add_option("INSTALLER", options->installer, "Installer, as `qpatch pack` writes it")
      ->required();
  app->add_option("-o,--output", options->patchDir, "Patch folder to write")->required();
  app->add_flag("--force", options->force, "Replace the patch files of a folder that is not empty");
  app->footer(
      "Any installer whose resources read, signed ones too; SHA256SUMS is written beside the "
      "patch files when the image checksum matches. What the installer could not install "
      "from is printed as a warning. Prints the folder and the files written. " +
      ExitCodesHelp("unpack"));
  return {app, [options] {
            // Armed before the unpacking starts, for the same reason as in pack but with unpack's
            // own exit code.
            ExitOnInterrupt(EXIT_UNPACK_INTERRUPTED, "qpatch: unpack: interrupted: PATCH_DIR is left as it was\n");
            const UnpackResult result = UnpackInstaller(PathFromUtf8(options->installer),
                                                        PathFromUtf8(options->patchDir), options->force);
            // Tested before the warnings are printed, so a failed unpack reports its problem alone
            // and prints no folder line. Pack does it the other way round, warnings first.
            if (!result.problem.empty()) {
              PrintProblem(stderr, "qpatch: unpack: ", result.problem);
              // A locked output gets the usage code, as a bad output does in pack; other problems
              // count as a failed unpack.
              return result.problem.code == ProblemCode::kOutputLocked ? EXIT_USAGE : EXIT_UNPACK_FAILED;
            }
            PrintProblems(stderr, "qpatch unpack: warning: ", result.warnings);
            std::printf("patch folder: %s\n", options->patchDir.c_str());
            // Each entry pairs a file's name with its size in bytes.
            for (const auto& [name, size] : result.written) {
              std::printf("  %s (%llu bytes)\n", name.c_str(), static_cast<unsigned long long>(size));
            }
            return EXIT_UNPACK_OK;
          }};
}

}  // namespace qpatch::tools
