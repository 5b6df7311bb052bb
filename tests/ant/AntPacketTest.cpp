// The Ant datagram layouts: golden bytes checked against the independent
// Python codec (tests/ant/ant_codec.py), the literal byte sequences every
// peer relies on, the NAK list coding and the readers' refusals.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ant/AntNAK.h"
#include "Ant/AntPacketHeader.h"
#include "Ant/AntPackets.h"

namespace {

// Builds datagrams with the project's own writers, turns them into lowercase hex and compares them
// with what an external script produces from a text description of the same fields. A table of
// cases drives the main test: each entry holds that description, a writer and, where one applies,
// a function that reads the bytes and writes them back. The table goes to the script twice, once
// to encode and once to decode, and answers are matched to cases by id. The remaining tests need
// no script: they pin literal bytes, op words, flag bits, refusals of short input and the packing
// of NAK ranges. Those that write several packets through one stream reset the buffer and reattach
// the stream at offset 0 in between.
std::string hexOf(const TAntPacket& buffer) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const unsigned char* bytes = const_cast<TAntPacket&>(buffer).getBuffer();
  for (unsigned long i = 0; i < buffer.getValidSize(); ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Takes two hex digits per byte, so "0102" becomes the bytes 1 and 2, and a lone last digit is
// dropped. Empty text just leaves the buffer reset. ASSERT_EQ needs a void function and returns
// from this helper only, so the calling test carries on after a failure here.
void fromHex(const std::string& hex, TAntPacket& buffer) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  buffer.reset();
  if (!bytes.empty()) ASSERT_EQ(buffer.setAt(0, bytes.data(), bytes.size()), eSuccess);
}

// Runs the Python codec over lines "<id> ..." and returns "<id>" -> the rest
// of its answer line.
std::map<std::string, std::string> runCodec(const std::string& mode,
                                            const std::vector<std::string>& lines) {
  // mkstemp replaces the X characters in place, so the path has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/drovana-antcodec-XXXXXX";
  const int fd = mkstemp(path);
  // EXPECT is used throughout because this function returns a value, and the ASSERT macros compile
  // only in void functions.
  EXPECT_GE(fd, 0);
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // The input comes from a finished file, so the pipe only has to be read. Writing and reading
  // through two pipes at once could block both processes.
  const std::string command = std::string("'") + DROVANA_PYTHON + "' '" + DROVANA_SOURCE_DIR +
                              "/tests/ant/ant_codec.py' " + mode + " < " + path;
  std::map<std::string, std::string> answers;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe) {
    // An answer has to fit in this buffer, id and line end included. fgets would hand over a
    // longer one in pieces, and each later piece would be stored as an answer of its own.
    char line[8192];
    while (fgets(line, sizeof line, pipe)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const auto space = text.find(' ');
      // For "syn ack=5 ctx=1" the key is "syn" and the value "ack=5 ctx=1". Without a space find
      // gives npos, substr(0, npos) takes the whole line as the id, and the answer is empty.
      answers[text.substr(0, space)] = space == std::string::npos ? "" : text.substr(space + 1);
    }
    // pclose returns the exit status of the command, so a script that stops with an error fails
    // the test even if it had printed some answers.
    EXPECT_EQ(pclose(pipe), 0);
  }
  unlink(path);
  return answers;
}

