/*
 * Checks the three hash tables, which share one open-addressing scheme and differ in their key
 * type: text, raw bytes or a 32-bit number. A table works directly in memory owned by the caller,
 * so the cases can inspect or damage slots without going through it. Two bits of a state byte in
 * each slot tell live, deleted and empty apart. Several cases force keys onto one probe chain to
 * watch tombstones being left, reused, cleared or removed by a rehash. The last case keeps the
 * table in a mapped file and opens it a second time.
 */
#include "sti/Hashtable.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "sti/FileMap.h"

using sti::CAbstractHashtable;
using sti::CBinaryHashtable;
using sti::CDWORDHashtable;
using sti::CStringHashtable;

namespace {

// Record with a state byte at 0 and a 32-bit key at offset 4.
struct Entry {
  unsigned char state;
  // Keeps the key at offset 4, the offset these cases pass to Init.
  unsigned char pad[3];
  std::uint32_t key;
  std::uint32_t value;
};

// Record whose 32-bit key starts it (the key's byte 3 holds the state).
struct KeyFirst {
  // The state takes the top two bits of byte 3, so a storable key lies between 1 and 2^30 - 1.
  std::uint32_t key;
  std::uint32_t value;
};

// The key starts at offset 1, right behind the state byte, and has 15 bytes including its
// terminator. One case instead uses offset 0 and length 16, so that the key covers the state byte
// too.
struct Named {
  unsigned char state;
  char name[15];
  int value;
};

Entry entry(std::uint32_t key, std::uint32_t value = 0) {
  Entry e{};
  e.key = key;
  e.value = value;
  return e;
}

// Keys with the same home slot in a table of `slots` (a power of two): the
// multiplier 16161 is odd.
std::uint32_t colliding(std::uint32_t base, int n, int slots) { return base + static_cast<std::uint32_t>(n * slots); }

// Counts slots by looking at the raw memory, independent of the table's own counter. Mask 0xC0
// with value 0 counts live records; kDeletedBit as both mask and value counts tombstones.
int stateCount(const std::vector<Entry>& memory, unsigned char mask, unsigned char value) {
  int n = 0;
  for (const Entry& e : memory)
    if ((e.state & mask) == value) ++n;
  return n;
}

}  // namespace

TEST(HashtableTest, GeometryHelpers) {
  // The results fit the smallest power of two that is not below twice the count: 100 needs 200 and
  // gets 256, 3 needs 6 and gets 8, 128 gets exactly 256. Zero gives 1, a size that Init refuses
  // below.
  EXPECT_EQ(CAbstractHashtable::GetHashtableSize(100), 256);
  EXPECT_EQ(CAbstractHashtable::GetHashtableSize(0), 1);
  EXPECT_EQ(CAbstractHashtable::GetHashtableSize(1), 2);
  EXPECT_EQ(CAbstractHashtable::GetHashtableSize(3), 8);
  EXPECT_EQ(CAbstractHashtable::GetHashtableSize(128), 256);

  std::vector<Entry> memory(64);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), 63, 64, sizeof(Entry), 4, 4, true, 0), eSuccess);
  // The step takes no key, so keys with the same home slot share their whole probe chain. 33 is
  // odd and has no common factor with 64, so steps of 33 reach all 64 slots before repeating.
  EXPECT_EQ(table.CalcSecondaryHash(), 33);

  // Geometries the probing cannot serve.
  EXPECT_EQ(table.Init(memory.data(), 10, 1, sizeof(Entry), 4, 4, true, 0), eInvalidParam);
  // The memory really has 97 slots, so the refusal concerns the slot count and not a lack of
  // space.
  std::vector<Entry> big(97);
  EXPECT_EQ(table.Init(big.data(), 10, 97, sizeof(Entry), 4, 4, true, 0), eInvalidParam);
  // A 4-byte key at offset 10 would end at byte 14, beyond the 12-byte record.
  EXPECT_EQ(table.Init(memory.data(), 10, 64, sizeof(Entry), 10, 4, true, 0), eInvalidParam);
  EXPECT_EQ(table.Init(nullptr, 10, 64, sizeof(Entry), 4, 4, true, 0), eInvalidParam);
}

