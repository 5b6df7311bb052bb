// Packet buffers, their allocator base and the stream cursor: capacity and
// valid-size limits, the sticky fail flag, position rules of failed
// accesses, socket pumps, and shared buffers released exactly once.

#include "sti/SmartBuffer.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The capacity is the template argument 1272, and the positions used below (1265, 1268, 1270,
// 1271, 1273) are worked out from it, so a new capacity means recomputing them all.
typedef sti::CSmartBuffer<1272> Packet;
typedef sti::CSmartBufferStream<1272> PacketStream;
typedef std::vector<unsigned char> Bytes;

// Offset n holds first + n cut to eight bits, so with the default start a value tells which offset
// it came from: offset 9 holds 10.
Bytes pattern(unsigned long length, unsigned char first = 1) {
  Bytes bytes(length);
  for (unsigned long i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

// A source and sink with the reader/writer contract of sockets; records
// what it was asked for.
struct FakeSocket {
  Bytes input;        // what Read hands out
  // With ULONG_MAX the limit has no effect and the caller's max and the remaining input decide the
  // amount.
  unsigned long readLimit = ULONG_MAX;
  Bytes written;      // what Write took
  unsigned long writeLimit = ULONG_MAX;
  // Returned whatever the byte count was, so one call can move bytes and still report an error.
  EStatus status = eSuccess;
  int reads = 0;
  int writes = 0;
  unsigned long lastReadMax = 0;
  unsigned long lastWriteCount = 0;

  // Hands out the smallest of max, readLimit and the remaining input, then erases those bytes so
  // the next call goes on where this one stopped. With no input left it sets got to 0 and still
  // returns status.
  EStatus Read(unsigned long max, unsigned char* dst, unsigned long& got) {
    ++reads;
    lastReadMax = max;
    got = std::min(std::min(max, readLimit), static_cast<unsigned long>(input.size()));
    std::memcpy(dst, input.data(), got);
    input.erase(input.begin(), input.begin() + got);
    return status;
  }
  // Takes at most writeLimit bytes and reports through done how many it took, which lets a test
  // play a sink that accepts part of the data.
  EStatus Write(unsigned long count, const unsigned char* src, unsigned long& done) {
    ++writes;
    lastWriteCount = count;
    done = std::min(count, writeLimit);
    written.insert(written.end(), src, src + done);
    return status;
  }
};

}  // namespace

// --- the buffer -------------------------------------------------------------------

TEST(SmartBuffer, NewBufferIsEmptyWithFixedCapacity) {
  Packet packet;
  EXPECT_EQ(packet.getSize(), 1272u);
  EXPECT_EQ(packet.capacity(), 1272u);
  // The capacity is fixed, so a request far above it gets the real capacity back instead of
  // growing the buffer.
  EXPECT_EQ(packet.reserve(100000), 1272u);
  EXPECT_EQ(packet.getValidSize(), 0u);
  EXPECT_EQ(packet.getRefCount(), 0u);
  // The bytes begin at the address of the object itself; a member laid out ahead of them would
  // break this.
  EXPECT_EQ(static_cast<void*>(packet.getBuffer()), static_cast<void*>(&packet));
}

// A write is accepted when its end is at most 1272: 1270 + 2 just fits, 1271 + 2 = 1273 does not.
// A refused write leaves the valid size alone, while a write of zero bytes at 1272 succeeds and
// still raises the valid size to 1272.
TEST(SmartBuffer, SetAtStopsAtTheCapacity) {
  struct Case {
    unsigned long pos;
    unsigned long len;
    EStatus status;
    unsigned long validAfter;
  } cases[] = {
      {1270, 2, eSuccess, 1272},
      {1271, 2, eOutOfBounds, 0},
      {1272, 0, eSuccess, 1272},
      {ULONG_MAX - 1, 2, eOutOfBounds, 0},  // the end must not wrap around
      {0, 1273, eOutOfBounds, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    // A new packet per case, because validAfter is counted from an empty buffer.
    Packet packet;
    // One byte longer than the capacity, so the source covers even the case that asks for 1273
    // bytes.
    Bytes source(1273, 7);
    EXPECT_EQ(packet.setAt(c.pos, source.data(), c.len), c.status);
    EXPECT_EQ(packet.getValidSize(), c.validAfter);
  }
}

TEST(SmartBuffer, GetAtStopsAtTheValidSize) {
  Packet packet;
  Bytes data = pattern(10);
  ASSERT_EQ(packet.setAt(0, data.data(), 10), eSuccess);
  unsigned char out[4] = {0, 0, 0, 0};
  // 6 + 4 = 10 ends exactly at the valid size, which is the last range allowed; offset 9 holds 10.
  EXPECT_EQ(packet.getAt(6, out, 4), eSuccess);
  EXPECT_EQ(out[3], 10);
  // One byte further is refused although it lies inside the capacity.
  EXPECT_EQ(packet.getAt(7, out, 4), eOutOfBounds);
  // ULONG_MAX + 2 wraps round to 1, below the valid size of 10, so a check on the plain sum would
  // let this through.
  EXPECT_EQ(packet.getAt(ULONG_MAX, out, 2), eOutOfBounds);
}

TEST(SmartBuffer, WritingPastTheValidSizeKeepsTheGap) {
  Packet packet;
  Bytes ones(20, 0xEE);
  ASSERT_EQ(packet.setAt(0, ones.data(), 20), eSuccess);
  // Sets the valid size back to 0 but leaves the stored bytes in place, which is why 0xEE can
  // reappear below.
  packet.reset();
  Bytes head = pattern(2);
  ASSERT_EQ(packet.setAt(0, head.data(), 2), eSuccess);
  // Starts eight bytes beyond the valid size of 2. The valid size becomes 10 + 2 = 12, and offsets
  // 2 to 9 become readable with their earlier contents; nothing fills them with zeros.
  ASSERT_EQ(packet.setAt(10, head.data(), 2), eSuccess);
  EXPECT_EQ(packet.getValidSize(), 12u);
  unsigned char gap[8] = {0};
  ASSERT_EQ(packet.getAt(2, gap, 8), eSuccess);
  EXPECT_EQ(Bytes(gap, gap + 8), Bytes(8, 0xEE));
  // Writing inside the valid bytes never lowers the valid size.
  ASSERT_EQ(packet.setAt(0, head.data(), 2), eSuccess);
  EXPECT_EQ(packet.getValidSize(), 12u);
}

TEST(SmartBuffer, TypedAccessIsLittleEndian) {
  Packet packet;
  // The lowest byte goes to the lowest offset, so 0x01020304 is stored as 04 03 02 01.
  ASSERT_EQ(packet.setAt<unsigned int>(0, 0x01020304u), eSuccess);
  ASSERT_EQ(packet.setAt<unsigned short>(4, 0xA0B0), eSuccess);
  EXPECT_EQ(Bytes(packet.getBuffer(), packet.getBuffer() + 6),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0xB0, 0xA0}));
  unsigned int word = 0;
  EXPECT_EQ(packet.getAt<unsigned int>(0, word), eSuccess);
  EXPECT_EQ(word, 0x01020304u);
  // A marker value: a refused typed read must leave the caller's variable as it was.
  unsigned int kept = 77;
  // Four bytes from offset 4 would end at 8, but just 6 bytes are valid.
  EXPECT_EQ(packet.getAt<unsigned int>(4, kept), eOutOfBounds);
  EXPECT_EQ(kept, 77u);
  // 1265 + 8 = 1273 is one past the capacity; 1264 is the last offset where eight bytes fit. The
  // valid size stays at 6 from the two earlier writes.
  EXPECT_EQ(packet.setAt<unsigned long long>(1265, 1ull), eOutOfBounds);
  EXPECT_EQ(packet.getValidSize(), 6u);
}

