/*
 * Tests a ring that hands out contiguous blocks and a growable buffer whose copies share storage
 * until one of them is written. The ring test is one long run of reserve, commit, get and decommit
 * calls over bytes computed from their position, so loss or reordering shows. The growable
 * buffer's tests also compare pointers, capacities and valid sizes, because sharing and growth
 * cannot be seen from the contents alone.
 */
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sti/BipBuffer.h"
#include "sti/DynamicBuffer.h"
#include "sti/MemberList.h"
#include "sti/SmartBuffer.h"

using sti::CBipBuffer;
using sti::DynamicBuffer;

namespace {

// The pointer lives only as long as the string. Calls that pass a temporary therefore have the
// buffer copy the bytes; the one wrapping test uses a named string.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string contents(const DynamicBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getBuffer()), b.getValidSize());
}

}  // namespace

// --- bip buffer -------------------------------------------------------------

TEST(BipBufferTest, StreamThroughTheRingKeepsTheByteOrder) {
  // A writer and a reader of uneven chunk sizes move 200 kB through a
  // small ring; every linearisation path gets used.
  auto bip = std::make_unique<CBipBuffer<257>>();
  std::mt19937 rng(1);
  unsigned long written = 0;
  unsigned long read = 0;
  const unsigned long total = 200000;
  while (read < total) {
    unsigned long granted = 0;
    unsigned char* w = bip->Reserve(1 + rng() % 90, granted);
    if (w != nullptr && written < total) {
      // The grant, not the size asked for, bounds what may be written.
      unsigned long n = std::min(granted, total - written);
      // 31 is odd, so the pattern repeats only every 256 bytes, and a slip of 257 positions, the
      // ring's template size, changes a byte by 31.
      for (unsigned long i = 0; i < n; ++i) w[i] = static_cast<unsigned char>((written + i) * 31);
      bip->Commit(n);
      written += n;
    } else if (w != nullptr) {
      // All data is written, but a block was still reserved; committing nothing closes it.
      bip->Commit(0);
    }
    unsigned long want = 1 + rng() % 120;
    if (want > bip->GetCommittedSize()) want = bip->GetCommittedSize();
    unsigned long got = 0;
    const unsigned char* r = bip->GetBlock(want, got);
    if (r == nullptr) continue;
    // Committed bytes may lie in two pieces, at the end and at the start of the ring, yet the
    // wanted count must come back in one run.
    ASSERT_GE(got, want);
    for (unsigned long i = 0; i < want; ++i) ASSERT_EQ(r[i], static_cast<unsigned char>((read + i) * 31));
    // Only the checked bytes are released; anything got beyond them is read again in a later
    // round.
    bip->DecommitBlock(want);
    read += want;
  }
}

// --- dynamic buffer ----------------------------------------------------------

TEST(DynamicBufferTest, WritingASharedBufferCopiesItFirst) {
  DynamicBuffer first;
  first.set(bytes("hello world"), 11, true);
  // Makes the capacity larger than the text, so that the check below can tell whether the private
  // copy keeps the capacity too.
  first.reserve(64);
  DynamicBuffer second(first);
  ASSERT_EQ(static_cast<const DynamicBuffer&>(first).getBuffer(), static_cast<const DynamicBuffer&>(second).getBuffer());
  EXPECT_TRUE(first == second);

  const unsigned char x = 'X';
  ASSERT_EQ(first.setAt(0, &x, 1), eSuccess);
  EXPECT_EQ(contents(first), "Xello world");
  EXPECT_EQ(contents(second), "hello world");
  EXPECT_EQ(first.capacity(), second.capacity());
  EXPECT_NE(static_cast<const DynamicBuffer&>(first).getBuffer(),
            static_cast<const DynamicBuffer&>(second).getBuffer());
  EXPECT_TRUE(first != second);

  // The last sharer writes in place.
  const unsigned char* own = static_cast<const DynamicBuffer&>(second).getBuffer();
  ASSERT_EQ(second.setAt(1, &x, 1), eSuccess);
  EXPECT_EQ(static_cast<const DynamicBuffer&>(second).getBuffer(), own);
}

TEST(DynamicBufferTest, WrappedCallerBytesAreNeverWrittenThrough) {
  std::string caller = "caller bytes";
  DynamicBuffer b(bytes(caller), caller.size(), false);
  EXPECT_EQ(b.getValidSize(), caller.size());
  unsigned char* writable = b.buffer();  // copies first
  writable[0] = 'C';
  EXPECT_EQ(caller, "caller bytes");
  EXPECT_EQ(contents(b), "Caller bytes");
}

TEST(DynamicBufferTest, GrowthIsExactlyWhatIsAsked) {
  DynamicBuffer b;
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.buffer(), nullptr);
  const unsigned char five[5] = {1, 2, 3, 4, 5};
  // The write ends at 10 + 5 = 15, and the gap before it counts as valid. One more byte then makes
  // the capacity 16: there is no rounding up or doubling.
  ASSERT_EQ(b.setAt(10, five, 5), eSuccess);
  EXPECT_EQ(b.capacity(), 15u);
  EXPECT_EQ(b.getValidSize(), 15u);
  ASSERT_EQ(b.setAt(15, five, 1), eSuccess);
  EXPECT_EQ(b.capacity(), 16u);
  EXPECT_EQ(b.reserve(8), 16u);  // never shrinks
  EXPECT_EQ(b.reserve(100), 100u);
  EXPECT_EQ(b.getValidSize(), 16u);
}

