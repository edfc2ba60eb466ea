// What a fuzz target tells the regression driver about one input: whether
// it was accepted (the target's own notion of success, stated in its
// opening comment) or refused. The driver holds seeds named good-* and
// bad-* to it; libFuzzer ignores it. One thread.
#pragma once

namespace qpatch::fuzz {

inline constexpr int OUTCOME_NONE = 0;      // the target said nothing
inline constexpr int OUTCOME_ACCEPTED = 1;
inline constexpr int OUTCOME_REFUSED = 2;

// Called by a target once it knows, for the input being run. Returns 0,
// what LLVMFuzzerTestOneInput returns, so that a target ends with
// return ReportOutcome(...).
int ReportOutcome(bool accepted);

// The outcome reported since the last call, and back to OUTCOME_NONE.
int TakeOutcome();

}  // namespace qpatch::fuzz
