#pragma once

#include <string>

#include "sti/FileAssist.h"
#include "sti/Status.h"

namespace sti {

// A counter whose values are never handed out twice, across restarts too:
// the file holds a limit reserved ahead of the values in use (one step at a
// time), so a counter restarted after a crash continues above every value
// given out; after a clean close() the file holds the exact next value. No
// lock: used by one thread at a time.
class CPersistentCounter {
 public:
  CPersistentCounter();
  ~CPersistentCounter();
  CPersistentCounter(const CPersistentCounter&) = delete;
  CPersistentCounter& operator=(const CPersistentCounter&) = delete;

  // Continues from the file's value, or starts at `initial` without a file.
  EStatus Init(const CFileAssist& file, unsigned int initial, unsigned int step);
  unsigned int get();
  // eOutOfSync, changing nothing, for a value below the current one.
  EStatus skip(unsigned int value);
  // Writes the current value; the destructor calls it.
  void close();

  unsigned int current() const { return m_current; }
  unsigned int reserved() const { return m_reserved; }

 private:
  void reserveStep();
  void writeValue(unsigned int value);

  unsigned int m_current;
  unsigned int m_reserved;
  unsigned int m_step;
  std::string m_fileName;
};

}  // namespace sti
