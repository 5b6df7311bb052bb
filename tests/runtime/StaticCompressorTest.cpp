/*
 * Checks a compressor that replaces parts of a message by references into a fixed dictionary and
 * writes them with Huffman codes. A test fills the fixture's dictionary, calls Init with it and
 * the symbol counts, and then compresses and decompresses through the helpers. Several tests build
 * the expected stream bit by bit from the same counts, which pins the format and not just the
 * round trip. Others compare count snapshots taken before and after a call, or feed in damaged
 * streams and buffers that are too small.
 */
#include "sti/StaticCompressor.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"

using sti::CHuffmanEncoder;
using sti::CStaticCompressor;

namespace {

typedef std::vector<unsigned char> Bytes;

// Counts used by these tests: skewed a little so that codes differ in length.
struct Counts {
  int literals[274];
  int positions[23];
  Counts() {
    for (int i = 0; i < 274; ++i) literals[i] = 4 + (i % 11);
    // Three symbols get counts of their own. In the streams below 256 ends a message, 257 starts a
    // match whose length follows in 6 bits, and 258 stands for a match of 5 bytes.
    literals[256] = 40;
    literals[257] = 30;
    literals[258] = 35;
    for (int i = 0; i < 23; ++i) positions[i] = 3 + i;
    positions[0] = 50;
  }
};

// Returns a copy, so a snapshot taken before a call can be compared with one taken after it.
std::vector<int> literalCounts(const CStaticCompressor& c) {
  int* lit;
  int nLit;
  int* pos;
  int nPos;
  c.GetState(lit, nLit, pos, nPos);
  return std::vector<int>(lit, lit + nLit);
}

std::vector<int> positionCounts(const CStaticCompressor& c) {
  int* lit;
  int nLit;
  int* pos;
  int nPos;
  c.GetState(lit, nLit, pos, nPos);
  return std::vector<int>(pos, pos + nPos);
}

class StaticCompressorTest : public ::testing::Test {
 protected:
  StaticCompressorTest() : dictionary(new unsigned char[CStaticCompressor::kDictionarySize]) {
    std::memset(dictionary.get(), 0, CStaticCompressor::kDictionarySize);
  }

  // The fixed seed gives the same dictionary on every run, and random bytes make it unlikely that
  // a planted text also matches elsewhere.
  void fillRandom(unsigned seed) {
    std::mt19937 rng(seed);
    for (unsigned i = 0; i < CStaticCompressor::kDictionarySize; ++i) dictionary[i] = static_cast<unsigned char>(rng());
  }

  Bytes compress(const Bytes& in) {
    // Twice the input plus 64 bytes leaves room for data that grows, and for the end symbol of an
    // empty message.
    Bytes out(in.size() * 2 + 64);
    // Goes in as the room available and comes back as the number of bytes written.
    int len = static_cast<int>(out.size());
    EXPECT_EQ(compressor.Compress(in.data(), static_cast<int>(in.size()), out.data(), len), eSuccess);
    out.resize(len);
    return out;
  }

  // Works on its own copy of the stream, because Decompress is given a writable pointer and some
  // tests decode the same bytes again.
  Bytes decompress(Bytes in, int room = 100000) {
    Bytes out(room);
    int len = room;
    EXPECT_EQ(compressor.Decompress(in.data(), static_cast<int>(in.size()), out.data(), len), eSuccess);
    out.resize(len);
    return out;
  }

  // The code the compressor built at Init, for writing expected streams.
  void expectedCoders(CHuffmanEncoder<274>& lit, CHuffmanEncoder<23>& pos) {
    // The counts have to be set before build(), which derives the codes from them.
    lit.setStatistics(counts.literals);
    pos.setStatistics(counts.positions);
    lit.build(false);
    pos.build(false);
  }

  // Declared before the compressor and therefore destroyed after it, so the dictionary passed to
  // Init outlives its user.
  std::unique_ptr<unsigned char[]> dictionary;
  Counts counts;
  CStaticCompressor compressor;
};

}  // namespace

TEST(StaticCompressorHashTest, TablesAreTheLibraryGeneratorsDrawsAfterSeed1223) {
  CStaticCompressor::Hash hash;
  std::srand(1223);
  // The order of the loops matters: an index is filled in all four tables before the next index,
  // with four draws per entry.
  for (int i = 0; i < 256; ++i) {
    for (int t = 0; t < 4; ++t) {
      // Separate variables fix the order of the draws; inside one expression C++ leaves it open
      // which rand() call runs first.
      const unsigned r1 = static_cast<unsigned>(std::rand());
      const unsigned r2 = static_cast<unsigned>(std::rand());
      const unsigned r3 = static_cast<unsigned>(std::rand());
      const unsigned r4 = static_cast<unsigned>(std::rand());
      // Each draw loses its low 4 bits and gives one byte: 0x1234 becomes 0x123, then 0x23. The
      // first draw needs no mask because the shift by 24 pushes its higher bits out of the 32-bit
      // value.
      const unsigned expected =
          ((r1 >> 4) << 24) + (((r2 >> 4) & 0xFF) << 16) + (((r3 >> 4) & 0xFF) << 8) + ((r4 >> 4) & 0xFF);
      ASSERT_EQ(hash.tables[t][i], expected) << "table " << t << " index " << i;
    }
  }
}