TEST(DynamicBufferTest, MaximumCapacityStopsGrowth) {
  DynamicBuffer b;
  b.setMaxCapacity(32);
  ASSERT_EQ(b.prepareForWrite(32), eSuccess);
  EXPECT_EQ(b.prepareForWrite(33), eFail);
  const unsigned char one = 1;
  // Offset 32 plus one byte needs 33, one over the limit, and the refused write must leave the
  // capacity alone.
  EXPECT_EQ(b.setAt(32, &one, 1), eFail);
  EXPECT_EQ(b.capacity(), 32u);
}

TEST(DynamicBufferTest, ClearDropsASharedStorageButKeepsAPrivateOne) {
  DynamicBuffer a(bytes("abcdef"), 6, true);
  DynamicBuffer shared(a);
  // The other buffer still uses this storage, so clearing lets go of it. Afterwards a is the only
  // owner, and its own clear() keeps the block and just empties it.
  shared.clear();
  EXPECT_EQ(shared.capacity(), 0u);
  EXPECT_EQ(contents(a), "abcdef");
  const unsigned long capacity = a.capacity();
  a.clear();
  EXPECT_EQ(a.capacity(), capacity);
  EXPECT_EQ(a.getValidSize(), 0u);
  EXPECT_TRUE(a.empty());
}

TEST(DynamicBufferTest, GetAtStaysWithinTheValidBytes) {
  DynamicBuffer b(bytes("0123456789"), 10, true);
  b.reserve(20);
  unsigned char out[4];
  EXPECT_EQ(b.getAt(6, out, 4), eSuccess);
  EXPECT_EQ(std::string(out, out + 4), "6789");
  EXPECT_EQ(b.getAt(7, out, 4), eOutOfBounds);  // inside the capacity, past the data
  // The offset plus 2 wraps round to 1, so a bounds check on the plain sum would let this through.
  EXPECT_EQ(b.getAt(~0ul, out, 2), eOutOfBounds);
}

TEST(DynamicBufferTest, OwnPositionReadsAndWrites) {
  DynamicBuffer b;
  b.write("abcd", 4).write("ef", 2);
  EXPECT_EQ(b.getValidSize(), 6u);
  // Writing left the position at the end, so reading has to start with a rewind.
  b.rewind();
  char two[2];
  b.read(two, 2);
  EXPECT_EQ(std::string(two, 2), "ab");
  EXPECT_EQ(b.peek(), 'c');
  EXPECT_EQ(b.get(), 'c');
  b.unget();
  EXPECT_EQ(b.get(), 'c');
  char ten[10];
  b.read(ten, 10);  // 3 left
  EXPECT_TRUE(b.fail());
  EXPECT_EQ(b.get(), -1);  // the position moved to the end
  // Rewinding also clears the failed state, not just the position.
  b.rewind();
  EXPECT_TRUE(b.good());
  b.seekEnd();
  EXPECT_EQ(b.peek(), -1);
}

TEST(DynamicBufferTest, SetWithCopyReplacesTheContents) {
  DynamicBuffer b(bytes("a long first text"), 17, true);
  b.set(bytes("short"), 5, true);
  EXPECT_EQ(contents(b), "short");
}

TEST(DynamicBufferTest, IndexOperatorGrowsToCoverTheByte) {
  DynamicBuffer b;
  b[0] = 'a';
  b[1] = 'b';
  // Jumps from 2 valid bytes to 10, as the non-const operator makes room for the byte it returns.
  b[9] = 'z';
  EXPECT_EQ(b.getValidSize(), 10u);
  EXPECT_GE(b.capacity(), 10u);
  const DynamicBuffer& view = b;
  EXPECT_EQ(view[0], 'a');
  EXPECT_EQ(view[9], 'z');
  // Through a const buffer an index past the end reads as 0 and nothing grows.
  EXPECT_EQ(view[100000], 0);
}

TEST(DynamicBufferTest, EncodeAtMakesRoomAndCountsWhatTheFunctorProduced) {
  DynamicBuffer b(bytes("head:"), 5, true);
  unsigned long roomSeen = 0;
  const EStatus st = b.encodeAt(5, [&](unsigned char* out, unsigned long room, unsigned long& produced) {
    roomSeen = room;
    std::memcpy(out, "payload", 7);
    // The count is added to the offset: 5 + 7 gives 12 valid bytes, which is where the next call
    // starts.
    produced = 7;
    return eSuccess;
  });
  EXPECT_EQ(st, eSuccess);
  EXPECT_GE(roomSeen, 1024u);
  EXPECT_EQ(contents(b), "head:payload");
  // A failing functor still leaves what it produced counted.
  const EStatus failed = b.encodeAt(12, [](unsigned char* out, unsigned long, unsigned long& produced) {
    out[0] = '!';
    produced = 1;
    return eOutOfBounds;
  });
  EXPECT_EQ(failed, eOutOfBounds);
  EXPECT_EQ(contents(b), "head:payload!");
}

TEST(DynamicBufferTest, StreamCursorWritesHeaderTextIntoIt) {
  // The HTTP request writer puts text through the packet cursor into a
  // dynamic buffer, which grows as needed.
  DynamicBuffer b;
  sti::StreamInterface<DynamicBuffer> cursor(&b, sti::eStreamWrite, 0);
  std::string line(3000, 'h');
  Serialized::Print(cursor, line);
  Serialized::Print(cursor, "\r\n");
  EXPECT_TRUE(cursor.good());
  // 3000 bytes of text and the two of the line end.
  EXPECT_EQ(b.getValidSize(), 3002u);
  EXPECT_EQ(contents(b).substr(2998), "hh\r\n");
  // A second cursor starts at offset 2998 and reads the last 4 bytes; getline keeps the line end
  // in its result.
  sti::StreamInterface<DynamicBuffer> reader(&b, sti::eStreamRead, 2998);
  std::string got;
  EXPECT_EQ(reader.getline(got), eSuccess);
  EXPECT_EQ(got, "hh\r\n");
}