TEST(HashtableTest, PrimaryHashesOfTheThreeKeyKinds) {
  // Values worked out independently from the hash definitions.
  std::vector<Named> names(1024);
  // The memory is sized for the largest slot count used, so the same block can be initialised
  // again with 64 or 1024 slots.
  CStringHashtable strings;
  ASSERT_EQ(strings.Init(names.data(), 100, 64, sizeof(Named), 1, 15, true, 0), eSuccess);
  EXPECT_EQ(strings.CalcPrimaryHash("ab"), 35);
  EXPECT_EQ(strings.CalcPrimaryHash(""), 0);
  ASSERT_EQ(strings.Init(names.data(), 100, 1024, sizeof(Named), 1, 15, true, 0), eSuccess);
  EXPECT_EQ(strings.CalcPrimaryHash("transfer"), 294);
  EXPECT_EQ(strings.CalcPrimaryHash("\xe9t\xc3"), 912);  // characters taken as signed

  std::vector<unsigned char> raw(1024 * 8);
  CBinaryHashtable binary;
  ASSERT_EQ(binary.Init(raw.data(), 100, 64, 8, 4, 4, true, 0), eSuccess);
  const unsigned char withZeros[4] = {1, 0, 2, 0};
  EXPECT_EQ(binary.CalcPrimaryHash(withZeros), 47);  // a zero byte still advances the multiplier
  ASSERT_EQ(binary.Init(raw.data(), 100, 64, 8, 4, 2, true, 0), eSuccess);
  const unsigned char two[2] = {1, 2};
  EXPECT_EQ(binary.CalcPrimaryHash(two), 35);
  ASSERT_EQ(binary.Init(raw.data(), 100, 1024, 8, 4, 4, true, 0), eSuccess);
  const unsigned char high[4] = {0xFF, 0xFE, 0x00, 0x01};
  EXPECT_EQ(binary.CalcPrimaryHash(high), 240);

  std::vector<Entry> memory(4096);
  CDWORDHashtable dwords;
  ASSERT_EQ(dwords.Init(memory.data(), 100, 1024, sizeof(Entry), 4, 4, true, 0), eSuccess);
  const std::uint32_t k1 = 123456;
  // The hash is the key times 16161, modulo the slot count. Modulo 1024 the key is 576 and the
  // multiplier 801; 576 * 801 = 461376, which leaves 576.
  EXPECT_EQ(dwords.CalcPrimaryHash(&k1), 576);
  ASSERT_EQ(dwords.Init(memory.data(), 100, 4096, sizeof(Entry), 4, 4, true, 0), eSuccess);
  const std::uint32_t k2 = 0x3FFFFFFF;
  // Modulo 4096 this key is -1 and the multiplier is 3873, so the slot is 4096 - 3873 = 223.
  EXPECT_EQ(dwords.CalcPrimaryHash(&k2), 223);
}

TEST(HashtableTest, InsertSearchDeleteForEachKeyKind) {
  std::vector<Named> names(256);
  CStringHashtable strings;
  ASSERT_EQ(strings.Init(names.data(), 255, 256, sizeof(Named), 1, 15, true, 0), eSuccess);
  std::vector<unsigned char> raw(256 * 12);
  CBinaryHashtable binary;
  ASSERT_EQ(binary.Init(raw.data(), 255, 256, 12, 1, 8, true, 0), eSuccess);

  for (int i = 0; i < 100; ++i) {
    Named n{};
    std::snprintf(n.name, sizeof(n.name), "user-%d", i);
    n.value = i;
    void* stored = nullptr;
    ASSERT_EQ(strings.Insert(&n, &stored), eSuccess);
    EXPECT_EQ(static_cast<Named*>(stored)->value, i);
    EXPECT_EQ(strings.Insert(&n, &stored), CAbstractHashtable::kKeyExists);

    unsigned char rec[12] = {0};
    // The key occupies bytes 1 to 8 of the record, so rec[6] is key byte 5, the one set as key[5]
    // in the lookups below. The zero bytes between the number and 0xAB show that a binary key does
    // not end at a zero.
    std::memcpy(rec + 1, &i, sizeof(i));
    rec[6] = 0xAB;
    ASSERT_EQ(binary.Insert(rec, nullptr), eSuccess);
    EXPECT_EQ(binary.Insert(rec, nullptr), CAbstractHashtable::kKeyExists);
  }
  EXPECT_EQ(strings.GetElementCount(), 100);
  EXPECT_EQ(binary.GetElementCount(), 100);

  for (int i = 0; i < 100; i += 2) {
    const std::string name = "user-" + std::to_string(i);
    ASSERT_EQ(strings.Delete(name.c_str()), eSuccess);
    EXPECT_EQ(strings.Delete(name.c_str()), CAbstractHashtable::kNotFound);
    unsigned char key[8] = {0};
    std::memcpy(key, &i, sizeof(i));
    key[5] = 0xAB;
    ASSERT_EQ(binary.Delete(key), eSuccess);
  }
  for (int i = 0; i < 100; ++i) {
    const std::string name = "user-" + std::to_string(i);
    void* found = nullptr;
    EXPECT_EQ(strings.Search(name.c_str(), found), i % 2 ? eSuccess : CAbstractHashtable::kNotFound) << name;
    if (i % 2) EXPECT_EQ(static_cast<Named*>(found)->value, i);
    unsigned char key[8] = {0};
    std::memcpy(key, &i, sizeof(i));
    key[5] = 0xAB;
    EXPECT_EQ(binary.Search(key, found), i % 2 ? eSuccess : CAbstractHashtable::kNotFound);
  }
  EXPECT_EQ(strings.GetElementCount(), 50);
}

