// The install loop of qpatch apply and verify over payload bytes, wherever
// they lie (mapped files, an installer's resources): each payload in order
// through the installer's applier, stopping at the first that fails. The
// payloads' bytes are the caller's and only read. Runs on the calling
// thread (the applier's decoders aside).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "authoring/system/problem.h"
#include "format/version.h"
#include "patch/apply_records.h"

namespace qpatch::authoring {

struct PayloadBytes {
  std::string name;  // for messages: a path, or payload-1601.bin
  std::span<const uint8_t> bytes;
};

// Where the loop stopped: result APPLY_OK after the last payload, otherwise
// the failing payload's index, its result and the problem: kApplyFailed,
// detail the payload's name, reason the record's why (FailureText).
struct ApplyStop {
  size_t payload = 0;
  int result = APPLY_OK;
  Problem problem;
};

// Applies payloads in order with context; before(i) is called before
// payload i and applied(i, records) after it, when given. doneWith, when
// given, is handed the bytes of a payload that the applier has worked
// through, at each progress step and at the payload's end: for payloads
// that are file mappings to let those pages go (pe::ReleaseMappedPages),
// so that an install of any size holds little of them in memory.
[[nodiscard]] ApplyStop ApplyPayloads(const ApplyContext& context, std::span<const PayloadBytes> payloads,
                                      const std::function<void(size_t)>& before,
                                      const std::function<void(size_t, uint32_t)>& applied,
                                      const std::function<void(std::span<const uint8_t>)>& doneWith = {});

// The installer's check before its first write (patch/first_write_check.h)
// over payloads, in order as ids 1601, 1602, ..., against the files under
// gameRoot (ends in a separator) as they are. APPLY_OK and an empty problem
// when the install would go on. Otherwise the check's verdict and
// kInstallerRefuses: path gameRootName, detail the box the installer shows
// (base, when not 0, is the version that box asks for), reason the record
// and the file at fault. Nothing is written.
struct FirstWriteRefusal {
  int result = APPLY_OK;
  Problem problem;
};
[[nodiscard]] FirstWriteRefusal CheckBeforeApply(std::u16string_view gameRoot, std::string gameRootName,
                                                 std::span<const PayloadBytes> payloads, PackedVersion base);

}  // namespace qpatch::authoring