TEST(SmartBuffer, ResizeMoveAndUpdate) {
  Packet packet;
  EXPECT_EQ(packet.resize(1273), eOutOfBounds);
  EXPECT_EQ(packet.getValidSize(), 0u);
  // Declares the whole capacity valid without writing a byte.
  EXPECT_EQ(packet.resize(1272), eSuccess);
  // updateValidSize can raise the valid size but not lower it, and returns the size now in force:
  // 10 is below 1272, so 1272 stays. After the reset, 10 raises it, and 4 then changes nothing.
  EXPECT_EQ(packet.updateValidSize(10), 1272u);
  packet.reset();
  EXPECT_EQ(packet.updateValidSize(10), 10u);
  EXPECT_EQ(packet.updateValidSize(4), 10u);

  Bytes data = pattern(10);
  packet.reset();
  ASSERT_EQ(packet.setAt(0, data.data(), 10), eSuccess);
  // Drops the first four valid bytes and shifts the rest to offset 0, leaving 10 - 4 = 6.
  EXPECT_EQ(packet.moveToStart(4), eSuccess);
  EXPECT_EQ(packet.getValidSize(), 6u);
  EXPECT_EQ(Bytes(packet.getBuffer(), packet.getBuffer() + 6), (Bytes{5, 6, 7, 8, 9, 10}));
  // Only 6 bytes are valid, so dropping 7 is refused and the contents stay as they were.
  EXPECT_EQ(packet.moveToStart(7), eOutOfBounds);
  EXPECT_EQ(packet.getValidSize(), 6u);
}