TEST(StaticCompressorHashTest, BuildingTheTablesLeavesTheProcessGeneratorAlone) {
  std::srand(99);
  // Records what seed 99 yields first. After seeding again, the constructor must neither draw from
  // nor reseed the process generator, or the last check would see another number.
  const int first = std::rand();
  std::srand(99);
  CStaticCompressor::Hash hash;
  EXPECT_EQ(std::rand(), first);
}

TEST_F(StaticCompressorTest, ThousandZerosAgainstZeroDictionaryAre188ShortMatchesAndOneOf60) {
  // Every search at position 0 finds 64 or more equal bytes and is cut to 5;
  // the last 60 fit a single match.
  ASSERT_EQ(compressor.Init(dictionary.get(), counts.literals, counts.positions), eSuccess);
  const Bytes zeros(1000, 0);
  const std::vector<int> litBefore = literalCounts(compressor);
  const std::vector<int> posBefore = positionCounts(compressor);
  const Bytes packed = compress(zeros);
  const std::vector<int> litAfter = literalCounts(compressor);
  const std::vector<int> posAfter = positionCounts(compressor);
  // While 64 or more bytes remain, a match takes 5 of them. After 187 matches 65 are left, so one
  // more follows: 188 x 5 = 940, and the other 60 go into a single match.
  EXPECT_EQ(litAfter[258] - litBefore[258], 188);
  EXPECT_EQ(litAfter[257] - litBefore[257], 1);
  EXPECT_EQ(litAfter[256] - litBefore[256], 1);
  EXPECT_EQ(litAfter[0] - litBefore[0], 0);
  // All 189 matches start at position 0, whose symbol 0 is followed by no extra bits.
  EXPECT_EQ(posAfter[0] - posBefore[0], 189);

  // The exact stream: the codes never change after Init.
  CHuffmanEncoder<274> lit;
  CHuffmanEncoder<23> pos;
  expectedCoders(lit, pos);
  Bytes expected(1000);
  sti::CBitStream bits(expected.data(), static_cast<int>(expected.size()), false);
  for (int i = 0; i < 188; ++i) {
    ASSERT_EQ(lit.encodeSymbol(258, bits), eSuccess);
    ASSERT_EQ(pos.encodeSymbol(0, bits), eSuccess);
  }
  ASSERT_EQ(lit.encodeSymbol(257, bits), eSuccess);
  ASSERT_EQ(bits.putNum(60, 6), eSuccess);
  ASSERT_EQ(pos.encodeSymbol(0, bits), eSuccess);
  ASSERT_EQ(lit.encodeSymbol(256, bits), eSuccess);
  expected.resize(bits.getByteLength());
  EXPECT_EQ(packed, expected);

  EXPECT_EQ(decompress(packed), zeros);
}

TEST_F(StaticCompressorTest, TextAtItsFirstIndexedPositionIsOneMatch) {
  // Random surroundings keep the planted text from being found at a second place.
  fillRandom(4);
  const unsigned position = 1000;
  const std::string words = "the package holds forty bytes of text!!!";
  std::memcpy(dictionary.get() + position, words.data(), words.size());
  ASSERT_EQ(compressor.Init(dictionary.get(), counts.literals, counts.positions), eSuccess);
  const Bytes message(words.begin(), words.end());
  const Bytes packed = compress(message);

  CHuffmanEncoder<274> lit;
  CHuffmanEncoder<23> pos;
  expectedCoders(lit, pos);
  Bytes expected(64);
  sti::CBitStream bits(expected.data(), static_cast<int>(expected.size()), false);
  ASSERT_EQ(lit.encodeSymbol(257, bits), eSuccess);
  // The text has 40 characters, which fits the 6-bit length field.
  ASSERT_EQ(bits.putNum(words.size(), 6), eSuccess);
  ASSERT_EQ(pos.encodeSymbol(10, bits), eSuccess);  // 1000 has 10 significant bits
  // The position follows in full, leading one bit included, in as many bits as its symbol says:
  // 1000 lies between 512 and 1023, hence 10.
  ASSERT_EQ(bits.putNum(position, 10), eSuccess);
  ASSERT_EQ(lit.encodeSymbol(256, bits), eSuccess);
  expected.resize(bits.getByteLength());
  EXPECT_EQ(packed, expected);
  EXPECT_EQ(decompress(packed), message);
}

