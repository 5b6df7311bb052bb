/*
 * Checks the base64 codec against coreutils output for a shared list of inputs, against fixed
 * texts including malformed ones, and with rooms that are too small. The encoded length counts a
 * closing zero byte, which the encode() helper verifies and strips so that its result compares
 * directly with the tool's text. Decoding takes either alphabet without being told which. The last
 * two tests cover a second format, a 64-bit number written as base-64 digits without leading
 * zeros.
 */
#include "sti/Base64.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "RuntimeTestSupport.h"

using sti::CBase64;

namespace {

typedef std::vector<unsigned char> Bytes;

// Gives the codec more room than it needs, then expects 4 characters for each started group of 3
// bytes plus the terminator: 4 bytes give 4 * 2 + 1 = 9.
std::string encode(const Bytes& data, bool urlSafe) {
  std::vector<char> out(data.size() * 2 + 8, '#');
  unsigned long len = out.size();
  CBase64::encode(data.data(), data.size(), out.data(), len, urlSafe);
  EXPECT_EQ(len, 4 * ((data.size() + 2) / 3) + 1);
  EXPECT_EQ(out[len - 1], '\0');
  return std::string(out.data(), len - 1);
}

Bytes decode(const std::string& text, unsigned long* length = nullptr) {
  // This decode overload is not told the room, so the buffer must hold the largest result: 3 bytes
  // for each started group of 4 characters.
  Bytes out(3 * ((text.size() + 3) / 4) + 1, 0);
  // A length the decoder failed to set would stay 12345 and spoil the comparison.
  unsigned long len = 12345;
  CBase64::decode(text.data(), text.size(), out.data(), len);
  if (length) *length = len;
  out.resize(len);
  return out;
}

// The inputs compared with coreutils: every length 0..20, random blocks,
// and the big-endian bytes of the number cases.
std::vector<Bytes> coreutilsInputs() {
  std::vector<Bytes> inputs;
  std::mt19937 rng(2024);
  for (size_t n = 0; n <= 20; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    inputs.push_back(b);
  }
  // 255 is a multiple of 3 and needs no fill; 100, 256 and 1000 leave one byte over and end in
  // "==", 4097 leaves two and ends in "=".
  for (size_t n : {100u, 255u, 256u, 1000u, 4097u}) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    inputs.push_back(b);
  }
  inputs.push_back(Bytes{0xFB, 0xFF});
  inputs.push_back(Bytes{0xFF, 0xFF, 0xFF});
  // Zero bytes are data and must come out as 'A' digits, not end the input.
  inputs.push_back(Bytes{0x00, 0x00, 0x00, 0x00});
  const std::string user = "user:pass word";
  inputs.push_back(Bytes(user.begin(), user.end()));
  return inputs;
}

// One run of a coreutils encoder over each input; the outputs in order.
std::vector<std::string> coreutils(const std::string& tool, const std::vector<Bytes>& inputs) {
  testsupport::TempDir dir;
  for (size_t i = 0; i < inputs.size(); ++i)
    testsupport::writeFile(dir.file("in" + std::to_string(i)), std::string(inputs[i].begin(), inputs[i].end()));
  // Without "|| exit 1" the loop would go on after a failed encoder and its status would hide the
  // failure. The echo ends each text, as -w0 leaves out the newline.
  const std::string script = "i=0; while [ $i -lt " + std::to_string(inputs.size()) + " ]; do " + tool + " " +
                             dir.path() + "/in$i || exit 1; echo; i=$((i+1)); done";
  bool ok = false;
  const std::string out = codectest::capture("sh -c '" + script + "'", &ok);
  EXPECT_TRUE(ok) << tool;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out.substr(start, end - start));
  EXPECT_EQ(lines.size(), inputs.size()) << tool;
  // The count check above does not stop the test, so the list is brought to full length to keep
  // the callers' indexing in range.
  lines.resize(inputs.size());
  return lines;
}

}  // namespace

TEST(Base64Test, AgreesWithCoreutilsInBothAlphabets) {
  const std::vector<Bytes> inputs = coreutilsInputs();
  const std::vector<std::string> standards = coreutils("base64 -w0", inputs);
  const std::vector<std::string> urls = coreutils("basenc --base64url -w0", inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Bytes& input = inputs[i];
    const std::string& standard = standards[i];
    const std::string& url = urls[i];
    EXPECT_EQ(encode(input, false), standard) << input.size();
    EXPECT_EQ(encode(input, true), url) << input.size();
    EXPECT_EQ(decode(standard), input) << standard;
    EXPECT_EQ(decode(url), input) << url;
  }
}