// key=value pairs of a codec line.
std::map<std::string, std::string> fieldsOf(const std::string& text) {
  // Tokens without an equals sign, such as the leading kind, are skipped, so a full case
  // description can be passed in as it is. A key that appears twice keeps its last value.
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  std::string token;
  while (in >> token) {
    const auto eq = token.find('=');
    if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return fields;
}

// Lets the two sides spell a number differently: "0x0102" equals "258", because base 0 makes
// strtoull accept both forms. Both texts must be numeric to their last character, so lists such as
// "7,7-10" match only as identical text. The empty checks matter because strtoull reads "" as 0
// with nothing left over, which would make a missing value equal to "0".
bool sameValue(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char* endA = nullptr;
  char* endB = nullptr;
  const unsigned long long x = strtoull(a.c_str(), &endA, 0);
  const unsigned long long y = strtoull(b.c_str(), &endB, 0);
  return !a.empty() && !b.empty() && *endA == 0 && *endB == 0 && x == y;
}

// One datagram: how the Python codec describes it, how our code builds it,
// and how our code reads it back (and writes it again).
struct Case {
  // Serves as the key in the answer maps, so it must be unique in the table and contain no space,
  // since runCodec cuts the id off at the first one.
  std::string id;
  std::string description;  // "<kind> key=value ..."
  std::function<void(TAntStream&)> write;
  // Left null for a case that is only written; the read-back stage then skips it.
  std::function<EStatus(TAntStream&, TAntStream&)> readWrite;
};

// Reads header and payload in wire order into fresh objects, then writes both from those objects
// alone. A field that a reader drops or alters therefore shows up as a difference in the output
// bytes. The first failing step decides the returned status and the later ones are not run.
template <class Payload>
std::function<EStatus(TAntStream&, TAntStream&)> readWriteAs() {
  return [](TAntStream& in, TAntStream& out) {
    CAntPacketHeader header;
    Payload payload;
    EStatus status = header.Read(in);
    if (status == eSuccess) status = payload.Read(in);
    if (status == eSuccess) status = header.Write(out);
    if (status == eSuccess) status = payload.Write(out);
    return status;
  };
}

// The ack needs its own function because a SACK may follow it. Whether one does is decided by
// bytes left after the fixed part, not by a header flag, and the same decision controls the write,
// so an ack without SACK gets no empty list appended.
EStatus readWriteAck(TAntStream& in, TAntStream& out) {
  CAntPacketHeader header;
  CAntACK ack;
  CAntSACK sack;
  EStatus status = header.Read(in);
  if (status == eSuccess) status = ack.Read(in);
  const bool hasSack = in.getValidSize() > in.getPos();
  if (status == eSuccess && hasSack) status = sack.Read(in);
  if (status == eSuccess) status = header.Write(out);
  if (status == eSuccess) status = ack.Write(out);
  if (status == eSuccess && hasSack) status = sack.Write(out);
  return status;
}

// Data has no payload class: what follows the header is copied raw from the current read position
// to the end of the valid bytes. A datagram that ends after its header skips the copy and still
// succeeds.
EStatus readWriteData(TAntStream& in, TAntStream& out) {
  CAntPacketHeader header;
  EStatus status = header.Read(in);
  if (status != eSuccess) return status;
  status = header.Write(out);
  const unsigned long left = in.getValidSize() - in.getPos();
  if (status == eSuccess && left) status = out.write(in.getRealBuffer() + in.getPos(), left);
  return status;
}

unsigned int ipOf(int a, int b, int c, int d) {
  return (unsigned(a) << 24) | (unsigned(b) << 16) | (unsigned(c) << 8) | unsigned(d);
}

std::vector<Case> allCases() {
  std::vector<Case> cases;
  // The text and the lambda of each case must be kept in step by hand: the script works from the
  // text, our writers from the assignments. The sequence number here uses high bits yet stays
  // below 2^29, so it survives the 29-bit reduction unchanged.
  cases.push_back({"keepalive", "keepalive ctx=0x0102 largest=0x1ABCDEF0",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initKeepalive(0x0102);
                     CAntKeepalive k;
                     k.largestSeqNum = 0x1ABCDEF0u;
                     h.Write(s);
                     k.Write(s);
                   },
                   readWriteAs<CAntKeepalive>()});
  cases.push_back({"anths", "anths ack=3 myid=0x11223344 peerid=0x55667788 "
                            "token=0x0102030405060708 lport=52228 ips=192.168.1.20",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initAntHS(0, 3u);
                     CAntHS p;
                     p.myID = 0x11223344;
                     p.peerID = 0x55667788;
                     p.token = 0x0102030405060708ull;
                     p.localPort = 52228;
                     p.localIPs.push_back(sti::CIPAddress(192, 168, 1, 20));
                     h.Write(s);
                     p.Write(s);
                   },
                   nullptr});
  // The address list stays empty and the local port is not assigned, so this case also checks the
  // default port against lport=0. With no ips key in the text, the address comparison is skipped.
  // 65535 is the largest 16-bit ack sequence number.
  cases.push_back({"anths_nolocal", "anths ack=65535 myid=9 peerid=10 token=77 lport=0",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initAntHS(0, 65535u);
                     CAntHS p;
                     p.myID = 9;
                     p.peerID = 10;
                     p.token = 77;
                     h.Write(s);
                     p.Write(s);
                   },
                   nullptr});
  cases.push_back({"anthsreply", "anthsreply ack=2 ip=203.0.113.7 port=40000 reserved=0xBEEF "
                                 "token=0xFEDCBA9876543210 plport=52228 ips=10.0.0.2,10.0.0.3",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initAntHSReply(0, 2u);
                     CAntHSReply p;
                     p.peerAddress.Set(ipOf(203, 0, 113, 7), 40000);
                     // A nonzero value makes the reserved field visible in the bytes, so a reader
                     // or writer that dropped it would fail the comparison.
                     p.reserved = 0xBEEF;
                     p.token = 0xFEDCBA9876543210ull;
                     p.peerLocalPort = 52228;
                     p.peerLocalIPs.push_back(sti::CIPAddress(10, 0, 0, 2));
                     p.peerLocalIPs.push_back(sti::CIPAddress(10, 0, 0, 3));
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAs<CAntHSReply>()});
  cases.push_back({"syn", "syn ack=5 ctx=0x1234 token=0x1122334455667788 sctx=77 "
                          "iseq=0x1FFFFFFF win=64 myid=1001 peerid=2002",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initSyn(0x1234, 5u);
                     CAntSyn p;
                     p.token = 0x1122334455667788ull;
                     p.context = 77;
                     // The largest 29-bit sequence number, the last value before the numbering
                     // wraps to 0.
                     p.initialSeqNum = 0x1FFFFFFFu;
                     p.windowSize = 64;
                     p.myID = 1001;
                     p.peerID = 2002;
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAs<CAntSyn>()});
  cases.push_back({"synack", "synack ack=6 ctx=77 token=0x1122334455667788 myid=2002 peerid=1001",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initSynAck(77, 6u);
                     CAntSynAck p;
                     p.token = 0x1122334455667788ull;
                     p.myID = 2002;
                     p.peerID = 1001;
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAs<CAntSynAck>()});
  cases.push_back({"ack", "ack flags=5 ack=65535 ctx=9 seq=0x1FFFFFF0 rtt=12000 rttvar=3000 "
                          "rttmin=0xFFFFFFFF recvd=17 acked=16",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     // The three booleans are immediate, retransmit and ask-for-ACK2, worth 1, 2
                     // and 4. True, false, true gives 1 + 4 = 5, the flags value in the text.
                     h.initAck(9, 65535u, true, false, true);
                     CAntACK p;
                     p.seqNum = 0x1FFFFFF0u;
                     p.rtt = 12000;
                     p.rttVar = 3000;
                     // Minus one travels as the 32-bit pattern 0xFFFFFFFF, which is how the
                     // description has to spell it: sameValue works in 64 bits and would not match
                     // "-1" with it.
                     p.rttMin = -1;
                     p.numRecvd = 17;
                     p.numAcked = 16;
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAck});
  cases.push_back({"ack_sack", "ack flags=3 ack=4 ctx=9 seq=12 rtt=1 rttvar=2 rttmin=3 recvd=3 "
                               "acked=0 sack=13,15,536870911",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initAck(9, 4u, true, true, false);
                     CAntACK p;
                     p.seqNum = 12u;
                     p.rtt = 1;
                     p.rttVar = 2;
                     p.rttMin = 3;
                     p.numRecvd = 3;
                     p.numAcked = 0;
                     CAntSACK sack;
                     sack.ackedSeq.push_back(13u);
                     sack.ackedSeq.push_back(15u);
                     sack.ackedSeq.push_back(536870911u);
                     h.Write(s);
                     p.Write(s);
                     sack.Write(s);
                   },
                   readWriteAck});
  cases.push_back({"ack2", "ack2 ack=1234 ctx=0xFFFF seq=99 rtt=250000 rttvar=62500 rttmin=4",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initAck2(0xFFFF, 1234u);
                     CAntACK2 p;
                     p.seqNum = 99u;
                     p.rtt = 250000;
                     p.rttVar = 62500;
                     p.rttMin = 4;
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAs<CAntACK2>()});
  cases.push_back({"nak", "nak ctx=3 ranges=7,7-10,536870900-5,536870911",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initNak(3);
                     unsigned char area[64];
                     // The list is built in the caller's array, which must outlive it and bounds
                     // its length. The four appends below take 1 + 2 + 2 + 1 = 6 words, 24 of the
                     // 64 bytes.
                     CAntNAK nak(area, sizeof area);
                     nak.append(7u);
                     nak.append(7u, 10u);
                     // The end is exclusive, so this covers 536870900 to 536870911 and then 0 to
                     // 4: 12 + 5 = 17 packets.
                     nak.append(536870900u, 5u);  // across the wrap
                     // 0 is the successor of 536870911, so this range holds a single packet and is
                     // described by one number, without an end.
                     nak.append(536870911u, 0u);  // one packet: one word
                     h.Write(s);
                     nak.Write(s);
                   },
                   readWriteAs<CAntNAK>()});
  for (const auto& simple : std::vector<std::pair<std::string, int>>{
           {"fin", eAntFin}, {"finack", eAntFinAck}, {"conwarn", eAntConWarn}}) {
    // Copied into a local so that the lambda can capture it by value. The lambda runs after this
    // loop has finished, when a reference to the loop variable would dangle.
    const int type = simple.second;
    cases.push_back({simple.first, simple.first + " ctx=0x4321",
                     [type](TAntStream& s) {
                       CAntPacketHeader h;
                       if (type == eAntFin) h.initFin(0x4321);
                       if (type == eAntFinAck) h.initFinAck(0x4321);
                       if (type == eAntConWarn) h.initConWarn(0x4321);
                       h.Write(s);
                       EmptyClass().Write(s);
                     },
                     readWriteAs<EmptyClass>()});
  }
  cases.push_back({"latreq", "latreq ack=300 ctx=5 probe=0x0102030405060708",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initLatencyRequest(5, 300u);
                     CAntLatencyRequest p;
                     p.probTime = 0x0102030405060708ull;
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAs<CAntLatencyRequest>()});
  cases.push_back({"latreply", "latreply ack=300 ctx=5 probe=0x0102030405060708 reply=99999999999",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initLatencyReply(5, 300u);
                     CAntLatencyReply p;
                     p.probTime = 0x0102030405060708ull;
                     // Larger than 4294967295, so a reply time cut to 32 bits would be noticed.
                     p.replyTime = 99999999999ull;
                     h.Write(s);
                     p.Write(s);
                   },
                   readWriteAs<CAntLatencyReply>()});
  cases.push_back({"data", "data ctx=0x1234 flags=3 seq=0x1FFFFFFF data=68656c6c6f",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     // The order of the booleans differs from initAck: here options stands between
                     // immediate and retransmit. True, false, true is therefore 1 + 2 = 3.
                     h.initData(0x1234, 0x1FFFFFFFu, true, false, true);
                     h.Write(s);
                     s.write(reinterpret_cast<const unsigned char*>("hello"), 5);
                   },
                   readWriteData});
  cases.push_back({"data_options", "data ctx=1 flags=8 seq=0 data=00",
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initData(1, 0u, false, true, false);
                     h.Write(s);
                     const unsigned char zero = 0;
                     s.write(&zero, 1);
                   },
                   readWriteData});
  // Builds the expected text of a payload of the maximum size. Byte i is i * 7 % 256, so byte 37
  // is 259 % 256 = 3, written "03". As 7 is odd, 256 bytes pass before the pattern repeats, which
  // exposes shifted or missing bytes. The writer below must use the same formula.
  std::string full;
  for (unsigned long i = 0; i < kAntMaxDataSize; ++i) {
    static const char digits[] = "0123456789abcdef";
    full += digits[(i * 7 % 256) >> 4];
    full += digits[(i * 7 % 256) & 15];
  }
  cases.push_back({"data_full", "data ctx=2 flags=1 seq=12345 data=" + full,
                   [](TAntStream& s) {
                     CAntPacketHeader h;
                     h.initData(2, 12345u, true, false, false);
                     h.Write(s);
                     for (unsigned long i = 0; i < kAntMaxDataSize; ++i) {
                       const unsigned char b = static_cast<unsigned char>(i * 7 % 256);
                       s.write(&b, 1);
                     }
                   },
                   readWriteData});
  return cases;
}

