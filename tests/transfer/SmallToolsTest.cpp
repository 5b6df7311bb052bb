/*
 * Covers three small helpers: a running Adler-32 checksum, a reader of little-endian signed
 * fields, and the formatting of seconds as clock text. The checksum is checked against known bytes
 * and against Crypto++, with the data fed in two pieces. The field reader moves a cursor owned by
 * the caller, so those checks depend on their order.
 */
#include <gtest/gtest.h>
#include <cryptopp/adler32.h>

#include <random>
#include <string>
#include <vector>

#include "FileTransfer/ChecksumHelper.h"
#include "FileTransfer/DateTimeTools.h"
#include "FileTransfer/SvBufferParse.h"

using SVTools::DateTimeTools;

namespace {

std::vector<unsigned char> Final(CChecksumHelper& helper) {
  char out[4];
  helper.Final(out);
  return std::vector<unsigned char>(out, out + 4);
}

}  // namespace

TEST(ChecksumHelperTest, KnownValuesAndReset) {
  CChecksumHelper helper;
  helper.Update("abc", 3);
  // Adler-32 by hand: the low sum is 1+97+98+99 = 295 = 0x0127, the high sum is 98+196+295 = 589 =
  // 0x024d, and the high half comes first.
  EXPECT_EQ(Final(helper), (std::vector<unsigned char>{0x02, 0x4d, 0x01, 0x27}));
  // A second Final with no data between gives 1, the checksum of empty input, so Final also starts
  // the helper over.
  EXPECT_EQ(Final(helper), (std::vector<unsigned char>{0x00, 0x00, 0x00, 0x01}));
  helper.Update("ab", 2);
  helper.Reset();
  helper.Update("abc", 3);
  EXPECT_EQ(Final(helper), (std::vector<unsigned char>{0x02, 0x4d, 0x01, 0x27}));
}

// Long blocks of high bytes, fed in pieces, against Crypto++'s Adler-32.
TEST(ChecksumHelperTest, AgreesWithZlibAcrossBlocks) {
  std::mt19937 random(7);
  // Update takes its length as an unsigned short, so 65535 is the longest length that fits the
  // casts below.
  const size_t lengths[] = {0, 1, 7, 8, 9, 5552, 5553, 65535};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i % 3 == 0 ? 0xff : random());
    CChecksumHelper helper;
    size_t split = length / 3;
    helper.Update(data.data(), static_cast<unsigned short>(split));
    helper.Update(data.data() + split, static_cast<unsigned short>(length - split));
    CryptoPP::Adler32 reference;
    reference.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), length);
    std::vector<unsigned char> expected(4);
    reference.Final(expected.data());
    EXPECT_EQ(Final(helper), expected);
  }
}

TEST(BufferParseTest, SignedLittleEndianFields) {
  const char bytes[] = {0x01, 0x00, static_cast<char>(0xff), static_cast<char>(0xff), 0x78, 0x56, 0x34,
                        static_cast<char>(0x92), static_cast<char>(0x80)};
  short cursor = 0;
  EXPECT_EQ(CSvBufferParse::GetNextInt(bytes, cursor), 1);
  EXPECT_EQ(CSvBufferParse::GetNextInt(bytes, cursor), -1);
  EXPECT_EQ(cursor, 4);
  // The cursor stands at 4, and bytes 78 56 34 92 read lowest first give 0x92345678, which is
  // negative as an int.
  EXPECT_EQ(CSvBufferParse::GetNextLong(bytes, cursor), static_cast<int>(0x92345678u));
  EXPECT_EQ(cursor, 8);
  EXPECT_EQ(CSvBufferParse::GetNextByte(bytes, cursor), -128);
  EXPECT_EQ(cursor, 9);
  EXPECT_EQ(CSvBufferParse::GetNextBytes(bytes, 2, cursor), nullptr);
  EXPECT_EQ(cursor, 9);
  // Fields at odd offsets read the same.
  EXPECT_EQ(CSvBufferParse::GetIntValue(bytes + 1), static_cast<short>(0xff00));
  EXPECT_EQ(CSvBufferParse::GetLongValue(bytes + 3), 0x345678ff);
  EXPECT_EQ(CSvBufferParse::GetByteValue(bytes + 2), -1);
}

TEST(DateTimeToolsTest, Texts) {
  struct Case {
    int seconds;
    const char* shortForm;
    const char* fullForm;
  };
  // The short form drops a zero hour and the leading zero of its first field. Hours don't wrap
  // into days: 360000 seconds are 100 hours. 45296 is 12*3600 + 34*60 + 56.
  const Case cases[] = {
      {0, "0:00", "0:00:00"},       {9, "0:09", "0:00:09"},          {10, "0:10", "0:00:10"},
      {61, "1:01", "0:01:01"},      {3599, "59:59", "0:59:59"},      {3600, "1:00:00", "1:00:00"},
      {3661, "1:01:01", "1:01:01"}, {45296, "12:34:56", "12:34:56"}, {360000, "100:00:00", "100:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(DateTimeTools::TimeToStr(c.seconds), c.shortForm);
    EXPECT_EQ(DateTimeTools::FormatTime(c.seconds), c.fullForm);
  }
  std::string text = "01/01/2020";
  EXPECT_EQ(DateTimeTools::StrToCTime(text), 0);
  EXPECT_EQ(DateTimeTools::CTimeToStr(1234567), "");
}
