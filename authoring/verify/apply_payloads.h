// The install loop of qpatch apply and verify over payload bytes, wherever
// they lie (mapped files, an installer's resources): each payload in order
// through the installer's applier, stopping at the first that fails. The
// payloads' bytes are the caller's and only read. Runs on the calling
// thread (the applier's decoders aside).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "authoring/system/platform.h"
#include "authoring/system/problem.h"
#include "format/version.h"
#include "patch/apply_records.h"

namespace qpatch::authoring {

struct PayloadBytes {
  std::string name;  // for messages: a path, or payload-1601.bin
  std::span<const uint8_t> bytes;
};

// Payload files given on their own (qpatch apply), each mapped while the
// object lives.
struct PayloadFiles {
  std::vector<std::unique_ptr<PayloadFile>> files;
  std::vector<PayloadBytes> payloads;  // [i]: files[i]'s bytes, named by its path as given
  uint64_t bytes = 0;                  // all of them
};

// Opens every path in order (OpenPayloadFile), all before the first is
// applied, so that an unreadable one leaves the game as it was. No problem,
// out replaced; otherwise the first path's that does not open as a payload.
[[nodiscard]] Problem OpenPayloadFiles(std::span<const std::string> paths, PayloadFiles& out);

// A record whose target is one of the payloads would change the bytes
// being applied, or cut the mapped file short under the applier (a fault
// that ends the process), so such a run is refused before any record is
// applied. Files are compared by identity: another case, a hard link or a
// linked folder reach the payload as surely as its own name. Records that
// do not read end the walk; the apply then reports them where they stand.
// No problem; otherwise kTargetIsPayload: path the payload, detail the
// record, expected the payload it aims at, reason ResultName(APPLY_OPEN_FAILED),
// the result the apply is refused with. gameRoot ends in a separator.
[[nodiscard]] Problem RefuseWritesToPayloads(const std::u16string& gameRoot, const PayloadFiles& files);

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
