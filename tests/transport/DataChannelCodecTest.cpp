// Golden bytes of the data-channel messages: each message as our writer
// frames it, against the independent Python encoder.

#include <gtest/gtest.h>

#include "TransportHarness.h"
#include "TransportManager/ChunkChecksum.h"
#include "TransportManager/DataChannelMessages.h"

namespace {

using namespace transporttest;

typedef CTransportManagerHandler::Buffer Buffer;
typedef CTransportManagerHandler::Stream Stream;

// Frames a message the way the handlers do (body behind 4 bytes, then the header).
template <class Msg>
std::string frameOf(const Msg& message) {
  // The length in the header covers the whole frame and is known only after the body is written,
  // so the body goes first and the header is filled in afterwards.
  Buffer buffer;
  Stream cursor(&buffer, sti::eStreamWrite, 0);
  // Leaves room for the header. The valid size is raised by the same 4 bytes, so that getValidSize
  // below counts header and body together.
  cursor.advanceStreamWrite(4);
  buffer.updateValidSize(4);
  EXPECT_EQ(message.Write(cursor), eSuccess);
  cursor.detachBuffer();
  unsigned long length = buffer.getValidSize();
  // Attaching again at position 0 puts the header in front of the finished body. A body of 4 bytes
  // gives length 8, so a close message starts with command 06 and then 08 00 00, low byte first.
  cursor.attachBuffer(&buffer, sti::eStreamWrite, 0);
  CSVDataHeaderWriter()(cursor, length, Msg::kCommand);
  std::string bytes(length, '\0');
  buffer.getAt(0, reinterpret_cast<unsigned char*>(&bytes[0]), length);
  return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The reverse of frameOf, for frames from the Python encoder. Reading starts at byte 4, so the
// header itself is not checked here. No bytes may be left over, which catches a Read that takes
// fewer fields than were written.
template <class Msg>
Msg parse(const std::string& hex) {
  std::string bytes = fromHex(hex);
  Buffer buffer;
  buffer.setAt(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  buffer.updateValidSize(bytes.size());
  Stream cursor(&buffer, sti::eStreamRead, 4);
  Msg message;
  EXPECT_EQ(message.Read(cursor), eSuccess);
  EXPECT_EQ(cursor.getValidBytesLeft(), 0u);
  return message;
}

// Returns the first line the encoder prints, or an empty string if it prints nothing, so a caller
// can tell a failed run from a wrong frame.
std::string python(const std::string& args) {
  std::vector<std::string> lines = runDataChannel(args);
  return lines.empty() ? std::string() : lines[0];
}

// Both encoders are held to a literal here, so the same mistake made in both would still show.
TEST(DataChannelCodec, CloseSessionReasonThreeIsTheEightKnownBytes) {
  CCloseSessionMsg close;
  close.Reason = eCloseRemoved;
  EXPECT_EQ(frameOf(close), "0608000003000000");
  EXPECT_EQ(python("msg close 3"), "0608000003000000");
}

// Each block fills one message and stores our frame beside the Python one; the loop at the end
// compares them, naming the message that differs.
TEST(DataChannelCodec, EveryMessageMatchesTheIndependentEncoder) {
  // Two different ids, so that a message writing its two id fields in the wrong order gives
  // different bytes.
  const TransportUID a = uidOf(0x10), b = uidOf(0xA0);
  const std::string A = uidHex(a), B = uidHex(b);
  struct Case {
    std::string name, mine, theirs;
  };
  std::vector<Case> cases;
  {
    CRequestPackageDetailsMsg m;
    m.PackageID = a;
    m.UserID = b;
    cases.push_back({"request-package", frameOf(m), python("msg request-package " + A + " " + B)});
  }
  {
    CRequestFileDetailsMsg m;
    m.PackageID = a;
    m.FileID = b;
    cases.push_back({"request-file", frameOf(m), python("msg request-file " + A + " " + B)});
  }
  {
    CReplyFileDetailsMsg m;
    m.FileDetails.FileID = a;
    m.FileDetails.sFileName = "report.pdf";
    // 4886718345 in decimal. It needs more than 32 bits, so a size cut to 32 bits would not match.
    m.FileDetails.fileSize = 0x123456789ull;
    cases.push_back({"reply-file", frameOf(m), python("msg reply-file " + A + " report.pdf 4886718345")});
  }
  {
    CReplyFileDetailsMsg m;  // an empty name is count 1 and one zero byte
    m.FileDetails.FileID = a;
    cases.push_back({"reply-file empty", frameOf(m), python("msg reply-file " + A + " '' 0")});
  }
  {
    CFileSegmentCompletedMsg m;
    m.FileID = a;
    m.Reason = eCloseFileError;
    cases.push_back({"segment-completed", frameOf(m), python("msg segment-completed " + A + " 7")});
  }
  {
    CGetDirectoryListingMsg m;
    m.Directory = "/tmp";
    cases.push_back({"list-directory", frameOf(m), python("msg list-directory /tmp")});
  }
  {
    CSVXMLMsg m;
    m.XMLMsg = "<a/>";
    cases.push_back({"xml", frameOf(m), python("msg xml '<a/>'")});
  }
  {
    CChunkHeaderMsg m;
    m.FileID = a;
    // 8589934592, again beyond 32 bits, to cover the upper half of the chunk start.
    m.ChunkStart = 1ull << 33;
    m.ChunkSize = 65536;
    m.EncodedSize = 65536;
    // 65536 / 8192 + 1 = 9, the number of parts a sender cuts this chunk into.
    m.NumParts = 9;
    m.Encoding = eEncodingStored;
    const unsigned char digest[4] = {0x02, 0x51, 0x01, 0x27};
    // Copied as bytes, not assigned as a number, so the frame must hold 02 51 01 27 in this order
    // whatever the machine's byte order.
    std::memcpy(&m.Checksum, digest, 4);
    cases.push_back({"chunk-header", frameOf(m), python("msg chunk-header " + A + " 8589934592 65536 65536 9 0 02510127")});
  }
  {
    CChunkPartMsg m;
    m.FileID = a;
    m.num = 3;
    unsigned char bytes[3] = {1, 2, 3};
    m.part.setBuffer(bytes, 3);
    cases.push_back({"part", frameOf(m), python("msg part " + A + " 3 010203")});
  }
  {
    CChunkPartMsg m;  // an empty part: count 0, frame length 26
    m.FileID = a;
    m.num = 8;
    std::string mine = frameOf(m);
    // The 1a is 26: 4 header bytes, 16 for the id, 4 for the part number and 2 for the count.
    EXPECT_EQ(mine.substr(0, 8), "0c1a0000");
    cases.push_back({"empty part", mine, python("msg part " + A + " 8 ''")});
  }
  {
    CChunkPartAckMsg m;
    m.FileID = a;
    m.num = 8;
    cases.push_back({"ack", frameOf(m), python("msg ack " + A + " 8")});
  }
  {
    CChunkCompleteMsg m;
    m.FileID = a;
    m.ChunkStart = 65536;
    m.ChunkSize = 34464;
    m.Status = eChunkCorrupted;
    cases.push_back({"chunk-complete", frameOf(m), python("msg chunk-complete " + A + " 65536 34464 1")});
  }
  {
    CRequestFileSegmentMsg m;
    m.File = a;
    m.Start = 100;
    m.End = 100000;
    cases.push_back({"request-segment", frameOf(m), python("msg request-segment " + A + " 100 100000")});
  }
  for (const Case& c : cases) {
    // Reported apart from the comparison, so an encoder that failed to run is not mistaken for a
    // wrong frame.
    EXPECT_FALSE(c.theirs.empty()) << c.name;
    EXPECT_EQ(c.mine, c.theirs) << c.name;
  }
}

// Checks the harness's own ackFrame helper against the Python encoder, so that tests using it rest
// on the same format.
TEST(DataChannelCodec, AcknowledgementFrameOfTheTests) {
  EXPECT_EQ(fromHex(python("msg ack " + uidHex(uidOf(9)) + " 4")), ackFrame(uidOf(9), 4));
}

// The other direction: frames made by Python go through our Read methods, and parse also checks
// that they are used up to the last byte.
TEST(DataChannelCodec, ReadsWhatTheIndependentEncoderWrites) {
  const std::string A = uidHex(uidOf(1));
  CReplyFileDetailsMsg reply = parse<CReplyFileDetailsMsg>(python("msg reply-file " + A + " name.txt 77"));
  EXPECT_EQ(reply.FileDetails.sFileName, "name.txt");
  EXPECT_EQ(reply.FileDetails.fileSize, 77u);
  EXPECT_EQ(reply.FileDetails.FileID, uidOf(1));
  CRequestFileSegmentMsg segment = parse<CRequestFileSegmentMsg>(python("msg request-segment " + A + " 5 9"));
  EXPECT_EQ(segment.Start, 5u);
  EXPECT_EQ(segment.End, 9u);
}

// The sums are those of Adler-32 with four zero bytes put before the data. Those bytes alone leave
// the low sum at 1 and the high sum at 4, hence 00040001. Adding "abc" gives 1 + 97 + 98 + 99 =
// 295 (0127) and 4 + 98 + 196 + 295 = 593 (0251). The field holds the high byte first in memory.
TEST(DataChannelCodec, ChunkChecksumStartsFromFourZeroBytes) {
  const unsigned char abc[3] = {'a', 'b', 'c'};
  unsigned int field = CChunkChecksum::Compute(nullptr, 0);
  EXPECT_EQ(toHex(reinterpret_cast<unsigned char*>(&field), 4), "00040001");
  field = CChunkChecksum::Compute(abc, 3);
  EXPECT_EQ(toHex(reinterpret_cast<unsigned char*>(&field), 4), "02510127");
  std::string data(70000, '\0');
  // The i >> 9 term keeps the pattern from repeating every 256 bytes. At 70000 bytes the sums pass
  // 65521 many times, so the modulo reduction is tested too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 9));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
  field = CChunkChecksum::Compute(bytes, data.size());
  EXPECT_EQ(toHex(reinterpret_cast<unsigned char*>(&field), 4), pythonChecksum(data));
  EXPECT_TRUE(CChunkChecksum::Verify(bytes, data.size(), field));
  // One byte less with the same checksum must fail.
  EXPECT_FALSE(CChunkChecksum::Verify(bytes, data.size() - 1, field));
}

}  // namespace