TEST(SmartBuffer, ProcessAtRunsOverValidBytesOnly) {
  Packet packet;
  Bytes data = pattern(8);
  ASSERT_EQ(packet.setAt(0, data.data(), 8), eSuccess);
  // The callback gets a pointer to the first byte of the range and the length, and changes the
  // bytes in place.
  auto invert = [](unsigned char* bytes, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
    return eSuccess;
  };
  // Covers offsets 2 to 4. Offset 2 held 3 and is inverted; offset 5 lies just behind the range
  // and keeps its 6.
  EXPECT_EQ(packet.processAt(2, 3, invert), eSuccess);
  EXPECT_EQ(packet.getBuffer()[2], static_cast<unsigned char>(~3));
  EXPECT_EQ(packet.getBuffer()[5], 6);
  // 6 + 3 = 9 passes the 8 valid bytes. The range is refused as a whole and not shortened: byte 6
  // still holds 7, so the callback did not touch it.
  EXPECT_EQ(packet.processAt(6, 3, invert), eOutOfBounds);
  EXPECT_EQ(packet.getBuffer()[6], 7);
  // The status of the callback is handed back to the caller unchanged.
  EXPECT_EQ(packet.processAt(0, 8, [](unsigned char*, unsigned long) { return eInvalidMessage; }),
            eInvalidMessage);
}

// --- the cursor ---------------------------------------------------------------------

TEST(SmartBufferStream, FailedCharacterWriteMovesButTypedWriteDoesNot) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 1268);
  // The character form moves by the full count even on failure: 1268 + 10 = 1278, beyond the
  // capacity. No shortened write takes place, so the valid size stays 0.
  stream.write("0123456789", 10L);
  EXPECT_EQ(stream.getPos(), 1278u);
  EXPECT_TRUE(stream.fail());
  EXPECT_EQ(packet.getValidSize(), 0u);
  // The typed form returns the error and stays at 1278, so a caller cannot use one position rule
  // for both forms.
  EXPECT_EQ(stream.Write<unsigned int>(5), eOutOfBounds);
  EXPECT_EQ(stream.getPos(), 1278u);
}

TEST(SmartBufferStream, TypedWriteFailureKeepsPositionAndSetsFlag) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 1270);
  // 1270 + 4 = 1274 does not fit. Because the position stays at 1270, the two-byte write below can
  // still use the last room, ending at 1272.
  EXPECT_EQ(stream.Write<unsigned int>(1), eOutOfBounds);
  EXPECT_EQ(stream.getPos(), 1270u);
  EXPECT_TRUE(stream.fail());
  // The returned status speaks for this call alone, while the flag remembers the earlier failure;
  // a success here does not clear it.
  EXPECT_EQ(stream.Write<unsigned short>(0x0102), eSuccess);
  EXPECT_EQ(stream.getPos(), 1272u);
  EXPECT_TRUE(stream.fail());  // sticky
}