TEST(AntWireFormat, EveryPacketTypeMatchesTheIndependentCodec) {
  const std::vector<Case> cases = allCases();
  std::vector<std::string> encodeLines;
  std::map<std::string, std::string> ours;
  for (const auto& c : cases) {
    encodeLines.push_back(c.id + " " + c.description);
    TAntPacket buffer;
    TAntStream stream(&buffer, sti::eStreamWrite, 0);
    c.write(stream);
    // Stops the test before the script runs, since bytes from a failed stream would make the later
    // comparisons meaningless.
    ASSERT_FALSE(stream.fail()) << c.id;
    ours[c.id] = hexOf(buffer);
  }
  const auto golden = runCodec("encode", encodeLines);
  std::vector<std::string> decodeLines;
  for (const auto& c : cases) {
    // Must be an ASSERT: without an answer for this id, the at() call below would throw.
    ASSERT_EQ(golden.count(c.id), 1u) << c.id;
    EXPECT_EQ(ours[c.id], golden.at(c.id)) << c.id;
    // Sends our bytes and not the script's, so a layout mistake is also reported by field name and
    // not only as a hex difference.
    decodeLines.push_back(c.id + " " + ours[c.id]);
  }

  // The independent decoder reads our bytes back to the fields we meant.
  const auto decoded = runCodec("decode", decodeLines);
  for (const auto& c : cases) {
    ASSERT_EQ(decoded.count(c.id), 1u) << c.id;
    const std::string& line = decoded.at(c.id);
    const std::string kind = c.description.substr(0, c.description.find(' '));
    EXPECT_EQ(line.substr(0, line.find(' ')), kind) << c.id << ": " << line;
    const auto got = fieldsOf(line);
    // Walks the described fields only. Further fields in the decoder's answer are not compared.
    for (const auto& want : fieldsOf(c.description)) {
      if (want.first == "ips") continue;  // dotted text, compared below
      ASSERT_EQ(got.count(want.first), 1u) << c.id << " lacks " << want.first;
      EXPECT_TRUE(sameValue(got.at(want.first), want.second))
          << c.id << " " << want.first << ": " << got.at(want.first) << " vs " << want.second;
    }
    // A missing ips answer is compared as empty text, which gives a readable failure where at()
    // would throw.
    if (fieldsOf(c.description).count("ips"))
      EXPECT_EQ(got.count("ips") ? got.at("ips") : "", fieldsOf(c.description)["ips"]) << c.id;
  }

  // Our readers take the codec's bytes and write them out unchanged.
  for (const auto& c : cases) {
    if (!c.readWrite) continue;  // AntHS is never received
    TAntPacket in;
    // Starts from the script's bytes, so the readers are tested even where our own writer
    // disagrees with it.
    fromHex(golden.at(c.id), in);
    TAntPacket out;
    TAntStream reader(&in, sti::eStreamRead, 0);
    TAntStream writer(&out, sti::eStreamWrite, 0);
    ASSERT_EQ(c.readWrite(reader, writer), eSuccess) << c.id;
    EXPECT_EQ(hexOf(out), golden.at(c.id)) << c.id;
  }
}

