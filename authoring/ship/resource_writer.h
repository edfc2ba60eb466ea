// Rewrites the resource section of a PE32+ executable: writes a copy of a
// stub that pe/image_reader.h read (ReadStub, whose checks keep to layouts
// that can be rewritten without touching code) whose resources are the
// given set, with the section headers, image size, data directory and
// checksum that describe them. Portable C++ over authoring/system/platform.h's
// source and output files. The stub and the resources' sources are the
// caller's and only read; called from one thread, the writer's passes run
// as jobs on the work pool (authoring/system/work_pool.h), and its memory does
// not grow with the files it copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "authoring/system/jobs.h"
#include "pe/image_reader.h"

namespace qpatch::authoring {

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

// Where the resource section's parts go, from the section's start: every
// directory breadth first, the data entries, the names, then the data, each
// 8-byte aligned; the stub's own resources' data first, then the files'
// smallest first (an output cut short keeps what says it is damaged).
struct ResourceLayout {
  std::vector<uint8_t> table;     // the directories, data entries and names
  std::vector<size_t> dataOrder;  // the resources' data in file order
  std::vector<uint32_t> dataAt;   // per resource, its data's offset
  uint64_t size = 0;              // the section's bytes
};

// Sorts resources into the tree's order and lays them out for a section at
// sectionRva. An empty string, or why they cannot go in one: two that share
// type, name and language, or more bytes than an installer carries.
[[nodiscard]] std::string LayOutResources(std::vector<pe::Resource>& resources, uint32_t sectionRva,
                                          ResourceLayout& layout);

// The bytes of stub before its resource section, rewritten for a resource
// section of total bytes: its sizes, the sections after it moved
// behind it, the data directories, the image's and the initialized data's
// sizes; the checksum 0.
[[nodiscard]] std::vector<uint8_t> HeadersFor(const pe::Stub& stub, uint64_t total);

// Writes a copy of stub with exactly resources in its resource section to
// out (replacing it), its image checksum stamped (0, never stamped, without
// stampChecksum), runs afterWrite when
// given, and fills written when given. An empty string on success,
// otherwise what went wrong; out may then be partly written. Deterministic:
// the same stub and resources give the same bytes. Each file is read in
// pieces by four passes on the work pool: the checksum (itself on several
// threads), each file's digest, the copy of everything after the headers
// (by the kernel where it can) and, once the checksum is stamped, the
// output's digest; the headers, which carry the checksum, are written last,
// and afterWrite runs beside the output's digest. threads bounds the
// checksum's threads; the bytes never depend on it.
[[nodiscard]] std::string WriteWithResources(const pe::Stub& stub, std::vector<pe::Resource> resources,
                                             const std::filesystem::path& out,
                                             WrittenImage* written = nullptr,
                                             const AfterWrite& afterWrite = {}, bool stampChecksum = true,
                                             Jobs threads = {});

}  // namespace qpatch::authoring