TEST(Base64Test, EncodedLengthCountsTheTerminator) {
  struct Case {
    Bytes in;
    std::string out;
  } cases[] = {{{'a', 'b', 'c'}, "YWJj"}, {{'a', 'b'}, "YWI="}, {{'a'}, "YQ=="}, {{}, ""}};
  for (const Case& c : cases) {
    char out[16];
    unsigned long len = sizeof(out);
    CBase64::encode(c.in.data(), c.in.size(), out, len, false);
    EXPECT_EQ(len, c.out.size() + 1);
    EXPECT_STREQ(out, c.out.c_str());
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // The bits 11111011 11111111 split into 62, 63 and a padded 60, so the first two digits are the
  // ones in which the alphabets differ.
  const Bytes data = {0xFB, 0xFF};
  const std::string standard = encode(data, false);
  const std::string url = encode(data, true);
  EXPECT_EQ(standard.substr(0, 2), "+/");
  EXPECT_EQ(url.substr(0, 2), "-_");
  EXPECT_EQ(decode(standard), data);
  EXPECT_EQ(decode(url), data);
}

TEST(Base64Test, TooLittleRoomGivesPartialOutputAndKeepsTheLength) {
  const Bytes data = {'a', 'b', 'c', 'd', 'e', 'f'};
  // Eight digits and the terminator need 9, so even room 8, which holds the whole text, is too
  // little. Room 5 must leave "YWJjZ" and an unchanged length.
  for (unsigned long room = 0; room < 9; ++room) {
    std::string out(12, '#');
    unsigned long len = room;
    CBase64::encode(data.data(), data.size(), &out[0], len, false);
    EXPECT_EQ(len, room);
    EXPECT_EQ(out.substr(0, room), std::string("YWJjZGVm").substr(0, room));
    EXPECT_EQ(out[room], '#') << "nothing beyond the room";
  }
  std::string out(12, '#');
  unsigned long len = 9;
  CBase64::encode(data.data(), data.size(), &out[0], len, false);
  EXPECT_EQ(len, 9u);
  EXPECT_STREQ(out.c_str(), "YWJjZGVm");
}

TEST(Base64Test, DecodingAcceptsUnpaddedTextAndRejectsStrayCharacters) {
  // The first '=' ends the text and the rest is ignored. What stands before it must make whole
  // bytes: "Y===" leaves one digit, 6 bits, and is invalid, while "=" leaves none and is a valid
  // empty text.
  struct Case {
    std::string text;
    std::string bytes;  // empty with valid == false: invalid
    bool valid;
  } cases[] = {
      {"YWJj", "abc", true},       {"YWI=", "ab", true},        {"YWI", "ab", true},
      {"YQ==", "a", true},         {"YQ", "a", true},           {"YWJjZA==trailing", "abcd", true},
      {"YW Jj", "", false},        {"Y", "", false},            {"YWJj\n", "", false},
      {"YW*j", "", false},         {"", "", true},              {"=", "", true},
      {"Y===", "", false},
  };
  for (const Case& c : cases) {
    unsigned long len = 0;
    const Bytes out = decode(c.text, &len);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    if (!c.valid) EXPECT_EQ(len, 0u) << c.text;
  }
}

TEST(Base64Test, BoundedDecodeNeverWritesPastItsRoom) {
  const std::string text = "YWJjZGVmZ2g=";  // abcdefgh
  unsigned char out[8];
  std::fill(out, out + 8, 0xEE);
  unsigned long len = 0;
  // In this overload the room is an argument of its own and len only receives the result. The text
  // holds 8 bytes, so room 5 must fail and an exact 8 must do.
  CBase64::decode(text.data(), text.size(), out, 5, len);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(out[5], 0xEE);
  CBase64::decode(text.data(), text.size(), out, 8, len);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(std::string(out, out + 8), "abcdefgh");
}

TEST(Base64Test, NumberFormExamples) {
  // The most significant digit comes first: 64 is 1 * 64 + 0, "BA", and 4095 is 63 * 64 + 63,
  // "//". Zero has no digits left and becomes the empty text.
  struct Case {
    unsigned long long value;
    std::string standard;
    std::string url;
  } cases[] = {{0, "", ""}, {1, "B", "B"}, {64, "BA", "BA"}, {4095, "//", "__"}, {62, "+", "-"}};
  for (const Case& c : cases) {
    // The old text shows that encodeValue replaces the string and does not append to it.
    std::string out = "junk";
    CBase64::encodeValue(c.value, out, false);
    EXPECT_EQ(out, c.standard);
    CBase64::encodeValue(c.value, out, true);
    EXPECT_EQ(out, c.url);
    unsigned long long back = 99;
    CBase64::decodeValue(c.url, back);
    EXPECT_EQ(back, c.value);
    CBase64::decodeValue(c.standard, back);
    EXPECT_EQ(back, c.value);
  }
  unsigned long long value = 5;
  CBase64::decodeValue("A*", value);  // not validated: '*' counts as -1
  // 'A' gives 0, then 0 * 64 - 1 wraps to all ones.
  EXPECT_EQ(value, ~0ull);
}

TEST(Base64Test, NumberFormMatchesCoreutilsDigitsOfTheBigEndianValue) {
  // 72 bits of big-endian value are twelve 6-bit digits; without the
  // leading zero digits they are the number form.
  std::mt19937_64 rng(5);
  // The fixed values sit where the digit count changes: 63 is the last with one digit, 4095 the
  // last with two, and the two largest need eleven.
  std::vector<unsigned long long> values = {1, 63, 64, 4095, 4096, 0xFFFFFFFFFFFFFFFFull, 1ull << 63};
  for (int i = 0; i < 20; ++i) values.push_back(rng() >> (rng() % 64));
  std::vector<Bytes> bigEndian;
  for (unsigned long long v : values) {
    Bytes be(9, 0);
    // The lowest byte goes to be[8] and the highest to be[1]; be[0] stays 0. Nine bytes are a
    // multiple of 3, so the tool adds no "=" that would have to be removed.
    for (int i = 0; i < 8; ++i) be[8 - i] = static_cast<unsigned char>(v >> (8 * i));
    bigEndian.push_back(be);
  }
  for (const bool urlSafe : {false, true}) {
    const std::vector<std::string> texts = coreutils(urlSafe ? "basenc --base64url -w0" : "base64 -w0", bigEndian);
    for (size_t i = 0; i < values.size(); ++i) {
      std::string digits = texts[i];
      // 'A' is the zero digit in both alphabets. For 1 the tool prints eleven of them and a 'B',
      // which leaves "B".
      const size_t first = digits.find_first_not_of('A');
      digits.erase(0, first == std::string::npos ? digits.size() : first);
      std::string out;
      CBase64::encodeValue(values[i], out, urlSafe);
      EXPECT_EQ(out, digits) << values[i];
    }
  }
}