TEST(AntWireFormat, LiteralBytesEveryPeerRelyOn) {
  TAntPacket buffer;
  TAntStream stream(&buffer, sti::eStreamWrite, 0);
  CAntPacketHeader header;

  header.initSyn(0, 5u);
  header.Write(stream);
  // Digits 8 to 15 are bytes 4 to 7, the op word. It is 0x83000005, sent low byte first: 05 00 00
  // 83.
  EXPECT_EQ(hexOf(buffer).substr(8, 8), "05000083");

  header.initKeepalive(0);
  EXPECT_EQ(header.getOp().get(), 0x80000000u);
  header.initData(0, 0x1FFFFFFFu, false, false, false);
  // A data op word has its top bit clear, so the largest sequence number stands there unchanged,
  // while control packets such as the keepalive above set that bit.
  EXPECT_EQ(header.getOp().get(), 0x1FFFFFFFu);

  header.initData(0x1234, 0u, true, false, true);
  buffer.reset();
  stream.attachBuffer(&buffer, sti::eStreamWrite, 0);
  header.Write(stream);
  // Version 2, flags 3 (immediate and retransmit), then context 0x1234 low byte first.
  EXPECT_EQ(hexOf(buffer).substr(0, 8), "02033412");

  CAntHS hs;
  buffer.reset();
  stream.attachBuffer(&buffer, sti::eStreamWrite, 0);
  hs.Write(stream);
  // Starts at byte 16. With no port and no addresses set, the 20-byte payload ends in four zero
  // bytes.
  EXPECT_EQ(hexOf(buffer).substr(32), "00000000");
  EXPECT_EQ(buffer.getValidSize(), 20u);

  EXPECT_EQ(CAntSyn().SerializeSize(), 28u);
  EXPECT_EQ(CAntSynAck().SerializeSize(), 16u);
  CAntSACK sack;
  sack.ackedSeq.assign({1u, 2u, 3u});
  // An 8-byte header, 24 bytes of ack, a 2-byte count and three sequence numbers of 4 bytes each:
  // 46 bytes.
  EXPECT_EQ(CAntPacketHeader().SerializeSize() + CAntACK().SerializeSize() + sack.SerializeSize(),
            8u + 24u + 2u + 12u);

  CAntHSReply reply;
  reply.peerAddress.Set(ipOf(127, 0, 0, 1), 0);
  buffer.reset();
  stream.attachBuffer(&buffer, sti::eStreamWrite, 0);
  reply.Write(stream);
  EXPECT_EQ(hexOf(buffer).substr(0, 8), "0100007f");
}