TEST(SmartBufferStream, FailedTypedReadStillMoves) {
  Packet packet;
  Bytes data = pattern(10);
  ASSERT_EQ(packet.setAt(0, data.data(), 10), eSuccess);
  PacketStream stream(&packet, sti::eStreamRead, 8);
  unsigned int value = 42;
  // A failed typed read moves, unlike a failed typed write: 8 + 4 = 12, although just 10 bytes are
  // valid. The caller must rewind before trying a shorter type.
  EXPECT_EQ(stream.Read(value), eOutOfBounds);
  EXPECT_EQ(value, 42u);
  EXPECT_TRUE(stream.fail());
  EXPECT_EQ(stream.getPos(), 12u);
  unsigned short half = 0;
  // Puts the position back to 8 and clears the flag, which is why fail() is false at the end.
  stream.rewind(sti::eStreamNone, 8);
  EXPECT_EQ(stream.Peek(half), eSuccess);
  EXPECT_EQ(stream.getPos(), 8u);
  EXPECT_EQ(stream.Read(half), eSuccess);
  // Offsets 8 and 9 hold 9 and 10, and the low byte comes first, giving 0x0A09.
  EXPECT_EQ(half, 0x0A09);
  EXPECT_EQ(stream.getPos(), 10u);
  EXPECT_FALSE(stream.fail());
}

TEST(SmartBufferStream, ByteFormsReportWithoutTouchingTheFlag) {
  Packet packet;
  Bytes data = pattern(4);
  PacketStream stream(&packet, sti::eStreamWrite, 1270);
  // An unsigned char pointer with an unsigned long count selects the byte form. Its failure shows
  // in the returned status alone, so a caller that checks just fail() would miss it. The position
  // moves all the same, to 1270 + 4 = 1274.
  EXPECT_EQ(stream.write(data.data(), 4ul), eOutOfBounds);
  EXPECT_EQ(stream.getPos(), 1274u);
  EXPECT_FALSE(stream.fail());

  stream.rewind(sti::eStreamWrite, 0);
  EXPECT_EQ(stream.write(data.data(), 4ul), eSuccess);
  stream.rewind(sti::eStreamRead, 2);
  unsigned char out[4];
  EXPECT_EQ(stream.peek(out, 2ul), eSuccess);
  EXPECT_EQ(stream.getPos(), 2u);
  // Two of the four bytes asked for are valid, yet nothing counts as a partial success: the call
  // fails and the position moves on to 2 + 4 = 6.
  EXPECT_EQ(stream.read(out, 4ul), eOutOfBounds);
  EXPECT_EQ(stream.getPos(), 6u);
  EXPECT_FALSE(stream.fail());
  // Every later access at the moved position fails too.
  EXPECT_EQ(stream.read(out, 1ul), eOutOfBounds);
  // The character form records the failure.
  char text[2];
  // The char pointer and long count select the character form, which fails at position 6 and sets
  // the flag.
  stream.read(text, 1L);
  EXPECT_TRUE(stream.fail());
}

TEST(SmartBufferStream, StickyFlagUntilRewindOrAttach) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 0);
  // Raises the flag without any failed access, so what follows tests the flag alone.
  stream.setError();
  stream.write("ok", 2L);
  EXPECT_TRUE(stream.fail());
  EXPECT_EQ(packet.getValidSize(), 2u);  // the bytes went in; the flag stays

  stream.rewind(sti::eStreamNone, 0);
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.getMode(), sti::eStreamWrite);  // -1 keeps the mode
  stream.rewind(sti::eStreamRead, 1);
  EXPECT_EQ(stream.getMode(), sti::eStreamRead);
  EXPECT_EQ(stream.getPos(), 1u);

  stream.setError();
  Packet other;
  // Attaching starts the cursor afresh with a clear flag, and position 3 is accepted although the
  // new packet has no valid bytes yet.
  stream.attachBuffer(&other, sti::eStreamWrite, 3);
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.getBuffer(), &other);
  EXPECT_EQ(stream.getPos(), 3u);

  // Detaching sets the flag and returns the position to 0; the queries below still work and answer
  // with null or zero.
  stream.detachBuffer();
  EXPECT_TRUE(stream.fail());
  EXPECT_FALSE(stream.isAttached());
  EXPECT_EQ(stream.getPos(), 0u);
  EXPECT_EQ(stream.getRealBuffer(), nullptr);
  EXPECT_EQ(stream.getValidSize(), 0u);
}

