// The installer stubs of the pe_stub fuzz target's seeds (fuzz/corpus,
// written by fuzz/make_corpus.py: small PE32+ images with a resource
// section) as test inputs. For test programs built with QPATCH_FUZZ_CORPUS;
// a path only, so any thread.
#pragma once

#include <filesystem>

namespace qpatch::testing {

inline std::filesystem::path StubSeed(const char* name) {
  return std::filesystem::path(QPATCH_FUZZ_CORPUS) / "pe_stub" / name;
}

}  // namespace qpatch::testing