TEST(AntWireFormat, OpWordDecoding) {
  // When the top bit is set, the top byte gives the type: 0x83 is a syn. When it is clear the word
  // is data and its low 29 bits are the sequence number. The ack sequence number is the low 16
  // bits in both forms, so 0x1FFFFFFF yields 0xFFFF.
  const struct {
    unsigned int op;
    int type;
    unsigned int seq;
    unsigned int ackSeq;
  } cases[] = {
      {0x1FFFFFFFu, eAntData, 0x1FFFFFFFu, 0xFFFFu},
      {0x7FFFFFFFu, eAntData, 0x1FFFFFFFu, 0xFFFFu},  // bits 29, 30 dropped
      {0x20000005u, eAntData, 5u, 5u},
      {0x83000005u, eAntSyn, 5u, 5u},
      {0x8CFF0102u, eAntLatencyReply, 0x0CFF0102u & 0x1FFFFFFFu, 0x0102u},  // bits 16..23 ignored
      {0x80000000u, eAntKeepalive, 0u, 0u},
  };
  for (const auto& c : cases) {
    CAntOp op(c.op);
    EXPECT_EQ(op.getType(), c.type) << std::hex << c.op;
    EXPECT_EQ(op.getAckSeqNum().get(), c.ackSeq) << std::hex << c.op;
    // Only data words have a sequence number to check, so the seq column of the control rows is
    // not compared.
    if (c.type == eAntData) EXPECT_EQ(op.getSeqNum().get(), c.seq) << std::hex << c.op;
    EXPECT_EQ(op.isData(), c.type == eAntData);
  }
}