TEST(HashtableTest, KeysThatCannotBeStoredAreRefused) {
  std::vector<KeyFirst> memory(64);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), 63, 64, sizeof(KeyFirst), 0, 4, true, 0), eSuccess);
  // Zero and values from 2^30 upwards are refused: the upper ones would overwrite the state bits
  // in byte 3.
  for (std::uint32_t bad : {0u, 1u << 30, 0xFFFFFFFFu}) {
    KeyFirst r{bad, 1};
    EXPECT_EQ(table.Insert(&r, nullptr), eInvalidParam) << bad;
  }
  std::vector<Named> names(64);
  CStringHashtable strings;
  // A text key that starts the record: its fourth character is the state.
  ASSERT_EQ(strings.Init(names.data(), 63, 64, sizeof(Named), 0, 16, true, 0), eSuccess);
  // Byte 3 of this key is 0xC3, whose top two bits are set and would be read as state. Plain ASCII
  // characters below 0x40 would leave both bits clear.
  Named utf8{};
  std::memcpy(&utf8, "abc\xc3\xa9", 5);
  EXPECT_EQ(strings.Insert(&utf8, nullptr), eInvalidParam);
  EXPECT_EQ(strings.GetElementCount(), 0);
}

TEST(HashtableTest, SearchMovesARecordIntoTheFirstTombstoneItPassed) {
  std::vector<Entry> memory(64);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), 63, 64, sizeof(Entry), 4, 4, true, 0), eSuccess);
  // The keys are 5, 69 and 133. Each is 5 modulo 64, and 5 * 33 = 165 puts them at home slot 37,
  // so they line up on one chain in insertion order.
  const std::uint32_t a = colliding(5, 0, 64), b = colliding(5, 1, 64), c = colliding(5, 2, 64);
  void* where[3];
  for (int i = 0; i < 3; ++i) {
    Entry e = entry(colliding(5, i, 64), 100 + i);
    ASSERT_EQ(table.Insert(&e, &where[i]), eSuccess);
  }
  ASSERT_EQ(table.Delete(&a), eSuccess);
  void* found = nullptr;
  // Search is not a read-only call: it moves the record it finds and leaves a tombstone at the old
  // place. A record pointer obtained earlier, such as where[2], no longer refers to that record.
  ASSERT_EQ(table.Search(&c, found), eSuccess);
  EXPECT_EQ(found, where[0]) << "moved forward into a's old slot";
  EXPECT_EQ(static_cast<Entry*>(found)->value, 102u);
  EXPECT_NE(static_cast<Entry*>(where[2])->state & CAbstractHashtable::kDeletedBit, 0);
  ASSERT_EQ(table.Search(&b, found), eSuccess);
  EXPECT_EQ(found, where[1]);
  // The move must leave the count alone: three inserted, one deleted.
  EXPECT_EQ(table.GetElementCount(), 2);
}

TEST(HashtableTest, DeletingTheEndOfAChainLeavesNoTombstones) {
  std::vector<Entry> memory(64);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), 63, 64, sizeof(Entry), 4, 4, true, 0), eSuccess);
  for (int i = 0; i < 4; ++i) {
    Entry e = entry(colliding(9, i, 64));
    ASSERT_EQ(table.Insert(&e, nullptr), eSuccess);
  }
  // Deleting from the middle leaves a tombstone (the chain goes on)...
  const std::uint32_t second = colliding(9, 1, 64);
  ASSERT_EQ(table.Delete(&second), eSuccess);
  EXPECT_EQ(stateCount(memory, CAbstractHashtable::kDeletedBit, CAbstractHashtable::kDeletedBit), 1);
  // ...deleting the last turns it and the tombstones before it back to empty.
  for (int i : {3, 2}) {
    const std::uint32_t k = colliding(9, i, 64);
    ASSERT_EQ(table.Delete(&k), eSuccess);
  }
  EXPECT_EQ(stateCount(memory, CAbstractHashtable::kDeletedBit, CAbstractHashtable::kDeletedBit), 0);
  EXPECT_EQ(stateCount(memory, 0xC0, 0), 1);
}

