/*
 * Keeps a position between 0 and a maximum, calling Changed only when a value really changes.
 */
#include "platform/sysutils/Progress.h"

#include <algorithm>
#include <string>

#include "platform/sysutils/Exceptions.h"

void ProgressSink::SetMax(int max) {
  if (max < 0) throw EPropertyError(FormatMessage(msg::PropertyOutOfRange, "TProgressBar"));
  if (max == max_) return;
  max_ = max;
  // At 80 of 100, SetMax(50) gives 50 of 50 with one Changed call.
  position_ = std::min(position_, max_);
  Changed();
}

void ProgressSink::SetPosition(int position) {
  position = std::clamp(position, 0, max_);
  if (position == position_) return;
  position_ = position;
  Changed();
}
