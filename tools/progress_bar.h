// A progress bar on stderr for a terminal, stepped by the applier exactly as
// the installer's bar is: 0..100, one step per growth of stepsShown.
// One thread (the one applying).
#pragma once

#include "patch/apply_records.h"

namespace qpatch::tools {

class ProgressBar {
 public:
  explicit ProgressBar(const ApplyProgress& progress) : progress_(progress) {}

  // The applier's step sink; context is the ProgressBar.
  static void Step(void* context);
  // Draws the bar at its current count.
  void Draw();
  // Ends the bar's line, if it was drawn.
  void Finish();

 private:
  const ApplyProgress& progress_;
  bool drawn_ = false;
};

}  // namespace qpatch::tools
