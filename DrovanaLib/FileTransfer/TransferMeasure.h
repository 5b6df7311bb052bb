#pragma once

#include <deque>
#include <vector>

// One speed sample: the tick it was taken at and the bytes reported with it.
struct statistic_item {
  unsigned int m_tick;
  unsigned int m_size;
};

// Averaging strategies of the speed measurement. Each turns a list of values
// into one average; an empty list averages to 0.0.
class CSimpleStrategy {
 public:
  // Arithmetic mean; the sum wraps at 32 bits as the samples are 32-bit.
  static double GetAverageValue(const std::vector<unsigned int>& values);
};

class CHarmonicStrategy {
 public:
  static double GetAverageValue(const std::vector<unsigned int>& values);
};

class CGeometricStrategy {
 public:
  static double GetAverageValue(const std::vector<unsigned int>& values);
};

// Speed of one transfer in bytes per second, computed from a short window of
// recent (tick, bytes) samples. Not locked: its transfer's owner thread feeds
// it, other threads may read a speed that is one sample old.
class CTransferMeasureBase {
 public:
  // Turns the samples after the oldest one into a byte list and an interval
  // list; samples sharing a tick are merged into one entry.
  class Functor {
   public:
    Functor(std::vector<unsigned int>& bytes, std::vector<unsigned int>& intervals,
            unsigned int baseTick);
    void operator()(const statistic_item& item);

   private:
    std::vector<unsigned int>& m_bytes;
    std::vector<unsigned int>& m_intervals;
    unsigned int m_last;
  };

  static constexpr std::size_t kMaxSamples = 50;

  CTransferMeasureBase();
  explicit CTransferMeasureBase(unsigned int window);
  virtual ~CTransferMeasureBase() = default;

  virtual double GetAverageValue(std::vector<unsigned int>& values) = 0;

  // Monotonic milliseconds truncated to 32 bits; differences are taken in
  // unsigned 32-bit arithmetic so the wrap does not matter.
  static unsigned int GetTickCount();

  void Reset();
  void AddMeasure(unsigned int bytes);
  void ReCalculateSpeed();
  double GetSpeed() const { return m_speed; }

  // The same operations at a given tick, so the arithmetic can be driven
  // without a clock.
  void ResetAt(unsigned int tick);
  void AddMeasureAt(unsigned int tick, unsigned int bytes);

  const std::deque<statistic_item>& Samples() const { return m_items; }

 protected:
  double m_speed;
  unsigned int m_window;  // age limit of samples in ms; 0 = none
  std::deque<statistic_item> m_items;
};

template <class Strategy>
class CTransferMeasure : public CTransferMeasureBase {
 public:
  CTransferMeasure() = default;
  explicit CTransferMeasure(unsigned int window) : CTransferMeasureBase(window) {}

  double GetAverageValue(std::vector<unsigned int>& values) override {
    return Strategy::GetAverageValue(values);
  }
};
