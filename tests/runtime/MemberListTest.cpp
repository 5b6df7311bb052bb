// Member-list encoding: every member kind against the reference encoder in
// Python, reading the reference bytes back, failure and stop rules, resets
// and sizes.

#include "sti/MemberList.h"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "GoldenBytes.h"
#include "sti/Address.h"
#include "sti/arrayx.h"

using golden::Bytes;

namespace {

typedef sti::CSmartBuffer<1272> Packet;
typedef sti::CSmartBufferStream<1272> PacketStream;
typedef sti::arrayx<unsigned char, 16> Id;

// The numbers are part of the encoding: eBlue is compared with the reference case enum_two, so
// renumbering breaks it. A value takes four bytes on the wire.
enum EColour { eRed = 0, eGreen = 1, eBlue = 2, eBlack = 3 };

// A message of one member of type T.
template <typename T>
struct One {
  // Value-initialised, so a scalar starts at zero; the tests of refused reads expect that 0 to be
  // still there after a failure.
  T value{};
  // Supplies Read, Write, Reset and SerializeSize for the listed members. A message adds no bytes
  // of its own, so the encoding of this struct is the bare encoding of its member.
  STI_SERIALIZABLE(One, value)
};

struct Node {
  sti::CIPAddress IP;
  sti::CIPPort PortNo;
  STI_SERIALIZABLE(Node, IP, PortNo)
};

struct Nested {
  unsigned int count = 0;
  std::string label;
  STI_SERIALIZABLE(Nested, count, label)
};

// Mixes scalars, text, a list, both buffer types, a nested record and a pointer, so a member that
// takes a wrong number of bytes shifts those behind it. The Python case composite has to keep the
// same members, order and values.
struct Composite {
  unsigned char kind = 0;
  unsigned short word = 0;
  unsigned int flags = 0;
  unsigned long offset = 0;
  bool enabled = false;
  EColour colour = eRed;
  std::string greeting;
  Id fileID;
  sti::vector<unsigned short> numbers;
  sti::Buffer small;
  sti::LargeBuffer large;
  sti::CFullIPAddress peer;
  Nested inner;
  sti::CPtr<sti::vector<Node> > nodes;
  // This list sets the order on the wire; a member left out here would be neither written nor read
  // nor reset.
  STI_SERIALIZABLE(Composite, kind, word, flags, offset, enabled, colour, greeting, fileID,
                   numbers, small, large, peer, inner, nodes)
};

// Sixteen different bytes, 0 to 15, so a reversed or shifted copy cannot compare equal.
Id countingId() {
  Id id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(i);
  return id;
}

// Writes from position 0 of a fresh packet and returns the bytes the packet then counts as valid.
// An unexpected status is recorded without ending the test, so the caller's byte comparison still
// runs.
template <typename Message>
Bytes encode(const Message& message, EStatus expected = eSuccess) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 0);
  EXPECT_EQ(message.Write(stream), expected);
  return golden::validBytes(packet);
}

// Reads the bytes into message; the whole input must be consumed.
template <typename Message>
void decode(const Bytes& bytes, Message& message) {
  Packet packet;
  golden::fill(packet, bytes);
  PacketStream stream(&packet, sti::eStreamRead, 0);
  EXPECT_EQ(message.Read(stream), eSuccess);
  EXPECT_FALSE(stream.fail());
  // Catches a member that reads too little and still succeeds: 7 input bytes with getPos at 6
  // would pass the two checks above.
  EXPECT_EQ(stream.getPos(), bytes.size());
}

// Encodes One<T>{value}, compares with the reference case, reads the
// reference bytes back and checks the value survived.
template <typename T, typename Equal>
void checkKind(const std::string& name, const T& value, Equal equal) {
  SCOPED_TRACE(name);
  One<T> message;
  message.value = value;
  Bytes reference = golden::reference(name);
  EXPECT_EQ(golden::toHex(encode(message)), golden::toHex(reference));
  One<T> decoded;
  // Reads the reference bytes, not the ones just encoded; otherwise the same mistake in Write and
  // Read would cancel out.
  decode(reference, decoded);
  EXPECT_TRUE(equal(decoded.value, value));
}

template <typename T>
void checkKind(const std::string& name, const T& value) {
  checkKind(name, value, [](const T& a, const T& b) { return a == b; });
}

