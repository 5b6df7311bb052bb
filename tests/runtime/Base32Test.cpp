/*
 * Checks the base32 codec against the coreutils base32 tool, against fixed texts and at the limits
 * of the caller's room. The tool encodes one list of inputs in a shell loop and results are
 * matched by index, so the list must keep its order. The length argument of encode and decode goes
 * both ways: the room on entry, the count produced on return, and zero when the room is too small.
 */
#include "sti/Base32.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "RuntimeTestSupport.h"

using sti::CBase32;

namespace {

typedef std::vector<unsigned char> Bytes;

std::vector<Bytes> inputs() {
  std::vector<Bytes> all;
  std::mt19937 rng(32);
  // These lengths meet each remainder of the 5-byte group that fills 8 digits.
  for (size_t n = 0; n <= 20; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    all.push_back(b);
  }
  for (size_t n : {64u, 999u}) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    all.push_back(b);
  }
  all.push_back(Bytes{'f', 'o', 'o', 'b', 'a', 'r'});
  all.push_back(Bytes(20, 0xFF));
  return all;
}

// coreutils base32 of each input, without its "=" fill.
std::vector<std::string> coreutilsBase32(const std::vector<Bytes>& all) {
  testsupport::TempDir dir;
  for (size_t i = 0; i < all.size(); ++i)
    testsupport::writeFile(dir.file("in" + std::to_string(i)), std::string(all[i].begin(), all[i].end()));
  // -w0 stops line wrapping and echo ends each text, so output line i belongs to input i even when
  // that input is empty.
  const std::string script = "i=0; while [ $i -lt " + std::to_string(all.size()) + " ]; do base32 -w0 " +
                             dir.path() + "/in$i | tr -d =; echo; i=$((i+1)); done";
  bool ok = false;
  const std::string out = codectest::capture("sh -c '" + script + "'", &ok);
  EXPECT_TRUE(ok);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  // Missing lines become empty texts, so a failed tool shows up as mismatches and not as an index
  // past the end.
  lines.resize(all.size());
  return lines;
}

Bytes decode(const std::string& text, unsigned long room) {
  // One guard byte lies behind the room; a changed value there means the decoder wrote too far.
  Bytes out(room + 1, 0xEE);
  unsigned long len = room;
  CBase32::decode(text.data(), text.size(), out.data(), len);
  EXPECT_EQ(out[room], 0xEE) << "nothing beyond the room";
  out.resize(len);
  return out;
}

}  // namespace

TEST(Base32Test, AgreesWithCoreutilsWithoutFill) {
  const std::vector<Bytes> all = inputs();
  const std::vector<std::string> expected = coreutilsBase32(all);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string text = CBase32::EncodeBase32(all[i].data(), static_cast<unsigned>(all[i].size()));
    EXPECT_EQ(text, expected[i]) << all[i].size();
    EXPECT_EQ(static_cast<int>(text.size()), CBase32::EncodeLengthBase32(static_cast<int>(all[i].size())));
    // The room is exactly the original size. One byte encodes to two digits, 10 bits, and the 2
    // spare bits must not count as another byte.
    EXPECT_EQ(decode(text, all[i].size()), all[i]);
  }
}

TEST(Base32Test, Lengths) {
  EXPECT_EQ(CBase32::EncodeLengthBase32(20), 32);
  EXPECT_EQ(CBase32::DecodeLengthBase32(32), 20);
  EXPECT_EQ(CBase32::EncodeLengthBase32(1), 2);
  EXPECT_EQ(CBase32::EncodeLengthBase32(0), 0);
  // Seven digits carry 35 bits, which is 4 whole bytes: decoding rounds down where encoding rounds
  // up.
  EXPECT_EQ(CBase32::DecodeLengthBase32(7), 4);
}

TEST(Base32Test, DecodingIgnoresCaseAndSkipsNonDigits) {
  // 0, 1, 8 and 9 are not base32 digits, so they are skipped like the punctuation.
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"MZXW6YTBOI", "foobar"},     {"mzxw6ytboi", "foobar"},      {"MZXW6===", "foo"},
      {"MZ-XW 6\nYT.BOI", "foobar"}, {"MZ0XW168YT9BOI", "foobar"},   {"", ""},
  };
  for (const Case& c : cases) {
    const Bytes out = decode(c.text, c.text.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

TEST(Base32Test, TooLittleRoomGivesLengthZero) {
  const Bytes data = {1, 2, 3, 4, 5};
  char text[16];
  unsigned long len = 7;  // needs 8
  CBase32::encode(data.data(), data.size(), text, len);
  EXPECT_EQ(len, 0u);
  // The failed call stored 0 in len, so the room has to be set again.
  len = 8;
  CBase32::encode(data.data(), data.size(), text, len);
  ASSERT_EQ(len, 8u);
  EXPECT_EQ(decode(std::string(text, 8), 5), data);

  unsigned char out[8];
  len = 4;  // "8 characters" decode to 5 bytes
  CBase32::decode(text, 8, out, len);
  EXPECT_EQ(len, 0u);
  // DecodeBase32 returns 5, the bytes needed, when the room is short, and 8, the length of the
  // text, when it fits.
  EXPECT_EQ(CBase32::DecodeBase32(text, 8, out, 4), 5);
  EXPECT_EQ(CBase32::DecodeBase32(text, 8, out, 5), 8);
  EXPECT_EQ(Bytes(out, out + 5), data);
}

TEST(Base32Test, DigestRoundTripsThrough32Characters) {
  sti::arrayx<unsigned char, 20> digest;
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(i * 13 + 7);
  std::string text;
  CBase32::encodeHash(digest, text);
  ASSERT_EQ(text.size(), 32u);
  sti::arrayx<unsigned char, 20> back;
  EXPECT_TRUE(CBase32::decodeHash(text, back));
  EXPECT_EQ(back, digest);

  // A text that does not carry exactly 20 bytes gives no digest.
  EXPECT_FALSE(CBase32::decodeHash(text + "AAAAAAAA", back));
  // back held the digest before, so this shows that a failure empties it. The 40 digits carry 25
  // bytes; the 30 below carry only 18.
  EXPECT_TRUE(back.IsEmpty());
  EXPECT_FALSE(CBase32::decodeHash(text.substr(0, 30), back));
  EXPECT_TRUE(back.IsEmpty());
}