TEST(SmartBufferStream, DefaultAndCopiedCursors) {
  PacketStream detached;
  EXPECT_FALSE(detached.isAttached());
  EXPECT_EQ(detached.getMode(), sti::eStreamNone);
  // A cursor that has had no buffer yet is good, while a detached one has failed, so ask
  // isAttached() and not good() whether there is a buffer.
  EXPECT_TRUE(detached.good());

  Packet packet;
  // Stands for one holder, so a cursor that took a share would show up as a count above 1 at the
  // end.
  packet.incRefCount();
  PacketStream first(&packet, sti::eStreamWrite, 0);
  first.write("ab", 2L);
  // The copy takes over the buffer and the position 2, so "cd" lands behind "ab"; the first cursor
  // does not follow.
  PacketStream second(first);
  EXPECT_EQ(second.getBuffer(), &packet);
  EXPECT_EQ(second.getPos(), 2u);
  second.write("cd", 2L);
  EXPECT_EQ(first.getPos(), 2u);  // two independent cursors
  EXPECT_EQ(packet.getValidSize(), 4u);
  EXPECT_EQ(packet.getRefCount(), 1u);  // cursors never count
}

TEST(SmartBufferStream, PeekAndGetBytes) {
  Packet packet;
  // 0xFF must come back as 255: if it were sign-extended it would be -1, the value that marks the
  // end. The zero byte checks that 0 is data too.
  Bytes data{0xFF, 0x00};
  ASSERT_EQ(packet.setAt(0, data.data(), 2), eSuccess);
  PacketStream stream(&packet, sti::eStreamRead, 0);
  EXPECT_EQ(stream.peek(), 255);
  EXPECT_EQ(stream.getPos(), 0u);
  EXPECT_EQ(stream.get(), 255);
  EXPECT_EQ(stream.get(), 0);
  // At the end get() returns -1 and the position stays at 2, unlike a failed typed read.
  EXPECT_EQ(stream.get(), -1);
  EXPECT_EQ(stream.getPos(), 2u);
  EXPECT_EQ(stream.peek(), -1);
}

// A line keeps its terminator: 14 characters plus CR and LF give position 16, with "Host" left
// unread. Without a newline the available bytes are handed over and consumed with eMoreData, so a
// caller waiting for the rest must keep the part it already has.
TEST(SmartBufferStream, GetlineTakesLinesAndReportsMoreData) {
  struct Case {
    const char* input;
    EStatus status;
    const char* line;
    unsigned long posAfter;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost", eSuccess, "GET / HTTP/1.1\r\n", 16},
      {"abc", eMoreData, "abc", 3},
      {"\n", eSuccess, "\n", 1},
      {"", eMoreData, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Packet packet;
    std::size_t length = std::strlen(c.input);
    if (length) {
      ASSERT_EQ(packet.setAt(0, reinterpret_cast<const unsigned char*>(c.input), length),
                eSuccess);
    }
    PacketStream stream(&packet, sti::eStreamRead, 0);
    // Old contents must be replaced, not appended to, even when there is no input.
    std::string line = "stale";
    EXPECT_EQ(stream.getline(line), c.status);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(stream.getPos(), c.posAfter);
  }
}

TEST(SmartBufferStream, AdvanceMovesEvenPastTheLimits) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 0);
  // Advancing for writing is checked against the capacity, advancing for reading against the valid
  // size. Neither fills in data: the valid size is still 0 after moving over 1272 bytes.
  EXPECT_EQ(stream.advanceStreamWrite(1272), eSuccess);
  EXPECT_EQ(stream.advanceStreamWrite(1), eOutOfBounds);
  EXPECT_EQ(stream.getPos(), 1273u);
  EXPECT_EQ(packet.getValidSize(), 0u);

  Bytes data = pattern(5);
  ASSERT_EQ(packet.setAt(0, data.data(), 5), eSuccess);
  stream.rewind(sti::eStreamRead, 0);
  EXPECT_EQ(stream.advanceStreamRead(5), eSuccess);
  EXPECT_EQ(stream.getValidBytesLeft(), 0u);
  // 5 + 2 = 7 passes the 5 valid bytes; the move happens although the call reports an error.
  EXPECT_EQ(stream.advanceStreamRead(2), eOutOfBounds);
  EXPECT_EQ(stream.getPos(), 7u);
  EXPECT_EQ(stream.getValidBytesLeft(), 0u);  // never wraps below zero
}

