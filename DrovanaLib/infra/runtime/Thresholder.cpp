/*
 * Counts hits against a maximum set by Init: AddHit returns 1 once the count exceeds that maximum
 * and 0 otherwise, while a separate level moves upward each time the count meets it.
 */
#include "sti/Thresholder.h"

namespace sti {

CThresholder::CThresholder(const char* name)
    : m_name(name != nullptr ? name : ""), m_maximum(0), m_nextLevel(0), m_hits(0) {}

int CThresholder::Init(int maximum) {
  m_maximum = maximum;
  m_nextLevel = firstLevel();
  m_hits = 0;
  return 0;
}

int CThresholder::AddHit() {
  ++m_hits;
  if (m_hits > m_maximum) return 1;
  if (m_hits == m_nextLevel) {
    if (m_nextLevel * 2 < m_maximum) {
      m_nextLevel *= 2;
    } else {
      const int half = (m_maximum - m_nextLevel) / 2;
      m_nextLevel += half > 100 ? half : 100;
    }
  }
  return 0;
}

void CThresholder::RemoveHit() {
  --m_hits;
  if (m_hits < firstLevel()) m_nextLevel = firstLevel();
}

}  // namespace sti