TEST(AntWireFormat, FlagSettersTouchOnlyTheirBit) {
  CAntPacketHeader header;
  header.setAskAck2();
  header.setOptions();
  // Ask-for-ACK2 is 4 and options is 8, together 0x0C.
  EXPECT_EQ(header.getFlags(), 0x0C);
  header.setImmediateAck();
  header.unsetOptions();
  EXPECT_TRUE(header.isImmediateAck() && header.isAskAck2());
  EXPECT_FALSE(header.isOptions() || header.isRetransmit());
  header.initAck(1, 2u, false, true, true);
  // The init call replaces the flags left by the setters: immediate, set above, is gone and only
  // retransmit 2 and ask-for-ACK2 4 remain.
  EXPECT_EQ(header.getFlags(), 0x06);
  header.initNak(1);
  EXPECT_EQ(header.getFlags(), 0);
  EXPECT_EQ(header.getVersion(), 2);
}

TEST(AntWireFormat, PacketFlagsAreRewrittenInPlace) {
  TAntPacket buffer;
  TAntStream stream(&buffer, sti::eStreamWrite, 0);
  CAntPacketHeader header;
  header.initData(0x0A0B, 77u, true, false, false);
  header.Write(stream);
  stream.write(reinterpret_cast<const unsigned char*>("abc"), 3);
  // The arguments are immediate and retransmit. The packet was written with immediate set, so this
  // call must clear one bit as well as set the other, turning flags 1 into 2. Context, op word and
  // payload stay as they were.
  ASSERT_EQ(CAntPacketHeader::setPacketFlags(&buffer, false, true), eSuccess);
  EXPECT_EQ(hexOf(buffer), "02020b0a4d000000616263");
  ASSERT_EQ(CAntPacketHeader::setPacketFlags(&buffer, true, true), eSuccess);
  EXPECT_EQ(hexOf(buffer).substr(0, 4), "0203");

  TAntPacket shortBuffer;
  // Five bytes cannot hold the 8-byte header, so the call must fail and leave them untouched, even
  // though the flags byte itself is present.
  const unsigned char bytes[] = {2, 1, 0, 0, 5};
  shortBuffer.setAt(0, bytes, sizeof bytes);
  EXPECT_EQ(CAntPacketHeader::setPacketFlags(&shortBuffer, false, true), eFail);
  EXPECT_EQ(hexOf(shortBuffer), "0201000005");
}

