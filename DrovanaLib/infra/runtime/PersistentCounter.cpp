#include "sti/PersistentCounter.h"

#include <cstdio>

namespace sti {

CPersistentCounter::CPersistentCounter() : m_current(0), m_reserved(0), m_step(0) {}

CPersistentCounter::~CPersistentCounter() { close(); }

EStatus CPersistentCounter::Init(const CFileAssist& file, unsigned int initial, unsigned int step) {
  m_step = step;
  m_fileName = file.GetName();
  m_current = initial;
  if (file.IsFileExists()) {
    if (FILE* in = CFileAssist::FileOpen(m_fileName, "r")) {
      unsigned int stored = 0;
      if (std::fscanf(in, "%u", &stored) == 1) m_current = stored;
      std::fclose(in);
    }
  }
  m_reserved = m_current;
  reserveStep();
  return eSuccess;
}

void CPersistentCounter::reserveStep() {
  // The limit always lies a step beyond the next value, also after a skip
  // far ahead: a limit below a value handed out would repeat it after a
  // crash.
  const unsigned int base = m_reserved > m_current ? m_reserved : m_current;
  m_reserved = base + m_step;
  writeValue(m_reserved);
}

void CPersistentCounter::writeValue(unsigned int value) {
  if (m_fileName.empty()) return;
  FILE* out = CFileAssist::FileOpen(m_fileName, "w");
  if (out == nullptr) return;  // values stay unique within this run
  std::fprintf(out, "%u", value);
  std::fclose(out);
}

unsigned int CPersistentCounter::get() {
  if (m_current >= m_reserved) reserveStep();
  return m_current++;
}

EStatus CPersistentCounter::skip(unsigned int value) {
  if (value < m_current) return eOutOfSync;
  m_current = value;
  reserveStep();
  return eSuccess;
}

void CPersistentCounter::close() { writeValue(m_current); }

}  // namespace sti
