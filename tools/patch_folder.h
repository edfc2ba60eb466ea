// The patch folder as qpatch build writes it and qpatch verify and pack read
// it: config.txt and payload-1601.bin, payload-1602.bin, ... The installer
// stops at the first missing id, so the payloads are only ever taken as an
// unbroken run from 1601. Pure but for the folder listing; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/file_io.h"

namespace qpatch::tools {

inline constexpr const char* kConfigFileName = "config.txt";
inline constexpr uint16_t kFirstPayloadId = 1601;

// "payload-<id>.bin".
std::string PayloadFileName(uint32_t id);

// The payload files of dir in id order, ids 1601, 1602, ... An empty string
// on success; otherwise the message: dir cannot be listed, has no
// payload-1601.bin, or has a payload after a gap (which the installer would
// never reach). Only names exactly as PayloadFileName writes them count.
[[nodiscard]] std::string ListPayloads(const fs::path& dir, std::vector<fs::path>& out);

}  // namespace qpatch::tools