TEST_F(StaticCompressorTest, MessagesDecodeInAnyOrder) {
  fillRandom(8);
  const std::string a = "first message of the pair";
  const std::string b = "and the second one, longer than the first message";
  std::memcpy(dictionary.get() + 5000, a.data(), a.size());
  // Just the first 20 bytes of the second text are planted, so the rest of that message has to be
  // coded some other way.
  std::memcpy(dictionary.get() + 700000, b.data(), 20);
  ASSERT_EQ(compressor.Init(dictionary.get(), counts.literals, counts.positions), eSuccess);
  const Bytes ma(a.begin(), a.end());
  const Bytes mb(b.begin(), b.end());
  const Bytes pa = compress(ma);
  const Bytes pb = compress(mb);
  // Decoding the second message first, and then again after the other, shows that a stream does
  // not depend on what was decoded before it.
  EXPECT_EQ(decompress(pb), mb);
  EXPECT_EQ(decompress(pa), ma);
  EXPECT_EQ(decompress(pb), mb);
}

TEST_F(StaticCompressorTest, RandomMessagesRoundTrip) {
  fillRandom(15);
  ASSERT_EQ(compressor.Init(dictionary.get(), nullptr, nullptr), eSuccess);
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 0 to 2999, so empty messages can occur too.
    Bytes m(rng() % 3000);
    for (size_t i = 0; i < m.size();) {
      if (rng() % 3 == 0) {  // a slice of the dictionary
        // A slice has at most 5 + 89 = 94 bytes, so stopping 100 short of the end keeps it inside
        // the dictionary.
        const unsigned at = rng() % (CStaticCompressor::kDictionarySize - 100);
        const size_t n = std::min<size_t>(m.size() - i, 5 + rng() % 90);
        std::memcpy(m.data() + i, dictionary.get() + at, n);
        i += n;
      } else {
        m[i++] = static_cast<unsigned char>(rng());
      }
    }
    ASSERT_EQ(decompress(compress(m)), m);
  }
}

TEST_F(StaticCompressorTest, CompressionRatioIsTheSavingInTenthsOfAPercent) {
  ASSERT_EQ(compressor.Init(dictionary.get(), counts.literals, counts.positions), eSuccess);
  EXPECT_EQ(compressor.getCompressionRatio(), 0);
  const Bytes packed = compress(Bytes(1000, 0));
  ASSERT_LT(packed.size(), 1000u);
  // The plain difference works because the input has 1000 bytes: saving 1000 - n of 1000 bytes is
  // that many tenths of a percent.
  EXPECT_EQ(compressor.getCompressionRatio(), 1000 - packed.size());
}

TEST_F(StaticCompressorTest, UpdateStatsCountsWithoutWriting) {
  ASSERT_EQ(compressor.Init(dictionary.get(), counts.literals, counts.positions), eSuccess);
  const Bytes zeros(1000, 0);
  const std::vector<int> before = literalCounts(compressor);
  compressor.UpdateStats(zeros.data(), static_cast<int>(zeros.size()));
  const std::vector<int> after = literalCounts(compressor);
  // The same 188 short matches and one long one that Compress counts for this input, so both split
  // a message alike. The ratio stays 0 because nothing was compressed.
  EXPECT_EQ(after[258] - before[258], 188);
  EXPECT_EQ(after[257] - before[257], 1);
  EXPECT_EQ(compressor.getCompressionRatio(), 0);
}