TEST(AntWireFormat, ShortOrLyingDatagramsFailToRead) {
  const struct {
    const char* what;
    // The fixed-size rows fall short: 54 digits are 27 bytes where a syn needs 28, and 46 digits
    // are 23 where an ack needs 24. The counted rows announce more than they carry: "2c01" is 300
    // entries with two present, and "0500" is five addresses with one present.
    std::string hex;
    std::function<EStatus(TAntStream&)> read;
  } cases[] = {
      {"header", "02000000050000",
       [](TAntStream& s) { return CAntPacketHeader().Read(s); }},
      {"syn one byte short", std::string(54, '0'),
       [](TAntStream& s) { return CAntSyn().Read(s); }},
      {"ack", std::string(46, '1'), [](TAntStream& s) { return CAntACK().Read(s); }},
      {"sack counting 300", "2c01" "0d000000" "0f000000",
       [](TAntStream& s) { return CAntSACK().Read(s); }},
      {"hs reply counting 5", "0100007f409c0000" "0807060504030201" "0000" "0500" "0200000a",
       [](TAntStream& s) { return CAntHSReply().Read(s); }},
      {"latency reply", "0102030405060708010203",
       [](TAntStream& s) { return CAntLatencyReply().Read(s); }},
      {"keepalive", "010203", [](TAntStream& s) { return CAntKeepalive().Read(s); }},
  };
  for (const auto& c : cases) {
    TAntPacket buffer;
    fromHex(c.hex, buffer);
    TAntStream stream(&buffer, sti::eStreamRead, 0);
    EXPECT_EQ(c.read(stream), eFail) << c.what;
  }
}