// L is the type of the length: unsigned short for Buffer, unsigned int for LargeBuffer. memcmp is
// left out for size 0 because an empty buffer may hold a null pointer.
template <typename L>
bool sameBytes(const sti::BaseBuffer<L>& a, const sti::BaseBuffer<L>& b) {
  return a.getSize() == b.getSize() &&
         (a.getSize() == 0 || std::memcmp(a.getBuffer(), b.getBuffer(), a.getSize()) == 0);
}

bool sameNodes(const sti::vector<Node>& a, const sti::vector<Node>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].IP != b[i].IP || a[i].PortNo != b[i].PortNo) return false;
  return true;
}

// Must stay equal to the Python case ptr_nodes. The ports 1864 (0x0748) and 52228 (0xCC04) each
// consist of two different bytes, so swapped port bytes would show.
sti::vector<Node> twoNodes() {
  sti::vector<Node> nodes(2);
  nodes[0].IP.Set(127, 0, 0, 1);
  nodes[0].PortNo = 1864;
  nodes[1].IP.Set(10, 0, 0, 5);
  nodes[1].PortNo = 52228;
  return nodes;
}

}  // namespace

TEST(MemberListGolden, ReferenceEncoderRuns) {
  ASSERT_FALSE(golden::cases().empty()) << "cannot run " << DROVANA_PYTHON;
}

// The wider unsigned values are made of differing bytes, so byte order shows: 0x01020304 is
// written as 04 03 02 01. The negative ones check that the sign survives at each width.
TEST(MemberListGolden, Integers) {
  checkKind<unsigned char>("u8", 0xAB);
  checkKind<unsigned short>("u16", 0x1234);
  checkKind<unsigned int>("u32", 0x01020304u);
  checkKind<unsigned long>("u64", 0x0102030405060708ul);
  checkKind<unsigned long long>("ulonglong", 0xFFEEDDCCBBAA9988ull);
  checkKind<signed char>("i8", -2);
  checkKind<short>("i16", -300);
  checkKind<int>("i32", -2);
  checkKind<long>("i64", -5);
}

TEST(MemberListGolden, BooleansAndEnumerations) {
  checkKind<bool>("bool_true", true);
  checkKind<bool>("bool_false", false);
  checkKind<EColour>("enum_two", eBlue);
}

// Text is written as a 16-bit count, the characters and a closing zero, and the count includes
// that zero: abc becomes 04 00 61 62 63 00. The identifier is sixteen bytes without a count.
TEST(MemberListGolden, StringsAndIdentifier) {
  checkKind<std::string>("string_abc", "abc");
  checkKind<std::string>("string_empty", "");
  checkKind<Id>("ident", countingId());
}

// A 16-bit element count comes first, then the elements.
TEST(MemberListGolden, Vectors) {
  checkKind<sti::vector<unsigned int> >("vector_u32", sti::vector<unsigned int>{1, 2});
  checkKind<sti::vector<std::string> >("vector_string", sti::vector<std::string>{"x", "", "yz"});
  checkKind<sti::vector<unsigned int> >("vector_empty", sti::vector<unsigned int>());
}

