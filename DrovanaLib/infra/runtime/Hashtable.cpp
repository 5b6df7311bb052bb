/*
 * Keeps fixed-size records in memory supplied by the caller, as an open-addressing table whose
 * slots carry a state byte: empty, deleted or occupied. A key's primary hash gives its first slot
 * and nextSlot the following ones, up to m_maxProbes + 1 in all. The base table does the probing;
 * the leaf tables supply hash and comparison, and keys that compare equal must hash alike. Init
 * must succeed before records can be stored. Search, Insert and Rehash can move records, so
 * earlier record pointers and walk positions may go stale.
 */
#include "sti/Hashtable.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "sti/DynamicBuffer.h"

namespace sti {

// --- CAbstractHashtable ----------------------------------------------------

CAbstractHashtable::CAbstractHashtable()
    : m_elementCount(0),
      m_maxProbes(0),
      m_slotCount(0),
      m_keyOffset(0),
      m_keyLength(0),
      m_recordSize(0),
      m_memory(nullptr),
      m_stateOffset(0) {}

CAbstractHashtable::~CAbstractHashtable() = default;

// The checks come before the first assignment, so a refused call leaves the table as it was. With
// clear false the memory is taken as already holding records: elementCount is believed as given,
// while -1 has the occupied slots counted.
EStatus CAbstractHashtable::Init(void* memory, int maximumProbes, int slotCount, int recordSize, int keyOffset,
                                 int keyLength, bool clear, int elementCount) {
  if (memory == nullptr || maximumProbes < 0 || slotCount < 2 || slotCount % 97 == 0 || recordSize < 1 ||
      keyOffset < 0 || keyLength < 1 || keyOffset + keyLength > recordSize)
    return eInvalidParam;
  // The state byte is byte 3 of a key that starts the record, else byte 0.
  if (keyOffset == 0 && keyLength < 4) return eInvalidParam;
  m_memory = static_cast<unsigned char*>(memory);
  m_maxProbes = maximumProbes;
  m_slotCount = slotCount;
  m_recordSize = recordSize;
  m_keyOffset = keyOffset;
  m_keyLength = keyLength;
  m_stateOffset = keyOffset == 0 ? 3 : 0;
  if (clear) {
    Clear();
  } else if (elementCount == -1) {
    m_elementCount = 0;
    for (int i = 0; i < m_slotCount; ++i)
      if (isOccupied(i)) ++m_elementCount;
  } else {
    m_elementCount = elementCount;
  }
  return eSuccess;
}

void CAbstractHashtable::Clear() {
  for (int i = 0; i < m_slotCount; ++i) markEmpty(i);
  m_elementCount = 0;
}

// Doubles from 1 until the size is at least twice the element count: 5 elements need 10, so the
// result is 16. Results stop at 2^30.
int CAbstractHashtable::GetHashtableSize(int elements) {
  if (elements <= 0) return 1;
  long long size = 1;
  while (size < 2LL * elements) size <<= 1;
  return size > (1LL << 30) ? (1 << 30) : static_cast<int>(size);
}

std::string CAbstractHashtable::GetStatistics() const { return std::string(); }

// --- CBaseHashtable -----------------------------------------------------------

CBaseHashtable::CBaseHashtable() : m_rehashing(false) {}

CBaseHashtable::~CBaseHashtable() = default;

// Tombstones keep a probe going to records behind them. Directly before an empty slot they lead
// nowhere, so the walk back empties them until it meets a slot that is not deleted or has done
// m_maxProbes + 1 steps.
void CBaseHashtable::clearTombstonesBefore(int emptyIndex) {
  int index = previousSlot(emptyIndex);
  for (int n = 0; n <= m_maxProbes && isDeleted(index); ++n) {
    markEmpty(index);
    index = previousSlot(index);
  }
}

EStatus CBaseHashtable::Search(const void* key, void*& record) {
  record = nullptr;
  if (m_memory == nullptr || key == nullptr) return kNotFound;
  int index = CalcPrimaryHash(key);
  int firstDeleted = -1;
  int tried = 0;
  bool endedAtEmpty = false;
  for (int probe = 0; probe <= m_maxProbes; ++probe) {
    ++tried;
    if (isEmpty(index)) {
      endedAtEmpty = true;
      break;
    }
    if (isDeleted(index)) {
      if (firstDeleted < 0) firstDeleted = index;
    } else if (Equals(key, slotAt(index))) {
      // Move the record forward into the first tombstone it passed, so the
      // next search for it is shorter.
      if (firstDeleted >= 0) {
        std::memcpy(slotAt(firstDeleted), slotAt(index), static_cast<size_t>(m_recordSize));
        markStored(firstDeleted);
        // The old slot becomes a tombstone, not empty, because probe chains of other keys may run
        // through it.
        markDeleted(index);
        index = firstDeleted;
      }
      record = slotAt(index);
      return eSuccess;
    }
    index = nextSlot(index);
  }
  // Only a miss gets here. With m_maxProbes 1000 the limit is 1000 / 4 = 250, so a miss that tried
  // 251 slots rehashes; with 200 the floor of 100 decides. m_rehashing keeps the searches made by
  // Insert within Rehash from starting another.
  if (tried > 100 && tried > m_maxProbes / 4 && !m_rehashing)
    Rehash();
  else if (endedAtEmpty)
    clearTombstonesBefore(index);
  return kNotFound;
}

EStatus CBaseHashtable::Insert(const void* record, void** stored) {
  if (stored != nullptr) *stored = nullptr;
  if (m_memory == nullptr || record == nullptr) return eInvalidParam;
  const unsigned char* bytes = static_cast<const unsigned char*>(record);
  const void* key = bytes + m_keyOffset;
  // A key that starts the record carries the state in its byte 3: with
  // either top bit set it would read as empty or deleted once stored.
  if (!IsValidKey(key) || (m_keyOffset == 0 && (bytes[3] & 0xC0) != 0)) return eInvalidParam;
  void* existing = nullptr;
  // A duplicate is refused and the stored record left as it is. The search may also rehash or
  // clear tombstones, so a free slot is looked for only afterwards.
  if (Search(key, existing) == eSuccess) {
    if (stored != nullptr) *stored = existing;
    return kKeyExists;
  }
  int index = CalcPrimaryHash(key);
  for (int probe = 0; probe <= m_maxProbes; ++probe) {
    if (!isOccupied(index)) {
      std::memcpy(slotAt(index), bytes, static_cast<size_t>(m_recordSize));
      markStored(index);
      ++m_elementCount;
      if (stored != nullptr) *stored = slotAt(index);
      return eSuccess;
    }
    index = nextSlot(index);
  }
  // No free slot within this key's probes; slots elsewhere may still be free.
  return kTableFull;
}

EStatus CBaseHashtable::Delete(const void* key) {
  if (m_memory == nullptr || key == nullptr) return kNotFound;
  int index = CalcPrimaryHash(key);
  for (int probe = 0; probe <= m_maxProbes; ++probe) {
    if (isEmpty(index)) return kNotFound;
    if (isOccupied(index) && Equals(key, slotAt(index))) {
      markDeleted(index);
      --m_elementCount;
      const int next = nextSlot(index);
      if (isEmpty(next)) clearTombstonesBefore(next);
      return eSuccess;
    }
    index = nextSlot(index);
  }
  return kNotFound;
}

// Works in place in one pass, then reinserts what could not go straight to its primary slot. After
// the pass the records left in the table sit at their primary slots, so emptying the others cuts
// no probe chain.
EStatus CBaseHashtable::Rehash() {
  if (m_memory == nullptr) return eInvalidParam;
  m_rehashing = true;
  std::vector<DynamicBuffer> setAside;
  for (int i = 0; i < m_slotCount; ++i) {
    if (!isOccupied(i)) {
      markEmpty(i);
      continue;
    }
    const void* key = slotAt(i) + m_keyOffset;
    if (!IsValidKey(key)) {
      --m_elementCount;
      markEmpty(i);
      continue;
    }
    const int home = CalcPrimaryHash(key);
    if (home == i) continue;
    if (!isOccupied(home)) {
      std::memcpy(slotAt(home), slotAt(i), static_cast<size_t>(m_recordSize));
      markStored(home);
      markEmpty(i);
      continue;
    }
    // The primary slot is taken, perhaps by a record that moves away later in the pass, so this
    // one waits. Insert will count it again, hence the decrement.
    setAside.emplace_back(slotAt(i), static_cast<unsigned long>(m_recordSize), true);
    --m_elementCount;
    markEmpty(i);
  }
  EStatus result = eSuccess;
  for (auto it = setAside.rbegin(); it != setAside.rend(); ++it) {
    const DynamicBuffer& copy = *it;
    const EStatus status = Insert(copy.getBuffer(), nullptr);
    if (status != eSuccess && result == eSuccess) result = status;
  }
  m_rehashing = false;
  return result;
}

EStatus CBaseHashtable::findUpward(int from, int& position, void*& record) const {
  for (int j = from; j < m_slotCount; ++j) {
    if (isOccupied(j)) {
      record = slotAt(j);
      position = j + 1;
      return eSuccess;
    }
  }
  return kNoMoreRecords;
}

EStatus CBaseHashtable::findDownward(int from, int& position, void*& record) const {
  for (int j = from; j >= 0; --j) {
    if (isOccupied(j)) {
      record = slotAt(j);
      position = j - 1;
      return eSuccess;
    }
  }
  return kNoMoreRecords;
}

EStatus CBaseHashtable::GetFirst(int& position, void*& record) const {
  record = nullptr;
  return m_memory ? findUpward(0, position, record) : kNoMoreRecords;
}

EStatus CBaseHashtable::GetNext(int& position, void*& record) const {
  record = nullptr;
  if (m_memory == nullptr || position < 0 || position > m_slotCount) return kBadPosition;
  return findUpward(position, position, record);
}

EStatus CBaseHashtable::GetLast(int& position, void*& record) const {
  record = nullptr;
  return m_memory ? findDownward(m_slotCount - 1, position, record) : kNoMoreRecords;
}

// A walk down that has returned slot 0 leaves position at -1, which gives kBadPosition here rather
// than kNoMoreRecords.
EStatus CBaseHashtable::GetPrev(int& position, void*& record) const {
  record = nullptr;
  if (m_memory == nullptr || position < 0 || position >= m_slotCount) return kBadPosition;
  return findDownward(position, position, record);
}

// --- leaf tables ----------------------------------------------------------------

int CStringHashtable::CalcPrimaryHash(const void* key) const {
  const char* text = static_cast<const char*>(key);
  const std::uint32_t slots = static_cast<std::uint32_t>(m_slotCount);
  std::uint32_t a = 31415;
  std::uint32_t h = 0;
  for (int i = 0; i < m_keyLength && text[i] != '\0'; ++i) {
    const std::uint32_t c = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
    h = (a * h + c) % slots;
    a = (a * 27183u) % (slots - 1u);
  }
  return static_cast<int>(h);
}

bool CStringHashtable::Equals(const void* key, const void* record) const {
  return std::strncmp(static_cast<const char*>(key), static_cast<const char*>(record) + m_keyOffset,
                      static_cast<size_t>(m_keyLength)) == 0;
}

namespace {
std::uint32_t readKey(const void* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}
}  // namespace

// The product wraps at 32 bits before the remainder is taken; key 3 in 1024 slots gives 48483 %
// 1024 = 355.
int CDWORDHashtable::CalcPrimaryHash(const void* key) const {
  return static_cast<int>((readKey(key) * 16161u) % static_cast<std::uint32_t>(m_slotCount));
}

// Zero is refused, and the upper limit keeps the two top bits clear, which on a little-endian
// machine are the state bits in byte 3.
bool CDWORDHashtable::IsValidKey(const void* key) const {
  if (key == nullptr) return false;
  const std::uint32_t value = readKey(key);
  return value >= 1 && value <= (1u << 30) - 1u;
}

bool CDWORDHashtable::Equals(const void* key, const void* record) const {
  return readKey(key) == readKey(static_cast<const unsigned char*>(record) + m_keyOffset);
}

int CBinaryHashtable::CalcPrimaryHash(const void* key) const {
  const unsigned char* bytes = static_cast<const unsigned char*>(key);
  const std::uint32_t slots = static_cast<std::uint32_t>(m_slotCount);
  std::uint32_t a = 31415;
  std::uint32_t h = 0;
  for (int i = 0; i < m_keyLength; ++i) {
    // A zero byte leaves h alone but a still moves on, so the next byte gets the multiplier of its
    // own position.
    if (bytes[i] != 0) h = (a * h + bytes[i]) % slots;
    a = (a * 27183u) % (slots - 1u);
  }
  return static_cast<int>(h);
}

bool CBinaryHashtable::Equals(const void* key, const void* record) const {
  return std::memcmp(key, static_cast<const unsigned char*>(record) + m_keyOffset,
                     static_cast<size_t>(m_keyLength)) == 0;
}

}  // namespace sti
