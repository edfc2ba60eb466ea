// qpatch pack PATCH_DIR -o OUT.exe [--stub STUB.exe]: an installer for a
// patch folder, without a Windows toolchain; and qpatch unpack INSTALLER.exe
// -o PATCH_DIR, its patch folder again.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/command.h"
#include "tools/file_io.h"
#include "tools/pack.h"

namespace qpatch::tools {

Command AddPackCommand(CLI::App& parent) {
  struct Options {
    std::string patchDir;
    std::string out;
    std::string stub;
  };
  auto options = std::make_shared<Options>();
  CLI::App* app = parent.add_subcommand(
      "pack", "Stamp a patch folder (config.txt, payload-1601.bin, ...) into the installer stub.");
  app->add_option("PATCH_DIR", options->patchDir, "Patch folder, as `qpatch build` writes it")
      ->required();
  app->add_option("-o,--output", options->out, "Installer to write")->required();
  app->add_option("--stub", options->stub,
                  std::string("Installer stub (default: ") + kStubName + " beside qpatch)");
  app->footer(
      "Exit codes: 0 written, 1 the stub or the patch folder cannot be read or OUT cannot be "
      "written (nothing is left at OUT), 64 usage error.");
  return {app, [options] {
            const std::filesystem::path stub =
                options->stub.empty() ? DefaultStub() : PathFromUtf8(options->stub);
            const std::string error =
                PackInstaller(PathFromUtf8(options->patchDir), stub, PathFromUtf8(options->out));
            if (!error.empty()) {
              std::fprintf(stderr, "qpatch: pack: %s\n", error.c_str());
              return EXIT_PACK_FAILED;
            }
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
      "Any installer whose resources read, signed ones too. Exit codes: 0 written, 1 the "
      "installer carries no patch or cannot be read, or PATCH_DIR cannot be written, 64 usage "
      "error.");
  return {app, [options] {
            const std::string error = UnpackInstaller(PathFromUtf8(options->installer),
                                                      PathFromUtf8(options->patchDir), options->force);
            if (!error.empty()) {
              std::fprintf(stderr, "qpatch: unpack: %s\n", error.c_str());
              return EXIT_UNPACK_FAILED;
            }
            return EXIT_UNPACK_OK;
          }};
}

}  // namespace qpatch::tools