TEST(HashtableTest, LongFailedSearchRehashesInPlace) {
  const int slots = 256;
  std::vector<Entry> memory(slots);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), slots - 1, slots, sizeof(Entry), 4, 4, true, 0), eSuccess);
  for (int i = 0; i < 150; ++i) {
    Entry e = entry(colliding(3, i, slots), static_cast<std::uint32_t>(i));
    ASSERT_EQ(table.Insert(&e, nullptr), eSuccess);
  }
  // Deletes from the front of the chain. Ten live records still follow, so none of these slots may
  // become empty, or the search for the survivors would stop too early.
  for (int i = 0; i < 140; ++i) {
    const std::uint32_t k = colliding(3, i, slots);
    ASSERT_EQ(table.Delete(&k), eSuccess);
  }
  ASSERT_EQ(stateCount(memory, CAbstractHashtable::kDeletedBit, CAbstractHashtable::kDeletedBit), 140);

  // This key has the same home slot as the others, so the search has to pass 140 tombstones and 10
  // live records before it can give up. That long walk triggers the rehash, yet the result is
  // still kNotFound.
  const std::uint32_t missing = colliding(3, 500, slots);
  void* found = nullptr;
  EXPECT_EQ(table.Search(&missing, found), CAbstractHashtable::kNotFound);

  EXPECT_EQ(stateCount(memory, CAbstractHashtable::kDeletedBit, CAbstractHashtable::kDeletedBit), 0);
  EXPECT_EQ(table.GetElementCount(), 10);
  // With no tombstones left, these searches do not move records, so ten different addresses mean
  // ten separate slots.
  std::set<void*> places;
  for (int i = 140; i < 150; ++i) {
    const std::uint32_t k = colliding(3, i, slots);
    ASSERT_EQ(table.Search(&k, found), eSuccess) << i;
    EXPECT_EQ(static_cast<Entry*>(found)->value, static_cast<std::uint32_t>(i));
    places.insert(found);
  }
  EXPECT_EQ(places.size(), 10u);
  const int home = table.CalcPrimaryHash(&missing);
  EXPECT_EQ(places.count(&memory[home]), 1u) << "one record now sits at the home slot";
}

TEST(HashtableTest, RehashDropsKeysTheTableCannotHold) {
  std::vector<KeyFirst> memory(64);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), 63, 64, sizeof(KeyFirst), 0, 4, true, 0), eSuccess);
  for (std::uint32_t k : {7u, 8u, 9u}) {
    KeyFirst r{k, k * 10};
    ASSERT_EQ(table.Insert(&r, nullptr), eSuccess);
  }
  // Damage two records behind the table's back: key 0 reads as occupied,
  // a key above 2^30 - 1 reads as a tombstone.
  for (KeyFirst& r : memory) {
    if (r.key == 8) r.key = 0;
    if (r.key == 9) r.key = (1u << 30) + 9;
  }
  // The damage bypassed the table's counter. Init with false keeps the records, and a count of -1
  // makes it count the live slots: key 7 and the damaged key 0, but not the one that now reads as
  // deleted.
  ASSERT_EQ(table.Init(memory.data(), 63, 64, sizeof(KeyFirst), 0, 4, false, -1), eSuccess);
  EXPECT_EQ(table.GetElementCount(), 2);
  EXPECT_EQ(table.Rehash(), eSuccess);
  EXPECT_EQ(table.GetElementCount(), 1);
  int position = 0;
  void* record = nullptr;
  ASSERT_EQ(table.GetFirst(position, record), eSuccess);
  EXPECT_EQ(static_cast<KeyFirst*>(record)->key, 7u);
  EXPECT_EQ(table.GetNext(position, record), CAbstractHashtable::kNoMoreRecords);
}