// setBuffer borrows the arrays, which therefore have to outlive the buffers. sameBytes needs its
// template argument spelled out because Equal cannot be deduced from a function template.
TEST(MemberListGolden, ByteBuffers) {
  unsigned char five[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  sti::Buffer buffer;
  buffer.setBuffer(five, 5);
  checkKind<sti::Buffer>("buffer5", buffer, sameBytes<unsigned short>);
  checkKind<sti::Buffer>("buffer_empty", sti::Buffer(), sameBytes<unsigned short>);
  unsigned char three[] = {0xAA, 0xBB, 0xCC};
  sti::LargeBuffer large;
  large.setBuffer(three, 3);
  checkKind<sti::LargeBuffer>("largebuffer3", large, sameBytes<unsigned int>);
}

// The pointer borrows nodes, while the one read back creates its own list, so equality has to mean
// equal contents, not equal addresses.
TEST(MemberListGolden, PointerToListOfRecords) {
  sti::vector<Node> nodes = twoNodes();
  sti::CPtr<sti::vector<Node> > pointer(&nodes);
  checkKind<sti::CPtr<sti::vector<Node> > >(
      "ptr_nodes", pointer,
      [](const sti::CPtr<sti::vector<Node> >& a, const sti::CPtr<sti::vector<Node> >& b) {
        return !a.empty() && !b.empty() && sameNodes(*a, *b);
      });
}

TEST(MemberListGolden, AddressValues) {
  checkKind<sti::CIPAddress>("ipaddress", sti::CIPAddress(1, 2, 3, 4));
  checkKind<sti::CFullIPAddress>("fulladdress", sti::CFullIPAddress(0x7F000001u, 52228));
}

TEST(MemberListGolden, RecordOfEveryKind) {
  unsigned char two[] = {1, 2};
  unsigned char one[] = {3};
  sti::vector<Node> nodes(1);
  nodes[0].IP.Set(1, 2, 3, 4);
  nodes[0].PortNo = 5;

  Composite message;
  message.kind = 7;
  message.word = 513;
  message.flags = 0xDEADBEEF;
  // Lies above 32 bits: cut to four bytes it would be 0.
  message.offset = 1ul << 40;
  message.enabled = true;
  message.colour = eBlack;
  message.greeting = "hello";
  message.fileID = countingId();
  message.numbers = {5, 6, 7};
  message.small.setBuffer(two, 2);
  message.large.setBuffer(one, 1);
  message.peer.SetIP(192, 168, 1, 20);
  message.peer.SetPort(80);
  message.inner.count = 9;
  message.inner.label = "in";
  // Borrows the local list, which is declared before the message and so is destroyed after it.
  message.nodes = &nodes;

  Bytes reference = golden::reference("composite");
  EXPECT_EQ(golden::toHex(encode(message)), golden::toHex(reference));

  Composite decoded;
  decode(reference, decoded);
  EXPECT_EQ(decoded.kind, 7);
  EXPECT_EQ(decoded.word, 513);
  EXPECT_EQ(decoded.flags, 0xDEADBEEF);
  EXPECT_EQ(decoded.offset, 1ul << 40);
  EXPECT_TRUE(decoded.enabled);
  EXPECT_EQ(decoded.colour, eBlack);
  EXPECT_EQ(decoded.greeting, "hello");
  EXPECT_EQ(decoded.fileID, countingId());
  EXPECT_EQ(decoded.numbers, (std::vector<unsigned short>{5, 6, 7}));
  EXPECT_TRUE(sameBytes(decoded.small, message.small));
  EXPECT_TRUE(sameBytes(decoded.large, message.large));
  EXPECT_EQ(decoded.peer, message.peer);
  EXPECT_EQ(decoded.inner.count, 9u);
  EXPECT_EQ(decoded.inner.label, "in");
  // ASSERT, because the last check dereferences the pointer. The read created the list, hence the
  // pointer owns it.
  ASSERT_FALSE(decoded.nodes.empty());
  EXPECT_TRUE(decoded.nodes.isOwned());
  EXPECT_TRUE(sameNodes(*decoded.nodes, nodes));
}

// --- reading rules ------------------------------------------------------------

struct TextThenByte {
  std::string text;
  // Sits behind the text to show where reading of the text stopped.
  unsigned char after = 0;
  STI_SERIALIZABLE(TextThenByte, text, after)
};

// Count 4 covers 'a', 0, 'c', 0. The text ends at the first zero, but all four bytes are consumed
// and 0x5A is the next member; stopping at the zero would give 'c' instead.
TEST(MemberListRead, StringEndsAtFirstZeroButConsumesItsCount) {
  TextThenByte message;
  decode(Bytes{0x04, 0x00, 'a', 0x00, 'c', 0x00, 0x5A}, message);
  EXPECT_EQ(message.text, "a");
  EXPECT_EQ(message.after, 0x5A);
}

// The old text shows that an empty value is assigned, not skipped. No closing zero follows a count
// of 0, so the next byte already belongs to the next member.
TEST(MemberListRead, ZeroCountGivesEmptyString) {
  TextThenByte message;
  message.text = "old";
  decode(Bytes{0x00, 0x00, 0x01}, message);
  EXPECT_EQ(message.text, "");
  EXPECT_EQ(message.after, 1);
}

TEST(MemberListRead, AnyNonZeroByteIsTrue) {
  One<bool> message;
  decode(Bytes{0x02}, message);
  EXPECT_TRUE(message.value);
}

// The padding exists in memory alone: the input is 2 length bytes and 5 data bytes, and decode
// checks that exactly these 7 are consumed. The size stays 5 although the storage is rounded up to
// a multiple of four.
TEST(MemberListRead, BufferIsPaddedToFourWithFifteens) {
  One<sti::Buffer> message;
  decode(Bytes{0x05, 0x00, 1, 2, 3, 4, 5}, message);
  ASSERT_EQ(message.value.getSize(), 5);
  ASSERT_TRUE(message.value.isOwned());
  const unsigned char* bytes = message.value.getBuffer();
  EXPECT_EQ(Bytes(bytes, bytes + 5), (Bytes{1, 2, 3, 4, 5}));
  // Storage is 8 bytes; the three behind the data hold 0x0F.
  EXPECT_EQ(Bytes(bytes + 5, bytes + 8), (Bytes{0x0F, 0x0F, 0x0F}));
}

// A length is checked against the bytes left before storage is taken. With 3 bytes left, 4 and
// 0xFFFFFFFF are refused alike, and so is a string count of 5 with 4 bytes left. The buffers stay
// empty, while the string keeps its old text.
TEST(MemberListRead, LengthBeyondTheDataFailsWithoutTakingStorage) {
  enum Kind { kLarge, kSmall, kText };
  struct Case {
    const char* name;
    Bytes bytes;
    Kind kind;
  } cases[] = {
      {"u32 length of 4 GiB - 1", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, kLarge},
      {"u32 length one past the data", {0x04, 0x00, 0x00, 0x00, 1, 2, 3}, kLarge},
      {"u16 length one past the data", {0x04, 0x00, 1, 2, 3}, kSmall},
      {"string count one past the data", {0x05, 0x00, 'a', 'b', 'c', 0}, kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet;
    golden::fill(packet, c.bytes);
    PacketStream stream(&packet, sti::eStreamRead, 0);
    if (c.kind == kLarge) {
      One<sti::LargeBuffer> message;
      EXPECT_EQ(message.Read(stream), eFail);
      EXPECT_EQ(message.value.getSize(), 0u);
      EXPECT_EQ(message.value.getBuffer(), nullptr);
    } else if (c.kind == kSmall) {
      One<sti::Buffer> message;
      EXPECT_EQ(message.Read(stream), eFail);
      EXPECT_EQ(message.value.getBuffer(), nullptr);
    } else {
      One<std::string> message;
      message.value = "kept";
      EXPECT_EQ(message.Read(stream), eFail);
      EXPECT_EQ(message.value, "kept");
    }
    EXPECT_TRUE(stream.fail());
    // A refused length still leaves the position past the end of the input, so after a failure
    // getPos is not the number of bytes read.
    EXPECT_GT(stream.getPos(), c.bytes.size());
  }
}

struct Three {
  unsigned int first = 0;
  std::string second;
  unsigned int third = 0;
  STI_SERIALIZABLE(Three, first, second, third)
};

// The message needs 4 + 5 + 4 = 13 bytes and gets 12. There is no rollback: members read before
// the failure keep their new values, and the one that failed keeps its old value, here 99.
TEST(MemberListRead, ShortDatagramKeepsEarlierMembers) {
  // first = 7, second = "ab", third cut one byte short.
  Bytes bytes{7, 0, 0, 0, 3, 0, 'a', 'b', 0, 1, 2, 3};
  Packet packet;
  golden::fill(packet, bytes);
  PacketStream stream(&packet, sti::eStreamRead, 0);
  Three message;
  message.third = 99;
  EXPECT_EQ(message.Read(stream), eFail);
  EXPECT_EQ(message.first, 7u);
  EXPECT_EQ(message.second, "ab");
  EXPECT_EQ(message.third, 99u);
  EXPECT_TRUE(stream.fail());
}

TEST(MemberListRead, VectorStopsAtFirstElementThatFails) {
  // Count 3, one whole u32, then two bytes: the elements read so far are
  // kept, nothing is added for the ones that were not there.
  Bytes bytes{3, 0, 1, 0, 0, 0, 2, 0};
  Packet packet;
  golden::fill(packet, bytes);
  PacketStream stream(&packet, sti::eStreamRead, 0);
  One<sti::vector<unsigned int> > message;
  EXPECT_EQ(message.Read(stream), eFail);
  ASSERT_EQ(message.value.size(), 1u);
  EXPECT_EQ(message.value[0], 1u);
}

// Elements are overwritten in place one by one. In the third case 5 replaces 7, the second element
// has one byte of four, so the read fails and 8 and 9 stay. In the last, one element of the
// announced 65535 is present, and that one is kept.
TEST(MemberListRead, VectorOverwritesInPlaceAndTakesTheCount) {
  const struct {
    const char* name;
    std::vector<unsigned int> before;
    Bytes bytes;
    EStatus status;
    std::vector<unsigned int> after;
  } cases[] = {
      {"shrinks to the count", {7, 8, 9}, {1, 0, 5, 0, 0, 0}, eSuccess, {5}},
      {"grows to the count", {7}, {2, 0, 5, 0, 0, 0, 6, 0, 0, 0}, eSuccess, {5, 6}},
      {"unread elements stay", {7, 8, 9}, {3, 0, 5, 0, 0, 0, 6}, eFail, {5, 8, 9}},
      {"forged count of 65535", {}, {0xFF, 0xFF, 1, 0, 0, 0}, eFail, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet;
    golden::fill(packet, c.bytes);
    PacketStream stream(&packet, sti::eStreamRead, 0);
    One<sti::vector<unsigned int> > message;
    message.value.assign(c.before.begin(), c.before.end());
    EXPECT_EQ(message.Read(stream), c.status);
    EXPECT_EQ(std::vector<unsigned int>(message.value.begin(), message.value.end()), c.after);
    // Storage has to grow with the elements read, not with the count; reserving for 65535 up front
    // would fail here.
    EXPECT_LE(message.value.capacity(), 4u);
  }
}

enum SmallKind : unsigned char { kSmallFirst = 0, kSmallLast = 255 };
enum class SignedKind : short { kLow = -2, kHigh = 2 };

// Enumerations travel as four bytes and are accepted if the underlying type can hold the number.
// 256 would be cut to 0 in a byte and 65535 would turn into -1 in a short, so both are refused; FE
// FF FF FF is -2 and fits.
TEST(MemberListRead, EnumValuesTheirTypeCannotHoldAreRefused) {
  const struct {
    const char* name;
    Bytes bytes;
    bool small;
    EStatus status;
    int value;
  } cases[] = {
      {"byte enum, 255", {0xFF, 0, 0, 0}, true, eSuccess, 255},
      {"byte enum, 256", {0x00, 1, 0, 0}, true, eFail, 0},
      {"byte enum, 2^32 - 1", {0xFF, 0xFF, 0xFF, 0xFF}, true, eFail, 0},
      {"short enum, -2 as written", {0xFE, 0xFF, 0xFF, 0xFF}, false, eSuccess, -2},
      {"short enum, 65535", {0xFF, 0xFF, 0, 0}, false, eFail, 0},
      {"short enum, 2^31", {0, 0, 0, 0x80}, false, eFail, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet;
    golden::fill(packet, c.bytes);
    PacketStream stream(&packet, sti::eStreamRead, 0);
    int value = 0;
    EStatus status;
    if (c.small) {
      One<SmallKind> message;
      status = message.Read(stream);
      value = message.value;
    } else {
      One<SignedKind> message;
      status = message.Read(stream);
      value = static_cast<int>(message.value);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(value, c.value);
  }
  // What is written reads back.
  One<SignedKind> written;
  written.value = SignedKind::kLow;
  One<SignedKind> read;
  decode(encode(written), read);
  EXPECT_EQ(read.value, SignedKind::kLow);
}

// The count takes two bytes and one is there. Failing before the count is known must not clear the
// vector.
TEST(MemberListRead, VectorCountThatFailsLeavesVectorAlone) {
  Packet packet;
  golden::fill(packet, Bytes{3});
  PacketStream stream(&packet, sti::eStreamRead, 0);
  One<sti::vector<unsigned int> > message;
  message.value = {4, 5};
  EXPECT_EQ(message.Read(stream), eFail);
  EXPECT_EQ(message.value, (std::vector<unsigned int>{4, 5}));
}

// --- writing rules --------------------------------------------------------------

TEST(MemberListWrite, StopsAtTheMemberThatDoesNotFit) {
  // The first two members take 4 and 5 bytes, leaving 1 of 10. The third needs 4, so nothing of it
  // is written and the valid bytes end at 9.
  sti::CSmartBuffer<10> buffer;
  sti::CSmartBufferStream<10> stream(&buffer, sti::eStreamWrite, 0);
  Three message;
  message.first = 0x01020304;
  message.second = "ab";
  message.third = 5;
  EXPECT_EQ(message.Write(stream), eFail);
  EXPECT_EQ(golden::toHex(golden::validBytes(buffer)), "040302010300616200");
  EXPECT_TRUE(stream.fail());

  // The flag is sticky: even a member that fits reports failure.
  stream.rewind(sti::eStreamNone, 9);
  // Rewinding has cleared the flag of the failed write, so it is raised by hand for the next
  // check.
  EXPECT_TRUE(stream.good());
  stream.setError();
  One<unsigned char> tail;
  EXPECT_EQ(tail.Write(stream), eFail);
  EXPECT_TRUE(stream.fail());

  // Clears the flag again; position 9 is the last free byte, enough for this one-byte member.
  stream.rewind(sti::eStreamWrite, 9);
  EXPECT_EQ(tail.Write(stream), eSuccess);
}

// Counts are 16 bits wide. 65535 characters plus the closing zero make 65536, which would wrap to
// 0, so the write fails and leaves nothing behind. 65534 characters give the largest count, 65535,
// and 2 + 65535 = 65537 bytes. The buffer holds 131072, so lack of room cannot cause the failures.
TEST(MemberListWrite, OversizedCountsFailInsteadOfWrapping) {
  {
    One<std::string> message;
    message.value.assign(65535, 'x');
    sti::CSmartBuffer<131072> buffer;
    sti::CSmartBufferStream<131072> stream(&buffer, sti::eStreamWrite, 0);
    EXPECT_EQ(message.Write(stream), eFail);
    EXPECT_EQ(buffer.getValidSize(), 0u);
  }
  {
    One<std::string> message;
    message.value.assign(65534, 'x');
    sti::CSmartBuffer<131072> buffer;
    sti::CSmartBufferStream<131072> stream(&buffer, sti::eStreamWrite, 0);
    EXPECT_EQ(message.Write(stream), eSuccess);
    EXPECT_EQ(buffer.getValidSize(), 65537u);
    EXPECT_EQ(buffer.getBuffer()[0], 0xFF);
    EXPECT_EQ(buffer.getBuffer()[1], 0xFF);
  }
  {
    One<sti::vector<unsigned char> > message;
    message.value.assign(65536, 1);
    sti::CSmartBuffer<131072> buffer;
    sti::CSmartBufferStream<131072> stream(&buffer, sti::eStreamWrite, 0);
    EXPECT_EQ(message.Write(stream), eFail);
    EXPECT_EQ(buffer.getValidSize(), 0u);
  }
}

// The wire has no mark for a missing object: the two bytes are the count of an empty list, so a
// reader cannot tell the two apart.
TEST(MemberListWrite, EmptyPointerWritesADefaultObject) {
  One<sti::CPtr<sti::vector<Node> > > message;
  EXPECT_EQ(golden::toHex(encode(message)), "0000");
}

// --- reset, size, notifications ---------------------------------------------------

TEST(MemberListReset, EveryKindReturnsToEmpty) {
  Composite message;
  // Starting from the decoded reference means every member holds something other than its default
  // before the reset.
  decode(golden::reference("composite"), message);
  message.Reset();
  EXPECT_EQ(message.kind, 0);
  EXPECT_EQ(message.word, 0);
  EXPECT_EQ(message.flags, 0u);
  EXPECT_EQ(message.offset, 0ul);
  EXPECT_FALSE(message.enabled);
  EXPECT_EQ(message.colour, eRed);
  EXPECT_TRUE(message.greeting.empty());
  EXPECT_TRUE(message.fileID.IsEmpty());
  EXPECT_TRUE(message.numbers.empty());
  EXPECT_EQ(message.small.getBuffer(), nullptr);
  EXPECT_EQ(message.large.getSize(), 0u);
  EXPECT_EQ(message.peer, sti::CFullIPAddress());
  EXPECT_EQ(message.inner.count, 0u);
  EXPECT_TRUE(message.inner.label.empty());
  // The pointer keeps its object, which is reset.
  ASSERT_FALSE(message.nodes.empty());
  EXPECT_TRUE(message.nodes->empty());
}

struct Sized {
  Id fileID;
  std::string name;
  STI_SERIALIZABLE(Sized, fileID, name)
};

struct SizedKinds {
  unsigned char a = 0;
  bool b = false;
  unsigned short c = 0;
  unsigned int d = 0;
  unsigned long long e = 0;
  EColour f = eRed;
  sti::CFullIPAddress g;
  STI_SERIALIZABLE(SizedKinds, a, b, c, d, e, f, g)
};

// 16 identifier bytes, 2 of count, 3 letters and the closing zero make 22. In the second message
// the enumeration counts 4 and the address 6, with no padding between members. Comparing with
// encode keeps SerializeSize and Write in step.
TEST(MemberListSize, SumOfTheMemberForms) {
  Sized sized;
  sized.name = "abc";
  EXPECT_EQ(sized.SerializeSize(), 22u);
  EXPECT_EQ(encode(sized).size(), 22u);

  SizedKinds kinds;
  EXPECT_EQ(kinds.SerializeSize(), 1u + 1 + 2 + 4 + 8 + 4 + 6);
  EXPECT_EQ(encode(kinds).size(), kinds.SerializeSize());
}

// In print mode the two calls write text into the stream itself, giving [peerID= ] when no value
// is written in between.
TEST(MemberListNotify, PrintingWrapsEachMember) {
  Packet packet;
  PacketStream stream(&packet, sti::eStreamWrite, 0);
  EXPECT_EQ(Serialized::notifyMember(stream, "peerID", Serialized::eNotifyPrint), eSuccess);
  EXPECT_EQ(Serialized::notifyMemberEnd(stream, "peerID", Serialized::eNotifyPrint), eSuccess);
  Bytes bytes = golden::validBytes(packet);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "[peerID= ]");

  // Reading and writing walks announce members without output.
  Packet quiet;
  PacketStream quietStream(&quiet, sti::eStreamWrite, 0);
  Serialized::notifyMember(quietStream, "x", Serialized::eNotifyWrite);
  Serialized::notifyMemberEnd(quietStream, "x", Serialized::eNotifyRead);
  EXPECT_EQ(quiet.getValidSize(), 0u);
}

// The macro makes a type per member, called __member_ plus the member's name, which carries that
// name as text.
TEST(MemberListNames, MembersKnowTheirNames) {
  EXPECT_STREQ(Three::__member_second::Name(), "second");
  EXPECT_STREQ(Node::__member_PortNo::Name(), "PortNo");
}

// --- containers -------------------------------------------------------------------

TEST(MemberListContainers, PointerOwnsOnlyWhatItCreated) {
  sti::vector<Node> outside = twoNodes();
  sti::CPtr<sti::vector<Node> > pointer(&outside);
  EXPECT_FALSE(pointer.isOwned());

  // A read into an empty pointer creates the object and owns it.
  sti::CPtr<sti::vector<Node> > created;
  Packet packet;
  golden::fill(packet, golden::reference("ptr_nodes"));
  PacketStream stream(&packet, sti::eStreamRead, 0);
  EXPECT_EQ(created.Read(stream), eSuccess);
  EXPECT_TRUE(created.isOwned());

  // A copy of an owning pointer owns a copy; of a borrowing one borrows.
  sti::CPtr<sti::vector<Node> > copy(created);
  EXPECT_TRUE(copy.isOwned());
  // A deep copy: with two owners of one address the list would be freed twice.
  EXPECT_NE(copy.get(), created.get());
  EXPECT_TRUE(sameNodes(*copy, *created));
  sti::CPtr<sti::vector<Node> > borrowed(pointer);
  EXPECT_EQ(borrowed.get(), &outside);

  // Assigning an outside object frees the owned one and borrows.
  created = &outside;
  EXPECT_FALSE(created.isOwned());
  EXPECT_EQ(created.get(), &outside);
}

// Ownership follows the same rule as for pointers: copying a borrowing buffer shares the address,
// copying an owning one takes new storage. The array has to outlive the buffers that borrow it.
TEST(MemberListContainers, BufferCopiesOwnTheirBytes) {
  unsigned char bytes[] = {9, 8, 7};
  sti::Buffer borrowed;
  borrowed.setBuffer(bytes, 3);
  sti::Buffer alias(borrowed);
  EXPECT_EQ(alias.getBuffer(), bytes);

  sti::Buffer owned;
  EXPECT_EQ(owned.copyBuffer(bytes, 3), eSuccess);
  sti::Buffer copy(owned);
  EXPECT_TRUE(copy.isOwned());
  EXPECT_NE(copy.getBuffer(), owned.getBuffer());
  EXPECT_TRUE(sameBytes(copy, owned));

  copy = borrowed;  // frees the owned copy
  EXPECT_EQ(copy.getBuffer(), bytes);
  // Turns an owning buffer into a borrowing one, with the new size.
  owned.setBuffer(bytes, 2);
  EXPECT_FALSE(owned.isOwned());
  EXPECT_EQ(owned.getSize(), 2);
}
