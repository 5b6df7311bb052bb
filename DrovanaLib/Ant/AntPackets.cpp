/*
 * Clamps the announced window: 0 becomes 1, oversized values become kAntWindowSize.
 */
#include "Ant/AntPackets.h"

int CAntSyn::getUsableWindowSize() const {
  if (windowSize < 1) return 1;
  if (windowSize > static_cast<unsigned int>(kAntWindowSize)) return kAntWindowSize;
  return static_cast<int>(windowSize);
}
