/*
 * Redraws one stderr line at each step: the carriage return goes back to its start, and Finish
 * adds the newline.
 */
#include "tools/progress_bar.h"

#include <cstdio>
#include <string>

namespace qpatch::tools {

void ProgressBar::Step(void* context) { static_cast<ProgressBar*>(context)->Draw(); }

void ProgressBar::Draw() {
  constexpr int kWidth = 40;
  const int32_t percent = progress_.stepsShown;
  // Rounds down: if the maximum is 100, 37 steps fill 14 of 40 cells.
  const int filled = percent * kWidth / kMaxProgressSteps;
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
  std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), static_cast<int>(percent));
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace qpatch::tools