TEST_F(StaticCompressorTest, BadStreamsAreOutOfBounds) {
  ASSERT_EQ(compressor.Init(dictionary.get(), counts.literals, counts.positions), eSuccess);
  CHuffmanEncoder<274> lit;
  CHuffmanEncoder<23> pos;
  expectedCoders(lit, pos);
  // A match reaching past the dictionary's end.
  Bytes stream(32);
  sti::CBitStream bits(stream.data(), static_cast<int>(stream.size()), false);
  ASSERT_EQ(lit.encodeSymbol(258, bits), eSuccess);
  ASSERT_EQ(pos.encodeSymbol(22, bits), eSuccess);
  // The match starts 3 bytes before the end of the dictionary and is 5 long, so it would run 2
  // bytes past it.
  ASSERT_EQ(bits.putNum(CStaticCompressor::kDictionarySize - 3, 22), eSuccess);
  ASSERT_EQ(lit.encodeSymbol(256, bits), eSuccess);
  stream.resize(bits.getByteLength());
  Bytes out(100);
  int len = 100;
  EXPECT_EQ(compressor.Decompress(stream.data(), static_cast<int>(stream.size()), out.data(), len), eOutOfBounds);

  // Cut short, and too little room.
  const Bytes packed = compress(Bytes(300, 0));
  // Without its last byte the stream stops before the end symbol is complete.
  Bytes cut(packed.begin(), packed.end() - 1);
  // len is both room and result, so it is set again before each call.
  len = 1000;
  out.assign(1000, 0);
  EXPECT_EQ(compressor.Decompress(cut.data(), static_cast<int>(cut.size()), out.data(), len), eOutOfBounds);
  Bytes whole = packed;
  // One byte less than the 300 the message decodes to.
  len = 299;
  EXPECT_EQ(compressor.Decompress(whole.data(), static_cast<int>(whole.size()), out.data(), len), eOutOfBounds);
  // One byte less than the same message needed when it was packed above.
  int room = static_cast<int>(packed.size()) - 1;
  Bytes small(room);
  const Bytes zeros(300, 0);
  EXPECT_EQ(compressor.Compress(zeros.data(), 300, small.data(), room), eOutOfBounds);
}

TEST_F(StaticCompressorTest, InitFromFilesReadsHexDictionaryAndCounts) {
  testsupport::TempDir dir;
  // Hex pairs in either case over several lines; the text sits at offset 3.
  const std::string words = "dictionary words from a file";
  // Three bytes in mixed case come first, which puts the text at offset 3.
  std::string hex = "00aBFf\n";
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < words.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(words[i]);
    // The high digit is upper case for every second character, so both cases occur within the
    // text.
    hex += (i % 2) ? static_cast<char>(std::toupper(digits[c >> 4])) : digits[c >> 4];
    hex += digits[c & 15];
    // Breaks the line inside the text; the newline must not count as dictionary data, or the match
    // would be split.
    if (i == 10) hex += "\n";
  }
  hex += "\n";
  testsupport::writeFile(dir.file("dict.txt"), hex);
  // The two table sizes come first, then the 274 literal counts, then the 23 position counts.
  std::string stats = "274 23\n";
  for (int i = 0; i < 274; ++i) stats += std::to_string(counts.literals[i]) + (i % 20 == 19 ? "\n" : " ");
  for (int i = 0; i < 23; ++i) stats += " " + std::to_string(counts.positions[i]);
  testsupport::writeFile(dir.file("stats.txt"), stats);

  ASSERT_EQ(compressor.Init(dir.file("dict.txt"), dir.file("stats.txt")), eSuccess);
  EXPECT_EQ(literalCounts(compressor), std::vector<int>(counts.literals, counts.literals + 274));
  EXPECT_EQ(positionCounts(compressor), std::vector<int>(counts.positions, counts.positions + 23));
  const Bytes message(words.begin(), words.end());
  const std::vector<int> before = positionCounts(compressor);
  const Bytes packed = compress(message);
  // Offset 3 is binary 11, two significant bits, hence position symbol 2.
  EXPECT_EQ(positionCounts(compressor)[2] - before[2], 1);  // one match at offset 3
  EXPECT_EQ(decompress(packed), message);
}

TEST_F(StaticCompressorTest, InitFromFilesToleratesShortStatisticsAndReportsMissingFiles) {
  testsupport::TempDir dir;
  // Three counts follow the two sizes. They fill entries 0 to 2, and the entries the file does not
  // reach are expected to be 6.
  testsupport::writeFile(dir.file("stats.txt"), "274 23 9 9 9");
  ASSERT_EQ(compressor.Init("", dir.file("stats.txt")), eSuccess);
  const std::vector<int> lit = literalCounts(compressor);
  EXPECT_EQ(lit[0], 9);
  EXPECT_EQ(lit[2], 9);
  EXPECT_EQ(lit[3], 6);
  EXPECT_EQ(positionCounts(compressor), std::vector<int>(23, 6));
  EXPECT_EQ(decompress(compress(Bytes(70, 0))), Bytes(70, 0));

  // A fresh object, since the fixture's compressor is already initialised. With both Init calls
  // failed, Compress must report eFail.
  CStaticCompressor other;
  EXPECT_EQ(other.Init(dir.file("missing-dict.txt"), dir.file("stats.txt")), eFileNotFound);
  EXPECT_EQ(other.Init("", dir.file("missing-stats.txt")), eFileNotFound);
  Bytes out(10);
  int len = 10;
  const Bytes in(3, 1);
  EXPECT_EQ(other.Compress(in.data(), 3, out.data(), len), eFail);
}
