#include "FileTransfer/TransferMeasure.h"

#include <cmath>
#include <cstdint>

#include "sti/Time.h"

double CSimpleStrategy::GetAverageValue(const std::vector<unsigned int>& values) {
  if (values.empty()) return 0.0;
  std::uint32_t sum = 0;
  for (unsigned int v : values) sum += v;
  return static_cast<double>(sum) / static_cast<double>(values.size());
}

double CHarmonicStrategy::GetAverageValue(const std::vector<unsigned int>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (unsigned int v : values) {
    if (v == 0) return 0.0;  // 1/0 makes the sum infinite
    sum += 1.0 / static_cast<double>(v);
  }
  return static_cast<double>(values.size()) / sum;
}

double CGeometricStrategy::GetAverageValue(const std::vector<unsigned int>& values) {
  if (values.empty()) return 0.0;
  double product = 1.0;
  for (unsigned int v : values) product *= static_cast<double>(v);
  return std::pow(product, 1.0 / static_cast<double>(values.size()));
}

CTransferMeasureBase::Functor::Functor(std::vector<unsigned int>& bytes,
                                       std::vector<unsigned int>& intervals,
                                       unsigned int baseTick)
    : m_bytes(bytes), m_intervals(intervals), m_last(baseTick) {}

void CTransferMeasureBase::Functor::operator()(const statistic_item& item) {
  if (item.m_tick == m_last) {
    // Same millisecond as the previous entry: merge. Bytes at the starting
    // tick have no interval to be measured over and are dropped.
    if (!m_bytes.empty()) m_bytes.back() += item.m_size;
    return;
  }
  m_intervals.push_back(item.m_tick - m_last);
  m_bytes.push_back(item.m_size);
  m_last = item.m_tick;
}

CTransferMeasureBase::CTransferMeasureBase() : CTransferMeasureBase(0) {}

CTransferMeasureBase::CTransferMeasureBase(unsigned int window)
    : m_speed(0.0), m_window(window) {
  m_items.push_back(statistic_item{GetTickCount(), 0});
}

// A speed is bytes over an interval: on the monotonic clock, so that a
// clock set back does not make it stall or soar.
unsigned int CTransferMeasureBase::GetTickCount() { return static_cast<unsigned int>(STI_OS::getCurrentTicks()); }

void CTransferMeasureBase::Reset() { ResetAt(GetTickCount()); }

void CTransferMeasureBase::ResetAt(unsigned int tick) {
  m_items.clear();
  m_speed = 0.0;
  m_items.push_back(statistic_item{tick, 0});
}

void CTransferMeasureBase::AddMeasure(unsigned int bytes) { AddMeasureAt(GetTickCount(), bytes); }

void CTransferMeasureBase::AddMeasureAt(unsigned int tick, unsigned int bytes) {
  if (m_items.size() >= kMaxSamples) m_items.pop_front();
  if (m_window != 0) {
    // Age in unsigned 32-bit arithmetic, so a wrap of the tick counter does
    // not flush the whole window.
    while (!m_items.empty() && tick - m_items.front().m_tick > m_window) m_items.pop_front();
  }
  m_items.push_back(statistic_item{tick, bytes});
  ReCalculateSpeed();
}

void CTransferMeasureBase::ReCalculateSpeed() {
  m_speed = 0.0;
  if (m_items.size() < 2) return;
  std::vector<unsigned int> bytes;
  std::vector<unsigned int> intervals;
  bytes.reserve(m_items.size());
  intervals.reserve(m_items.size());
  Functor fold(bytes, intervals, m_items.front().m_tick);
  for (auto it = m_items.begin() + 1; it != m_items.end(); ++it) fold(*it);
  const double average = GetAverageValue(bytes);
  const double duration = GetAverageValue(intervals);
  if (duration != 0.0) m_speed = average / duration * 1000.0;  // NaN also counts as not 0
}
