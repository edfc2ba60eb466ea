/*
 * One plain global holds the outcome between the two calls; a second report before it is taken
 * replaces the first.
 */
#include "fuzz/outcome.h"

namespace qpatch::fuzz {
namespace {

int gOutcome = OUTCOME_NONE;

}  // namespace

int ReportOutcome(bool accepted) {
  gOutcome = accepted ? OUTCOME_ACCEPTED : OUTCOME_REFUSED;
  return 0;
}

int TakeOutcome() {
  const int outcome = gOutcome;
  gOutcome = OUTCOME_NONE;
  return outcome;
}

}  // namespace qpatch::fuzz
