/*
 * Keeps only the latest report in one global; taking it clears it for the next input.
 */
#include "fuzz/outcome.h"

namespace qpatch::fuzz {
namespace {

int gOutcome = OUTCOME_NONE;

}  // namespace

void ReportOutcome(bool accepted) { gOutcome = accepted ? OUTCOME_ACCEPTED : OUTCOME_REFUSED; }

int TakeOutcome() {
  const int outcome = gOutcome;
  gOutcome = OUTCOME_NONE;
  return outcome;
}

}  // namespace qpatch::fuzz