TEST(SmartBufferStream, TextOperatorsWriteWithoutTerminator) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 0);
  // Adds 6 and 3 characters, so 9 bytes are valid and no zero byte stands between the two parts or
  // after them.
  stream << "Host: " << std::string("h\r\n");
  EXPECT_EQ(std::string(packet.getBuffer(), packet.getBuffer() + packet.getValidSize()),
            "Host: h\r\n");
  EXPECT_TRUE(stream.good());
}

// --- socket pumps --------------------------------------------------------------------

TEST(SmartBufferStream, ReadFromSocketFillsAtThePosition) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 4);
  FakeSocket socket;
  socket.input = pattern(100);
  // The bytes land at the cursor, not at the start, so the valid size is 4 + 10 = 14 and offset 4
  // holds the first input byte.
  EXPECT_EQ(stream.readFromSocket(&socket, 10), eSuccess);
  EXPECT_EQ(socket.lastReadMax, 10u);
  EXPECT_EQ(stream.getPos(), 14u);
  EXPECT_EQ(packet.getValidSize(), 14u);
  EXPECT_EQ(packet.getBuffer()[4], 1);

  // All there is: the room up to the capacity.
  EXPECT_EQ(stream.readFromSocket(&socket, ULONG_MAX), eSuccess);
  // The request is cut to the room left, 1258 bytes. The source has 90 left, which brings the
  // position and valid size to 104.
  EXPECT_EQ(socket.lastReadMax, 1272u - 14u);
  EXPECT_EQ(packet.getValidSize(), 104u);

  // The source's status wins, but what it delivered is kept.
  socket.input = pattern(3);
  socket.status = eTryLater;
  // Three bytes arrive together with eTryLater and count, 104 + 3 = 107, so a caller that tries
  // again must not expect them a second time.
  EXPECT_EQ(stream.readFromSocket(&socket, 5), eTryLater);
  EXPECT_EQ(packet.getValidSize(), 107u);
}

TEST(SmartBufferStream, ReadFromSocketWithoutRoomNeverCallsTheSource) {
  Packet packet;
  ASSERT_EQ(packet.resize(1272), eSuccess);
  PacketStream stream(&packet, sti::eStreamWrite, 1272);
  FakeSocket socket;
  socket.input = pattern(5);
  EXPECT_EQ(stream.readFromSocket(&socket, ULONG_MAX), eOutOfBounds);
  EXPECT_EQ(stream.readFromSocket(&socket, 1), eOutOfBounds);
  // Asking for nothing succeeds even in a full buffer, while any other request without room is an
  // error.
  EXPECT_EQ(stream.readFromSocket(&socket, 0), eSuccess);
  EXPECT_EQ(socket.reads, 0);
  // The position lies beyond the capacity, so 1272 - 5000 in unsigned arithmetic would be a huge
  // amount of room; it has to count as none.
  stream.rewind(sti::eStreamNone, 5000);
  EXPECT_EQ(stream.readFromSocket(&socket, ULONG_MAX), eOutOfBounds);
  EXPECT_EQ(socket.reads, 0);
}

