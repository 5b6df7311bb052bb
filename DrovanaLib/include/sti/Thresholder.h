#pragma once

#include <string>

namespace sti {

// A counter that reports growth past a limit and marks notable levels on
// the way (each reached level moves the next one up). No lock: used by one
// thread at a time.
class CThresholder {
 public:
  explicit CThresholder(const char* name);

  // Next level: the smaller of maximum / 4 and 100.
  int Init(int maximum);
  // 1 when the count now exceeds the maximum, else 0.
  int AddHit();
  void RemoveHit();
  void SetHitCount(int count) { m_hits = count; }
  int GetHitCount() const { return m_hits; }
  int GetNextLevel() const { return m_nextLevel; }

 private:
  int firstLevel() const { return m_maximum / 4 < 100 ? m_maximum / 4 : 100; }

  std::string m_name;
  int m_maximum;
  int m_nextLevel;
  int m_hits;
};

}  // namespace sti