TEST(AntWireFormat, SequenceNumbersInPayloadsAreReducedWhenRead) {
  TAntPacket buffer;
  fromHex("ffffffff", buffer);
  TAntStream stream(&buffer, sti::eStreamRead, 0);
  CAntKeepalive keepalive;
  ASSERT_EQ(keepalive.Read(stream), eSuccess);
  // The top three bits are dropped on reading, so 0xFFFFFFFF becomes 0x1FFFFFFF and later
  // comparisons see only 29-bit values.
  EXPECT_EQ(keepalive.largestSeqNum.get(), 0x1FFFFFFFu);
}

TEST(AntNAKList, OneWordOrTwoAndRefusals) {
  // Room for exactly three words: one for the single packet and two for the range.
  unsigned char area[12];
  CAntNAK nak(area, sizeof area);
  ASSERT_EQ(nak.append(7u), eSuccess);
  ASSERT_EQ(nak.append(7u, 10u), eSuccess);
  EXPECT_EQ(nak.getWordCount(), 3u);
  EXPECT_EQ(nak.SerializeSize(), 12u);
  // Counts packets, not words: 7 alone, then 7, 8 and 9, since the end 10 is exclusive.
  EXPECT_EQ(nak.getNAKcount(), 4u);
  EXPECT_EQ(nak.append(7u, 7u), eOutOfBounds);    // empty
  EXPECT_EQ(nak.append(10u, 7u), eOutOfBounds);   // backwards
  EXPECT_EQ(nak.append(1u), eOutOfBounds);        // no room
  EXPECT_EQ(nak.getWordCount(), 3u);

  unsigned char roomForOne[4];
  CAntNAK small(roomForOne, sizeof roomForOne);
  EXPECT_EQ(small.append(5u, 9u), eOutOfBounds);  // a range needs two words
  // The refused range left nothing behind, not even its first word, which would have fitted.
  EXPECT_EQ(small.getWordCount(), 0u);
  EXPECT_EQ(small.append(5u, 6u), eSuccess);      // a single fits

  nak.rewind();
  TAntSeqNo first, last;
  ASSERT_EQ(nak.retrieve(first, last), eSuccess);
  EXPECT_EQ(first, TAntSeqNo(7u));
  // A single packet is returned as a range too, with its successor as the exclusive end, so
  // callers handle both forms alike.
  EXPECT_EQ(last, TAntSeqNo(8u));
  ASSERT_EQ(nak.retrieve(first, last), eSuccess);
  EXPECT_EQ(first, TAntSeqNo(7u));
  EXPECT_EQ(last, TAntSeqNo(10u));
  EXPECT_TRUE(nak.endOfList());
  EXPECT_EQ(nak.retrieve(first, last), eOutOfBounds);
}

TEST(AntNAKList, ReaderBindsToTheDatagramAndRefusesAHalfRange) {
  TAntPacket buffer;
  // Header, a single 3, then a range word without its end; two stray bytes.
  fromHex("0200030000000087" "03000000" "07000080" "abcd", buffer);
  TAntStream stream(&buffer, sti::eStreamRead, 0);
  CAntPacketHeader header;
  ASSERT_EQ(header.Read(stream), eSuccess);
  // The top byte of the op word is 0x87, the NAK type.
  EXPECT_EQ(header.getType(), eAntNak);
  CAntNAK nak;
  ASSERT_EQ(nak.Read(stream), eSuccess);
  // Ten bytes follow the header: two whole words and a remainder of two.
  EXPECT_EQ(nak.getWordCount(), 2u);  // the stray bytes are no word
  TAntSeqNo first, last;
  nak.rewind();
  ASSERT_EQ(nak.retrieve(first, last), eSuccess);
  EXPECT_EQ(first, TAntSeqNo(3u));
  // The second word is 0x80000007. Its top bit marks the start of a range whose end should follow,
  // and no word is left.
  EXPECT_EQ(nak.retrieve(first, last), eOutOfBounds);
  // The refusal also finishes the list, so a loop that runs until endOfList terminates on such
  // input.
  EXPECT_TRUE(nak.endOfList());
  // Only the single 3 is counted; the unfinished range adds nothing.
  EXPECT_EQ(nak.getNAKcount(), 1u);
}

}  // namespace