TEST(SmartBufferStream, WriteToSocketDrainsValidBytes) {
  Packet packet;
  Bytes data = pattern(8);
  ASSERT_EQ(packet.setAt(0, data.data(), 8), eSuccess);
  PacketStream stream(&packet, sti::eStreamRead, 5);
  FakeSocket socket;
  // Asks for 5, but 8 - 5 = 3 valid bytes are left. The count is cut to 3 and the call still
  // succeeds.
  EXPECT_EQ(stream.writeToSocket(&socket, 5), eSuccess);
  EXPECT_EQ(socket.lastWriteCount, 3u);
  EXPECT_EQ(socket.written, (Bytes{6, 7, 8}));
  EXPECT_EQ(stream.getPos(), 8u);

  // The sink is called even with nothing left.
  EXPECT_EQ(stream.writeToSocket(&socket, ULONG_MAX), eSuccess);
  EXPECT_EQ(socket.writes, 2);
  EXPECT_EQ(socket.lastWriteCount, 0u);
  // An explicit count of 0 returns before the sink is called, so writes stays at 2; a request for
  // all bytes with none left did reach it.
  EXPECT_EQ(stream.writeToSocket(&socket, 0), eSuccess);
  EXPECT_EQ(socket.writes, 2);

  // A partial write moves by what was taken; the sink's status wins.
  stream.rewind(sti::eStreamNone, 0);
  socket.writeLimit = 2;
  socket.status = eTryLater;
  EXPECT_EQ(stream.writeToSocket(&socket, ULONG_MAX), eTryLater);
  EXPECT_EQ(socket.lastWriteCount, 8u);
  // The sink was offered 8 bytes and took 2, so the next call goes on at offset 2 without losing
  // or repeating data.
  EXPECT_EQ(stream.getPos(), 2u);
}

// --- allocators and shared buffers --------------------------------------------------

namespace {

// Creates buffers with new and destroys them with delete, like the
// allocators of the system, and remembers which buffers are alive.
class TrackingAllocator : public sti::BufferAllocatorBase<1272> {
 public:
  // Deletes buffers still held when a test ends early, so a failed assertion does not leak them.
  ~TrackingAllocator() override {
    for (Packet* packet : m_alive) delete packet;
  }
  EStatus Init(unsigned long) override { return eSuccess; }
  unsigned long capacity() const override { return ULONG_MAX; }
  unsigned long size() const override {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_alive.size();
  }
  // Takes m_lock through size(), so it must not be called with that lock held: std::mutex is not
  // recursive.
  bool empty() const override { return size() == 0; }

  // Stays in force until it is cleared: doAllocate fails each time while it is set.
  bool failNext = false;
  // Atomic because doFree raises it before taking the lock. It counts calls, refused ones
  // included, so a second release of a buffer would show.
  std::atomic<int> frees{0};

 protected:
  // Leaves *out alone on failure, so the null pointer that the tests expect from Allocate has to
  // come from the base class.
  EStatus doAllocate(Packet** out) override {
    if (failNext) return eNoMemory;
    *out = new Packet;
    std::lock_guard<std::mutex> guard(m_lock);
    m_alive.insert(*out);
    return eSuccess;
  }
  EStatus doFree(Packet* packet) override {
    ++frees;
    std::lock_guard<std::mutex> guard(m_lock);
    // A pointer that is not in the set is refused before the delete, so a buffer is not destroyed
    // twice.
    if (m_alive.erase(packet) != 1) return eInternalError;
    delete packet;
    return eSuccess;
  }

 private:
  mutable std::mutex m_lock;  // holders let go on several threads
  std::set<Packet*> m_alive;
};

}  // namespace

