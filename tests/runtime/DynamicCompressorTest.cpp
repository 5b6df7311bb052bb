/*
 * Checks an adaptive compressor that mixes Huffman codes with matches into earlier data. Symbol
 * counts and history carry over from message to message, so both ends must start from the same
 * tables and handle the same messages in the same order; Link sets up such a pair. The cases go
 * from code construction and the bit stream to single messages, then long sequences and failures.
 * The compress and decompress helpers wrap the calls, while snapshots of the counts reveal which
 * symbols a message used. A separate reference script checks the format from outside in both
 * directions.
 */
#include "sti/DynamicCompressor.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "RuntimeTestSupport.h"
#include "VE2Service/MsgCodec.h"

using codectest::Bytes;
using sti::CDynamicCompressor;
using sti::CHuffmanEncoder;

namespace {

// The message service's initial counts (both directions start from these).
const int* const kStatistics = Statistics;
// Counts for the 13 distance classes, the partner of the 274 literal and length counts above. Both
// ends need the same pair, or their codes differ from the first message on.
const int* const kPosStatistics = PosStatistics;

// The frame room the message service gives a compressed body.
const int kFrameRoom = 18426;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Copies the counts out, so a snapshot taken before a message stays as it was while the compressor
// goes on counting.
std::vector<int> literalCounts(CDynamicCompressor& c) {
  int* lit;
  int nLit;
  int* dist;
  int nDist;
  c.GetState(lit, nLit, dist, nDist);
  return std::vector<int>(lit, lit + nLit);
}

std::vector<int> distanceCounts(CDynamicCompressor& c) {
  int* lit;
  int nLit;
  int* dist;
  int nDist;
  c.GetState(lit, nLit, dist, nDist);
  return std::vector<int>(dist, dist + nDist);
}

// Symbols below 256 are literals and 256 is the end mark; 257 to 273 belong to matches. The result
// is how many matches were coded between two snapshots. Halved counts would spoil the difference,
// so callers take the snapshots around a single message.
int matchSymbols(const std::vector<int>& before, const std::vector<int>& after) {
  int n = 0;
  for (int s = 257; s < 274; ++s) n += after[s] - before[s];
  return n;
}

// Compresses with room for any expansion; the test fails on an error.
Bytes compress(CDynamicCompressor& c, const Bytes& in, int room = -1) {
  // A negative room stands for twice the input plus 64 bytes; the extra 64 leave space for the end
  // mark when the input is empty.
  Bytes out(room >= 0 ? room : in.size() * 2 + 64);
  // Goes in as the room available and comes back as the number of bytes written.
  int len = static_cast<int>(out.size());
  const EStatus st = c.Compress(in.data(), static_cast<int>(in.size()), out.data(), len);
  EXPECT_EQ(st, eSuccess);
  out.resize(st == eSuccess ? len : 0);
  return out;
}

// Hands the status back instead of expecting success, because the failure cases need the error.
// The output is cut to the decoded length, or emptied on failure.
EStatus decompress(CDynamicCompressor& c, const Bytes& in, Bytes& out, int room = 70000) {
  out.assign(room, 0);
  int len = room;
  const EStatus st = c.Decompress(in.data(), static_cast<int>(in.size()), out.data(), len);
  out.resize(st == eSuccess ? len : 0);
  return st;
}

// A pair of ends of one connection direction.
struct Link {
  CDynamicCompressor sender;
  CDynamicCompressor receiver;
  Link() {
    sender.Init(kStatistics, kPosStatistics);
    receiver.Init(kStatistics, kPosStatistics);
  }
};

// The bytes a single-literal message must have under a given code.
Bytes expectedSingleLiteral(const int* counts, unsigned char byte) {
  // Builds the code separately from any compressor, so the expected bytes depend on the counts
  // alone: the literal, the end mark 256, then zero bits up to a whole byte.
  CHuffmanEncoder<274> code;
  code.setStatistics(counts);
  code.build(false);
  Bytes out(16);
  sti::CBitStream bits(out.data(), static_cast<int>(out.size()), false);
  EXPECT_EQ(code.encodeSymbol(byte, bits), eSuccess);
  EXPECT_EQ(code.encodeSymbol(256, bits), eSuccess);
  out.resize(bits.getByteLength());
  return out;
}

// Mixed traffic: markup with changing fields, binary noise, runs, repeats of
// earlier messages, tiny and empty messages.
std::vector<Bytes> mixedMessages(size_t totalBytes, unsigned seed) {
  // The generator's sequence is fixed by its seed, so a failing message number comes back on the
  // next run of the same build.
  std::mt19937 rng(seed);
  std::vector<Bytes> messages;
  size_t total = 0;
  const char* words[] = {"transfer", "package", "user", "status", "online", "chunk", "file", "link", "<item/>",
                         "\r\n", "Drovana", "=", "\"", "id"};
  // Ends with the message that reaches the total, so the sum may exceed it. Empty messages add
  // nothing but still take a place in the list.
  while (total < totalBytes) {
    Bytes m;
    // Seven equally likely kinds: 0 to 5 have a case and 6 is the empty message. Kind 3 is empty
    // as well as long as there is no earlier message.
    switch (rng() % 7) {
      case 0: {  // markup
        const int fields = 1 + rng() % 200;
        std::string s = "<msg seq=\"" + std::to_string(messages.size()) + "\">";
        for (int i = 0; i < fields; ++i) {
          s += "<f n=\"";
          s += words[rng() % 14];
          s += "\">" + std::to_string(rng() % 100000) + "</f>";
        }
        s += "</msg>";
        m = text(s);
        break;
      }
      case 1: {  // noise
        m.resize(rng() % 6000);
        for (auto& b : m) b = static_cast<unsigned char>(rng());
        break;
      }
      case 2: {  // runs
        m.resize(rng() % 9000);
        unsigned char b = static_cast<unsigned char>(rng());
        for (size_t i = 0; i < m.size(); ++i) {
          // Changes the byte about once in 97 positions, which leaves runs of very uneven length.
          if (rng() % 97 == 0) b = static_cast<unsigned char>(rng());
          m[i] = b;
        }
        break;
      }
      case 3:  // an earlier message again, slightly changed
        if (!messages.empty()) {
          // Picks one of the last five messages, or of all while there are fewer: with three, the
          // remainder is 0 to 2 and the index 2 to 0, so it cannot drop below zero.
          m = messages[messages.size() - 1 - rng() % std::min<size_t>(messages.size(), 5)];
          // The mask is not zero, so the chosen byte really changes and splits the long match in
          // two.
          if (!m.empty()) m[rng() % m.size()] ^= 0x5A;
        }
        break;
      case 4:  // tiny
        m.resize(rng() % 5);
        for (auto& b : m) b = static_cast<unsigned char>('a' + rng() % 3);
        break;
      case 5: {  // large text near the frame size
        std::string s;
        while (s.size() < 17000) s += std::string(words[rng() % 14]) + " " + std::to_string(rng() % 1000) + ";";
        m = text(s);
        break;
      }
      default:  // empty
        break;
    }
    // The size has to be added before the move on the next line, which leaves m without defined
    // contents.
    total += m.size();
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace

// --- Huffman code construction -------------------------------------------

TEST(HuffmanEncoderTest, EqualCountsPairLeavesInSymbolOrder) {
  // Four equal counts: leaves 0,1 and 2,3 pair first, then the two nodes.
  CHuffmanEncoder<4> code;
  const int counts[4] = {6, 6, 6, 6};
  code.setStatistics(counts);
  code.build(true);
  // The branch at the root is the lowest bit. Symbol 1 goes 0 at the root, then 1, which gives
  // binary 10 or 2; symbol 2 goes 1, then 0, which gives 1.
  const unsigned expectedCode[4] = {0u, 2u, 1u, 3u};
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(code.lengthOf(s), 2u) << s;
    EXPECT_EQ(code.codeOf(s), expectedCode[s]) << s;
  }
}

TEST(HuffmanEncoderTest, UnequalCountsFollowTheMergeRules) {
  // Sorted: 1 (s1), 1 (s2), 2 (s3), 5 (s0). Node 6 = s1|s2, node 7 =
  // s3|node6, root = s0|node7; the 1 branch leads to the later item.
  CHuffmanEncoder<4> code;
  const int counts[4] = {5, 1, 1, 2};
  code.setStatistics(counts);
  code.build(true);
  EXPECT_EQ(code.lengthOf(0), 1u);
  // s0 weighs 5 and node 7 only 4, yet s0 gets the 0 branch: within a pair the position decides,
  // not the weight.
  EXPECT_EQ(code.codeOf(0), 0u);
  EXPECT_EQ(code.lengthOf(3), 2u);
  EXPECT_EQ(code.codeOf(3), 1u);
  EXPECT_EQ(code.lengthOf(1), 3u);
  // s1 lies behind node 7 (1), node 6 (1) and then the 0 branch; read from the lowest bit up that
  // is 3. s2 differs only in the last branch, which adds 4 and gives 7.
  EXPECT_EQ(code.codeOf(1), 3u);
  EXPECT_EQ(code.lengthOf(2), 3u);
  EXPECT_EQ(code.codeOf(2), 7u);
}

TEST(HuffmanEncoderTest, StableSortKeepsSymbolOrderForEqualWeights) {
  // Both arrays are sorted together in place. The order among equal weights matters, because it
  // decides the tree: the three symbols of weight 1 must stay 1, 3, 5, or two ends could build
  // different codes from equal counts.
  int weights[6] = {3, 1, 3, 1, 2, 1};
  unsigned symbols[6] = {0, 1, 2, 3, 4, 5};
  CHuffmanEncoder<6>::sortStats(weights, symbols, 6);
  const int sortedWeights[6] = {1, 1, 1, 2, 3, 3};
  const unsigned sortedSymbols[6] = {1, 3, 5, 4, 0, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(weights[i], sortedWeights[i]);
    EXPECT_EQ(symbols[i], sortedSymbols[i]);
  }
}

TEST(HuffmanEncoderTest, EverySymbolDecodesBackWithShortAndLongCodes) {
  // Skewed counts give codes both shorter and longer than the 8-bit table.
  CHuffmanEncoder<274> enc;
  CHuffmanEncoder<274> dec;
  int counts[274];
  // Every seventh symbol counts 5001 and the others 1 to 13. Forty symbols thus hold nearly all
  // the weight and get short codes, while the rest are pushed deep into the tree.
  for (int i = 0; i < 274; ++i) counts[i] = 1 + (i % 7 == 0 ? 5000 : i % 13);
  enc.setStatistics(counts);
  dec.setStatistics(counts);
  enc.build(false);
  dec.build(true);
  unsigned maxLength = 0;
  unsigned minLength = 99;
  for (int s = 0; s < 274; ++s) {
    maxLength = std::max(maxLength, enc.lengthOf(s));
    minLength = std::min(minLength, enc.lengthOf(s));
  }
  // Guards the premise: without codes on both sides of 8 bits, one of the two ways of decoding
  // would not be run.
  ASSERT_GT(maxLength, 8u);
  ASSERT_LT(minLength, 8u);
  Bytes buffer(4096);
  sti::CBitStream w(buffer.data(), static_cast<int>(buffer.size()), false);
  for (int s = 0; s < 274; ++s) ASSERT_EQ(enc.encodeSymbol(s, w), eSuccess);
  // The reader gets only the bytes actually written, so a symbol that takes too many bits would
  // run past the end.
  sti::CBitStream r(buffer.data(), w.getByteLength(), true);
  for (int s = 0; s < 274; ++s) ASSERT_EQ(dec.decodeSymbol(r), s);
}

TEST(HuffmanEncoderTest, OversizedCountsAreHalvedAlikeAtBothEnds) {
  // Counts past the tree's limits are scaled down before building; the two
  // ends of a stream do the same and still agree.
  CHuffmanEncoder<13> enc;
  CHuffmanEncoder<13> dec;
  int counts[13];
  // Counts double from 4096 to 16777216, and each is larger than the sum of those before it. That
  // makes the tree a chain, the deepest shape 13 symbols can have.
  for (int i = 0; i < 13; ++i) counts[i] = 1 << (i + 12);  // up to 2^24
  enc.setStatistics(counts);
  dec.setStatistics(counts);
  enc.build(false);
  dec.build(true);
  int size;
  int* after;
  enc.getStatistics(size, after);
  // Read after build, so the largest count already shows the halving.
  EXPECT_LT(after[12], 1 << 24);
  for (int s = 0; s < 13; ++s) EXPECT_LE(enc.lengthOf(s), 32u);
  Bytes buffer(256);
  sti::CBitStream w(buffer.data(), static_cast<int>(buffer.size()), false);
  for (int s = 12; s >= 0; --s) ASSERT_EQ(enc.encodeSymbol(s, w), eSuccess);
  sti::CBitStream r(buffer.data(), w.getByteLength(), true);
  for (int s = 12; s >= 0; --s) ASSERT_EQ(dec.decodeSymbol(r), s);
}

// --- bit stream -----------------------------------------------------------

TEST(BitStreamTest, NumbersAreStoredLeastSignificantBitFirst) {
  // Filled with a pattern so that the clearing by the writing stream can be seen.
  unsigned char buffer[3] = {0xAA, 0xAA, 0xAA};
  sti::CBitStream w(buffer, 3, false);
  EXPECT_EQ(buffer[0], 0);  // a writing stream clears its buffer
  ASSERT_EQ(w.putNum(0x5, 3), eSuccess);    // bits 0..2: 1 0 1
  ASSERT_EQ(w.putNum(0x1FF, 9), eSuccess);  // bits 3..11
  // The low three bits hold 101 and the other five are ones from the second number: 0xF8 + 5 =
  // 0xFD. Its remaining four ones fill the low half of the next byte.
  EXPECT_EQ(buffer[0], 0xFD);
  EXPECT_EQ(buffer[1], 0x0F);
  EXPECT_EQ(w.getByteLength(), 2);
  EXPECT_EQ(w.putNum(0, 13), eOutOfBounds);  // 12 + 13 > 24
  // The refused number has written nothing and not moved the position, so the 12 bits still free
  // can be filled exactly.
  EXPECT_EQ(w.getOffset(), 12);
  ASSERT_EQ(w.putNum(0xFFF, 12), eSuccess);
  EXPECT_EQ(buffer[2], 0xFF);

  // Only two of the three bytes are given to the reader, so the end comes after 16 bits.
  sti::CBitStream r(buffer, 2, true);
  EXPECT_EQ(r.getNum(3), 5u);
  EXPECT_EQ(r.getNum(9), 0x1FFu);
  EXPECT_FALSE(r.exhausted());
  EXPECT_EQ(r.getNum(8), 0x0Fu);  // 4 bits left (set), then zeros past the end
  // Reading past the end is not an error in itself: zeros are supplied and exhausted() tells it
  // afterwards, so a decoder can look ahead and check later.
  EXPECT_TRUE(r.exhausted());
  // Moves back from bit 20 to bit 12, inside the data again.
  r.returnBits(8);
  EXPECT_FALSE(r.exhausted());
}

// --- compressor: single messages -----------------------------------------

TEST(DynamicCompressorTest, EmptyMessageIsTheEndMarkAlone) {
  Link link;
  CHuffmanEncoder<274> code;
  code.setStatistics(kStatistics);
  code.build(false);
  const Bytes packed = compress(link.sender, Bytes());
  // The bit length of the end mark, rounded up to whole bytes.
  EXPECT_EQ(packed.size(), (code.lengthOf(256) + 7) / 8);
  Bytes out;
  ASSERT_EQ(decompress(link.receiver, packed, out), eSuccess);
  EXPECT_TRUE(out.empty());
}

TEST(DynamicCompressorTest, ShortMessagesAreLiterals) {
  for (const std::string s : {"a", "ab", "abc", "abcd"}) {
    // A new pair for each text, since the history of an earlier one could supply a match.
    Link link;
    const std::vector<int> before = literalCounts(link.sender);
    const Bytes packed = compress(link.sender, text(s));
    const std::vector<int> after = literalCounts(link.sender);
    EXPECT_EQ(matchSymbols(before, after), 0) << s;
    EXPECT_EQ(after[256] - before[256], 1);
    // No letter occurs twice in these texts, so each count grows by exactly one.
    for (char ch : s) EXPECT_EQ(after[static_cast<unsigned char>(ch)] - before[static_cast<unsigned char>(ch)], 1);
    Bytes out;
    ASSERT_EQ(decompress(link.receiver, packed, out), eSuccess);
    EXPECT_EQ(out, text(s));
  }
}

TEST(DynamicCompressorTest, RunInFreshHistoryIsAllLiterals) {
  // Each position's only candidate lies 4 bytes back, and a match may not
  // be longer than its distance.
  for (unsigned char value : {0x00, 0x41}) {
    Link link;
    const std::vector<int> before = literalCounts(link.sender);
    const Bytes packed = compress(link.sender, Bytes(100, value));
    const std::vector<int> after = literalCounts(link.sender);
    EXPECT_EQ(after[value] - before[value], 100);
    EXPECT_EQ(matchSymbols(before, after), 0);
    Bytes out;
    ASSERT_EQ(decompress(link.receiver, packed, out), eSuccess);
    EXPECT_EQ(out, Bytes(100, value));
  }
}

TEST(DynamicCompressorTest, RepeatedMessageIsCodedAsMatches) {
  Link link;
  const Bytes message = text("The quick brown fox jumps over the lazy dog; transfer package 1234567890.");
  const Bytes first = compress(link.sender, message);
  const std::vector<int> before = literalCounts(link.sender);
  const Bytes second = compress(link.sender, message);
  const std::vector<int> after = literalCounts(link.sender);
  EXPECT_GE(matchSymbols(before, after), 1);
  // The sender now has the whole sentence in its history, so the second coding must take less than
  // a third of the first.
  EXPECT_LT(second.size() * 3, first.size());
  Bytes out;
  ASSERT_EQ(decompress(link.receiver, first, out), eSuccess);
  EXPECT_EQ(out, message);
  ASSERT_EQ(decompress(link.receiver, second, out), eSuccess);
  EXPECT_EQ(out, message);
}

TEST(DynamicCompressorTest, LongerMatchOneByteOnIsTakenWithOneStepOfDeferral) {
  // History: "abcd" last seen before X (5 bytes match), "bcde" before Y (6),
  // "cdef" followed by the whole rest (12).
  Link link;
  const Bytes history = text("abcdeXbcdefgYcdefghijklmn");
  const Bytes message = text("abcdefghijklmn");
  const Bytes first = compress(link.sender, history);
  const std::vector<int> before = literalCounts(link.sender);
  const Bytes packed = compress(link.sender, message);
  const std::vector<int> after = literalCounts(link.sender);
  // 'a' as a literal, then the 6-byte match; the deferred match is not
  // compared with the 12-byte one after it. Then "hijklmn" as one match.
  EXPECT_EQ(after['a'] - before['a'], 1);
  EXPECT_EQ(after['b'] - before['b'], 0);
  // A match of n bytes here is symbol n + 253, so 6 gives 259; a length of 4 would give 257, the
  // first match symbol. The literal and the two matches cover 1 + 6 + 7 = 14 bytes, the whole
  // message.
  EXPECT_EQ(after[6 + 253] - before[6 + 253], 1);
  EXPECT_EQ(after[7 + 253] - before[7 + 253], 1);
  EXPECT_EQ(matchSymbols(before, after), 2);
  Bytes out;
  // The history must be decoded first, because the matches of the second message point into it.
  ASSERT_EQ(decompress(link.receiver, first, out), eSuccess);
  ASSERT_EQ(decompress(link.receiver, packed, out), eSuccess);
  EXPECT_EQ(out, message);
}

TEST(DynamicCompressorTest, InitWithoutTablesGivesSixToEveryCount) {
  CDynamicCompressor c;
  c.Init(nullptr, nullptr);
  EXPECT_EQ(literalCounts(c), std::vector<int>(274, 6));
  EXPECT_EQ(distanceCounts(c), std::vector<int>(13, 6));
  CDynamicCompressor d;
  d.Init(kStatistics, kPosStatistics);
  // A second Init replaces the tables given before; none of their counts remain.
  d.Init();
  EXPECT_EQ(literalCounts(d), std::vector<int>(274, 6));
}

// --- compressor: sequences ------------------------------------------------

TEST(DynamicCompressorTest, CodesAreRebuiltOnlyAfterMoreThan16384Bytes) {
  Link link;
  // 16384 bytes: the count reaches 16384 and does not exceed it.
  Bytes first(16384);
  // A fixed pattern, so that the same bytes can be compressed again by another sender further
  // down.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<unsigned char>(i * 7 + i / 300);
  compress(link.sender, first);

  // Still coded with the initial codes...
  const Bytes one = {0x78};
  // The count of bytes stands at exactly 16384 before this message, so no rebuild happens yet.
  EXPECT_EQ(compress(link.sender, one), expectedSingleLiteral(kStatistics, 0x78));

  // ...which pushed the count past 16384: the next message uses codes built
  // from the counts as they are now.
  const std::vector<int> now = literalCounts(link.sender);
  const Bytes third = compress(link.sender, one);
  EXPECT_EQ(third, expectedSingleLiteral(now.data(), 0x78));
  // Makes sure the old and new codes really differ for this byte; otherwise the check above would
  // prove nothing.
  EXPECT_NE(third, expectedSingleLiteral(kStatistics, 0x78));

  // The receiving end rebuilds before the same messages.
  Bytes out;
  // The packed form of the first message was not kept. A fresh sender with the same tables
  // produces it again.
  Link replay;
  ASSERT_EQ(decompress(link.receiver, compress(replay.sender, first), out), eSuccess);
  // These bytes equal the sender's second message, as checked above, and bring the receiver's
  // count past 16384 as well.
  ASSERT_EQ(decompress(link.receiver, expectedSingleLiteral(kStatistics, 0x78), out), eSuccess);
  EXPECT_EQ(out, one);
  ASSERT_EQ(decompress(link.receiver, third, out), eSuccess);
  EXPECT_EQ(out, one);
}

TEST(DynamicCompressorTest, MessagesDecodeOnlyInOrder) {
  const std::vector<Bytes> messages = {text("alpha beta gamma delta alpha beta gamma delta"),
                                       text("beta gamma delta epsilon beta gamma delta epsilon"),
                                       text("gamma delta alpha gamma delta alpha")};
  Link link;
  std::vector<Bytes> packed;
  // Everything is packed before anything is decoded, so the receiver depends on the order of the
  // messages alone.
  for (const Bytes& m : messages) packed.push_back(compress(link.sender, m));
  for (size_t i = 0; i < messages.size(); ++i) {
    Bytes out;
    ASSERT_EQ(decompress(link.receiver, packed[i], out), eSuccess);
    EXPECT_EQ(out, messages[i]);
  }
  CDynamicCompressor outOfOrder;
  outOfOrder.Init(kStatistics, kPosStatistics);
  Bytes out;
  const EStatus st = decompress(outOfOrder, packed[1], out);
  // The skipped message is missing from the history and the counts. Decoding may fail or yield
  // wrong text, and either is accepted.
  EXPECT_TRUE(st != eSuccess || out != messages[1]);
}

TEST(DynamicCompressorTest, MegabyteOfMixedMessagesRoundTrips) {
  // Over a megabyte passes the 16384-byte mark many times, so a rebuild at different moments on
  // the two ends would show up as a wrong message.
  const std::vector<Bytes> messages = mixedMessages(1200000, 11);
  Link link;
  unsigned long long plain = 0;
  unsigned long long packedTotal = 0;
  for (const Bytes& m : messages) {
    const Bytes packed = compress(link.sender, m);
    Bytes out;
    ASSERT_EQ(decompress(link.receiver, packed, out), eSuccess);
    ASSERT_EQ(out, m);
    plain += m.size();
    packedTotal += packed.size();
  }
  unsigned long long u;
  unsigned long long c;
  // The totals run from Init over all messages, and both ends count the same two sums.
  link.sender.getCompressionStats(u, c);
  EXPECT_EQ(u, plain);
  EXPECT_EQ(c, packedTotal);
  link.receiver.getCompressionStats(u, c);
  EXPECT_EQ(u, plain);
  EXPECT_EQ(c, packedTotal);
  // Equal counts at the end mean that the two ends would also build the same codes for the next
  // message.
  EXPECT_EQ(literalCounts(link.sender), literalCounts(link.receiver));
  EXPECT_EQ(distanceCounts(link.sender), distanceCounts(link.receiver));
}

TEST(DynamicCompressorTest, ReferenceDecoderReadsOurStreamByteExact) {
  testsupport::TempDir dir;
  const std::vector<Bytes> messages = mixedMessages(1100000, 23);
  // Two starting states: the service's tables, and with "--flat" the equal counts that Init()
  // sets. Script and sender must use the same one.
  for (const char* mode : {"", "--flat"}) {
    CDynamicCompressor sender;
    if (*mode)
      sender.Init();
    else
      sender.Init(kStatistics, kPosStatistics);
    std::vector<Bytes> packed;
    for (const Bytes& m : messages) packed.push_back(compress(sender, m));
    codectest::writeRecords(dir.file("packed.bin"), packed);
    const std::string cmd = codectest::python() + " " + codectest::referenceScript("dyncomp_reference.py") +
                            " decode " + mode + " " + dir.file("packed.bin") + " " + dir.file("plain.bin");
    // The command is printed on failure, so the step can be repeated by hand.
    ASSERT_EQ(codectest::run(cmd), 0) << cmd;
    const std::vector<Bytes> decoded = codectest::readRecords(dir.file("plain.bin"));
    ASSERT_EQ(decoded.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(decoded[i], messages[i]) << "message " << i;
  }
}

TEST(DynamicCompressorTest, DecodesStreamsOfAnIndependentEncoder) {
  // The reference encoder uses forms ours never writes: long lengths below
  // 21, zero-length matches, distance classes with leading zero bits and
  // distances 4097..4099.
  testsupport::TempDir dir;
  const std::vector<Bytes> messages = mixedMessages(150000, 5);
  codectest::writeRecords(dir.file("plain.bin"), messages);
  const std::string cmd = codectest::python() + " " + codectest::referenceScript("dyncomp_reference.py") +
                          " encode --seed 3 " + dir.file("plain.bin") + " " + dir.file("packed.bin");
  ASSERT_EQ(codectest::run(cmd), 0) << cmd;
  const std::vector<Bytes> packed = codectest::readRecords(dir.file("packed.bin"));
  ASSERT_EQ(packed.size(), messages.size());
  // One receiver takes all messages in turn, so an unusual form that is decoded wrongly also
  // disturbs the ones after it.
  CDynamicCompressor receiver;
  receiver.Init(kStatistics, kPosStatistics);
  for (size_t i = 0; i < packed.size(); ++i) {
    Bytes out;
    ASSERT_EQ(decompress(receiver, packed[i], out), eSuccess) << "message " << i;
    ASSERT_EQ(out, messages[i]) << "message " << i;
  }
}

// --- failures ---------------------------------------------------------------

TEST(DynamicCompressorTest, MessageThatDoesNotFitLeavesTheStateAsBefore) {
  // Sender A tries a message that does not fit and goes on; sender B never
  // saw it. Both must then write the same bytes, and the receiver (which
  // never got the failed message) must read them.
  const std::vector<Bytes> messages = mixedMessages(120000, 3);
  // Random bytes do not shrink, so 20000 of them cannot fit into the 18426 of the frame.
  Bytes noise(20000);
  std::mt19937 rng(9);
  for (auto& b : noise) b = static_cast<unsigned char>(rng());

  // The failure comes on a fresh state, after a few messages, and in the middle of the run with a
  // long history behind it.
  for (size_t failAt : {size_t(0), size_t(3), messages.size() / 2}) {
    CDynamicCompressor a;
    CDynamicCompressor b;
    CDynamicCompressor receiver;
    a.Init(kStatistics, kPosStatistics);
    b.Init(kStatistics, kPosStatistics);
    receiver.Init(kStatistics, kPosStatistics);
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i == failAt) {
        const std::vector<int> lit = literalCounts(a);
        const std::vector<int> dist = distanceCounts(a);
        unsigned long long u0, c0, u1, c1;
        a.getCompressionStats(u0, c0);
        Bytes out(kFrameRoom);
        int len = kFrameRoom;
        EXPECT_EQ(a.Compress(noise.data(), static_cast<int>(noise.size()), out.data(), len), eOutOfBounds);
        // A failed call reports a length of 0, so a caller that goes by the length sends nothing
        // of the partial output.
        EXPECT_EQ(len, 0);
        EXPECT_EQ(literalCounts(a), lit);
        EXPECT_EQ(distanceCounts(a), dist);
        a.getCompressionStats(u1, c1);
        EXPECT_EQ(u1, u0);
        EXPECT_EQ(c1, c0);
      }
      const Bytes pa = compress(a, messages[i], kFrameRoom + 2000);
      const Bytes pb = compress(b, messages[i], kFrameRoom + 2000);
      // Comparing bytes says more than comparing counts: a history left altered by the failed
      // message would lead to other matches.
      ASSERT_EQ(pa, pb) << "message " << i << " after a failure at " << failAt;
      Bytes out;
      ASSERT_EQ(decompress(receiver, pa, out), eSuccess);
      ASSERT_EQ(out, messages[i]);
    }
  }
}

TEST(DynamicCompressorTest, CompressIntoTooLittleRoomWritesNothingBeyondIt) {
  Link link;
  const Bytes message = text(std::string(3000, 'x') + "tail");
  const Bytes packed = compress(link.sender, message);
  // Starts from the same tables as link.sender did, so the message needs exactly packed.size()
  // bytes here too.
  CDynamicCompressor fresh;
  fresh.Init(kStatistics, kPosStatistics);
  // The marker bytes after the real size show any write beyond the room given.
  Bytes out(packed.size() + 8, 0xEE);
  int len = static_cast<int>(packed.size()) - 1;
  EXPECT_EQ(fresh.Compress(message.data(), static_cast<int>(message.size()), out.data(), len), eOutOfBounds);
  // Begins at the last byte of the full size, which already lies outside the room, as that is one
  // byte short.
  for (size_t i = packed.size() - 1; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
  // Exactly the size needed is enough.
  len = static_cast<int>(packed.size());
  // The same object is used again after its failure. The size fits to the byte only because the
  // failed attempt left no trace in counts or history.
  EXPECT_EQ(fresh.Compress(message.data(), static_cast<int>(message.size()), out.data(), len), eSuccess);
  EXPECT_EQ(len, static_cast<int>(packed.size()));
}

TEST(DynamicCompressorTest, TruncatedOrOversizedStreamFailsAndLeavesTheStateAsBefore) {
  Link link;
  const Bytes m1 = text("first message, first message, first message");
  const Bytes m2 = text("second message with more words than the first one has, second message");
  const Bytes p1 = compress(link.sender, m1);
  const Bytes p2 = compress(link.sender, m2);
  Bytes out;
  ASSERT_EQ(decompress(link.receiver, p1, out), eSuccess);

  const std::vector<int> lit = literalCounts(link.receiver);
  // The last byte holds the end of the end mark, so without it the message cannot be completed.
  Bytes cut(p2.begin(), p2.end() - 1);
  EXPECT_EQ(decompress(link.receiver, cut, out), eOutOfBounds);
  EXPECT_EQ(literalCounts(link.receiver), lit);
  // The stream is whole this time, but the output room is one byte short of the message.
  EXPECT_EQ(decompress(link.receiver, p2, out, static_cast<int>(m2.size()) - 1), eOutOfBounds);
  EXPECT_EQ(literalCounts(link.receiver), lit);

  // After two failures the same message still decodes, with room for exactly its size, so the
  // history was restored along with the counts.
  ASSERT_EQ(decompress(link.receiver, p2, out, static_cast<int>(m2.size())), eSuccess);
  EXPECT_EQ(out, m2);
}

TEST(DynamicCompressorTest, GarbageInputNeverReadsOrWritesOutOfBounds) {
  std::mt19937 rng(77);
  CDynamicCompressor receiver;
  receiver.Init(kStatistics, kPosStatistics);
  for (int round = 0; round < 3000; ++round) {
    Bytes in(rng() % 64);
    for (auto& b : in) b = static_cast<unsigned char>(rng());
    Bytes out;
    // Input of 0 to 63 bytes meets room of 0 to 299, both possibly zero. The receiver is kept for
    // all rounds, so garbage that happens to decode alters its state and later rounds start from
    // unusual counts and history.
    const EStatus st = decompress(receiver, in, out, static_cast<int>(rng() % 300));
    EXPECT_TRUE(st == eSuccess || st == eOutOfBounds);
  }
}

TEST(DynamicCompressorTest, PrimedCompressorsStartFromTheSample) {
  Bytes sample = text("<presence user=\"\" state=\"online\"/><presence user=\"\" state=\"away\"/>");
  CDynamicCompressor primedSender;
  CDynamicCompressor primedReceiver;
  CDynamicCompressor plainSender;
  primedSender.Init(sample.data(), sample.size(), kStatistics, kPosStatistics);
  // Both ends must be given the same sample, because matches may point into it from the first
  // message on.
  primedReceiver.Init(sample.data(), sample.size(), kStatistics, kPosStatistics);
  plainSender.Init(kStatistics, kPosStatistics);
  const Bytes message = text("<presence user=\"42\" state=\"online\"/>");
  const Bytes primed = compress(primedSender, message);
  // The plain sender has the same tables but no sample, so the difference in size comes from the
  // sample alone.
  EXPECT_LT(primed.size(), compress(plainSender, message).size());
  Bytes out;
  ASSERT_EQ(decompress(primedReceiver, primed, out), eSuccess);
  EXPECT_EQ(out, message);
}
