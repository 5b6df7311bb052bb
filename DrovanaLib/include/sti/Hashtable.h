#pragma once

#include <string>

#include <boost/noncopyable.hpp>

#include "sti/Status.h"

namespace sti {

// Open-addressing hash tables of fixed-size records kept in memory the
// caller supplies (for instance a mapped file): the memory holds the records
// and their state bytes and nothing else, so a table can be taken over from
// memory that already holds records. Probing is double hashing with the
// step 97 modulo the slot count; deletions leave tombstones that later walks
// clear, and long failed searches rehash in place. A table is used by one
// thread at a time.
//
// Results: Insert 0 / 2 (key present) / 3 (no free slot within the probes)
// / eInvalidParam (a key the table cannot hold); Search and Delete 0 / 1
// (not found); iteration 0 / 5 (none left) / 4 (position outside the
// table).
class CAbstractHashtable : private boost::noncopyable {
 public:
  static constexpr EStatus kNotFound = eFail;
  static constexpr EStatus kKeyExists = eInternalError;
  static constexpr EStatus kTableFull = eQueueFull;
  static constexpr EStatus kBadPosition = eCommunicationError;
  static constexpr EStatus kNoMoreRecords = eNoMemory;

  // Slot state byte: 128 empty, bit 6 deleted, bits 6 and 7 clear occupied.
  static constexpr unsigned char kEmpty = 0x80;
  static constexpr unsigned char kDeletedBit = 0x40;

  CAbstractHashtable();
  virtual ~CAbstractHashtable();

  // Takes over the memory (slotCount * recordSize bytes) and geometry. With
  // `clear` every slot is emptied; otherwise the count is elementCount, or
  // the occupied slots found when it is -1. eInvalidParam for a geometry the
  // probing cannot serve (fewer than 2 slots, a slot count that is a
  // multiple of 97, a key outside the record, a key at offset 0 shorter than
  // the 4 bytes whose last one holds the state).
  EStatus Init(void* memory, int maximumProbes, int slotCount, int recordSize, int keyOffset, int keyLength,
               bool clear, int elementCount);
  void Clear();
  // The smallest power of two not below 2 * elements (1 for 0).
  static int GetHashtableSize(int elements);
  int GetElementCount() const { return m_elementCount; }
  int CalcSecondaryHash() const { return m_slotCount > 0 ? 97 % m_slotCount : 0; }

  virtual int CalcPrimaryHash(const void* key) const = 0;
  virtual bool IsValidKey(const void* key) const = 0;
  virtual bool Equals(const void* key, const void* record) const = 0;
  virtual std::string GetStatistics() const;

 protected:
  unsigned char* slotAt(int index) const { return m_memory + static_cast<long>(index) * m_recordSize; }
  unsigned char stateOf(int index) const { return slotAt(index)[m_stateOffset]; }
  bool isOccupied(int index) const { return (stateOf(index) & 0xC0) == 0; }
  bool isDeleted(int index) const { return (stateOf(index) & kDeletedBit) != 0; }
  bool isEmpty(int index) const { return !isOccupied(index) && !isDeleted(index); }
  void markEmpty(int index) { slotAt(index)[m_stateOffset] = kEmpty; }
  void markDeleted(int index) { slotAt(index)[m_stateOffset] |= kDeletedBit; }
  // A stored record's own state: byte 0 is reserved for it unless the key
  // starts the record.
  void markStored(int index) {
    if (m_keyOffset != 0) slotAt(index)[m_stateOffset] = 0;
  }
  int nextSlot(int index) const { return (index + CalcSecondaryHash()) % m_slotCount; }
  int previousSlot(int index) const {
    return (index - CalcSecondaryHash() % m_slotCount + m_slotCount) % m_slotCount;
  }

  int m_elementCount;
  int m_maxProbes;
  int m_slotCount;
  int m_keyOffset;
  int m_keyLength;
  int m_recordSize;
  unsigned char* m_memory;
  int m_stateOffset;
};

class CBaseHashtable : public CAbstractHashtable {
 public:
  CBaseHashtable();
  ~CBaseHashtable() override;

  using CAbstractHashtable::Init;

  EStatus Insert(const void* record, void** stored);
  EStatus Search(const void* key, void*& record);
  EStatus Delete(const void* key);
  // Reorders the records in place after many deletions; a record that no
  // longer finds a free slot within the probes is lost and reported as
  // kTableFull.
  EStatus Rehash();

  EStatus GetFirst(int& position, void*& record) const;
  EStatus GetNext(int& position, void*& record) const;
  EStatus GetLast(int& position, void*& record) const;
  EStatus GetPrev(int& position, void*& record) const;

 private:
  // Turns the tombstones that directly precede an empty slot on the probe
  // sequence back into empty slots.
  void clearTombstonesBefore(int emptyIndex);
  EStatus findUpward(int from, int& position, void*& record) const;
  EStatus findDownward(int from, int& position, void*& record) const;

  bool m_rehashing;
};

// NUL-terminated text keys in a key field of key-length bytes.
class CStringHashtable : public CBaseHashtable {
 public:
  int CalcPrimaryHash(const void* key) const override;
  bool IsValidKey(const void* key) const override { return key != nullptr; }
  bool Equals(const void* key, const void* record) const override;
};

// Unsigned 32-bit keys from 1 to 2^30 - 1 (the top two bits of a key at
// offset 0 hold the slot state).
class CDWORDHashtable : public CBaseHashtable {
 public:
  int CalcPrimaryHash(const void* key) const override;
  bool IsValidKey(const void* key) const override;
  bool Equals(const void* key, const void* record) const override;
};

// Keys of exactly key-length bytes.
class CBinaryHashtable : public CBaseHashtable {
 public:
  int CalcPrimaryHash(const void* key) const override;
  bool IsValidKey(const void* key) const override { return key != nullptr; }
  bool Equals(const void* key, const void* record) const override;
};

}  // namespace sti