TEST(BufferAllocator, AllocateGivesOneHolder) {
  TrackingAllocator allocator;
  // A non-null start value proves that Allocate writes the pointer itself; below, the same trick
  // shows that it is nulled on failure.
  Packet* packet = reinterpret_cast<Packet*>(1);
  ASSERT_EQ(allocator.Allocate(&packet), eSuccess);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->getRefCount(), 1u);
  EXPECT_EQ(allocator.Dump(), eSuccess);

  allocator.failNext = true;
  Packet* none = reinterpret_cast<Packet*>(1);
  EXPECT_EQ(allocator.Allocate(&none), eNoMemory);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(allocator.Allocate(nullptr), eInvalidParam);
  EXPECT_EQ(allocator.Free(packet), eSuccess);
}

TEST(BufferAllocator, LastHolderFreesExactlyOnce) {
  TrackingAllocator allocator;
  Packet* packet = nullptr;
  ASSERT_EQ(allocator.Allocate(&packet), eSuccess);
  EXPECT_EQ(allocator.IncRefCount(packet), 2u);
  // Takes the count from 2 to 1. A holder remains, so doFree is not reached and the buffer stays
  // alive.
  EXPECT_EQ(allocator.Free(packet), eSuccess);
  EXPECT_EQ(allocator.frees, 0);
  EXPECT_EQ(allocator.size(), 1u);
  EXPECT_EQ(allocator.Free(packet), eSuccess);
  EXPECT_EQ(allocator.frees, 1);
  EXPECT_TRUE(allocator.empty());
  EXPECT_EQ(allocator.Free(nullptr), eInvalidParam);
}

TEST(BufferAllocator, FreeOfAnUnheldBufferIsRefused) {
  TrackingAllocator allocator;
  // A buffer nobody took a share of (a stack buffer, or one already let go
  // of by every holder) must not reach doFree.
  Packet local;
  // The count is already 0. Lowering it would wrap round to a huge number, so the call is refused
  // and the count stays at 0.
  EXPECT_EQ(allocator.Free(&local), eInternalError);
  EXPECT_EQ(allocator.frees, 0);
  EXPECT_EQ(local.getRefCount(), 0u);
}

TEST(BufferAllocator, HoldersOnSeveralThreadsReleaseOnce) {
  TrackingAllocator allocator;
  const int kBuffers = 200;
  const int kHolders = 4;
  std::vector<Packet*> packets(kBuffers, nullptr);
  for (Packet*& packet : packets) {
    ASSERT_EQ(allocator.Allocate(&packet), eSuccess);
    // Starts at 1 because Allocate has already given one share, so each buffer ends up with 4
    // holders.
    for (int i = 1; i < kHolders; ++i) allocator.IncRefCount(packet);
  }
  // Every holder lets go of its share on a thread of its own.
  std::vector<std::thread> threads;
  // One slot per thread, so the threads can count without a lock; the slots are read after the
  // joins.
  std::vector<int> failures(kHolders, 0);
  for (int holder = 0; holder < kHolders; ++holder) {
    // holder is captured by value because the loop variable changes while the threads run. The
    // rest is captured by reference and outlives them thanks to the joins.
    threads.emplace_back([&, holder] {
      for (Packet* packet : packets)
        if (allocator.Free(packet) != eSuccess) ++failures[holder];
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(count, 0);
  // The threads walk the buffers in the same order and so compete for the same counts. 4 x 200 =
  // 800 calls to Free must end in exactly 200 calls to doFree.
  EXPECT_EQ(allocator.frees, kBuffers);
  EXPECT_TRUE(allocator.empty());
}

TEST(SmartBuffer, CopyTakesTheValidBytesButNoHolders) {
  Packet packet;
  packet.incRefCount();
  Bytes data = pattern(6);
  ASSERT_EQ(packet.setAt(0, data.data(), 6), eSuccess);
  Packet copy(packet);
  EXPECT_EQ(copy.getValidSize(), 6u);
  EXPECT_EQ(copy.getRefCount(), 0u);
  EXPECT_EQ(std::memcmp(copy.getBuffer(), packet.getBuffer(), 6), 0);
  // The original had one share and the copy has taken none, so a single release brings it to 0.
  EXPECT_EQ(packet.decRefCount(), 0u);
}