TEST(HashtableTest, IterationVisitsEveryRecordOnceInSlotOrder) {
  std::vector<Entry> memory(128);
  CDWORDHashtable table;
  ASSERT_EQ(table.Init(memory.data(), 127, 128, sizeof(Entry), 4, 4, true, 0), eSuccess);
  std::set<std::uint32_t> keys;
  for (std::uint32_t k = 1; k <= 60; ++k) {
    Entry e = entry(k * 7919);
    ASSERT_EQ(table.Insert(&e, nullptr), eSuccess);
    keys.insert(k * 7919);
  }
  std::vector<void*> forward;
  int position = 0;
  void* record = nullptr;
  // The position carries the iteration state between calls, so it must be passed on unchanged.
  // Once the end is reached, a further GetNext gives the same answer again.
  for (EStatus st = table.GetFirst(position, record); st == eSuccess; st = table.GetNext(position, record))
    forward.push_back(record);
  EXPECT_EQ(table.GetNext(position, record), CAbstractHashtable::kNoMoreRecords);
  ASSERT_EQ(forward.size(), 60u);
  std::set<std::uint32_t> seen;
  for (size_t i = 0; i < forward.size(); ++i) {
    // The records lie in one array, so rising addresses mean rising slot numbers.
    if (i > 0) EXPECT_LT(forward[i - 1], forward[i]);
    seen.insert(static_cast<Entry*>(forward[i])->key);
  }
  EXPECT_EQ(seen, keys);

  std::vector<void*> backward;
  EStatus st = table.GetLast(position, record);
  while (st == eSuccess) {
    backward.push_back(record);
    // After slot 0 the position is negative, which GetPrev reports as kBadPosition and not as a
    // normal end.
    if (position < 0) break;  // slot 0 was the last one
    st = table.GetPrev(position, record);
  }
  ASSERT_EQ(backward.size(), 60u);
  position = -1;
  EXPECT_EQ(table.GetPrev(position, record), CAbstractHashtable::kBadPosition);
  EXPECT_EQ(std::vector<void*>(backward.rbegin(), backward.rend()), forward);

  // With 128 slots, position 128 is one past the end: a valid finish for GetNext, but out of range
  // for GetPrev. Position 129 is out of range for GetNext too.
  position = 129;
  EXPECT_EQ(table.GetNext(position, record), CAbstractHashtable::kBadPosition);
  position = 128;
  EXPECT_EQ(table.GetNext(position, record), CAbstractHashtable::kNoMoreRecords);
  position = 128;
  EXPECT_EQ(table.GetPrev(position, record), CAbstractHashtable::kBadPosition);
}

TEST(HashtableTest, TableInAMappedFileSurvivesReopening) {
  testsupport::TempDir dir;
  // 300 records need at least 600 slots, which gives 1024.
  const int slots = CAbstractHashtable::GetHashtableSize(300);
  const std::string path = dir.file("users.tbl");
  {
    bool created = false;
    sti::CFileMap map(sti::CFileAssist(path), sizeof(Named), slots, 0, created);
    ASSERT_EQ(map.GetStatus(), eSuccess);
    ASSERT_TRUE(created);
    CStringHashtable table;
    // A new map is filled with zeros, and zero state bits mean a live record, so the table has to
    // mark its slots empty first. The 64 is no limit on records, since 300 are inserted below.
    ASSERT_EQ(table.Init(map.GetDataAddress(), 64, slots, sizeof(Named), 1, 15, true, 0), eSuccess);
    for (int i = 0; i < 300; ++i) {
      Named n{};
      std::snprintf(n.name, sizeof(n.name), "peer%04d", i);
      n.value = i * 3;
      ASSERT_EQ(table.Insert(&n, nullptr), eSuccess) << i;
    }
    const char* gone = "peer0007";
    ASSERT_EQ(table.Delete(gone), eSuccess);
  }
  bool created = true;
  sti::CFileMap map(sti::CFileAssist(path), sizeof(Named), slots, 0, created);
  ASSERT_EQ(map.GetStatus(), eSuccess);
  EXPECT_FALSE(created);
  CStringHashtable table;
  // Passing true here would wipe the stored records. With false and -1 the count is rebuilt from
  // the file: 300 inserted less one deleted is 299.
  ASSERT_EQ(table.Init(map.GetDataAddress(), 64, slots, sizeof(Named), 1, 15, false, -1), eSuccess);
  EXPECT_EQ(table.GetElementCount(), 299);
  void* found = nullptr;
  ASSERT_EQ(table.Search("peer0123", found), eSuccess);
  // Record 123 was stored with the value 123 * 3 = 369.
  EXPECT_EQ(static_cast<Named*>(found)->value, 369);
  EXPECT_EQ(table.Search("peer0007", found), CAbstractHashtable::kNotFound);
}
