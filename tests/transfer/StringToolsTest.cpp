/*
 * Tests the text helpers of StringTools: ids as dashed text and Base64, hex digits, two families
 * of URL encoding, and trimming, splitting, joining, formatting and scrambling. Most tests walk a
 * table of inputs with literal results, then send the result back through the inverse function.
 * The id conversions are also compared with the output of a Python script, which gets the ids as
 * hex lines and answers in the same order. The two URL families differ in kept characters, letter
 * case and treatment of broken escapes, so their expected values can't be swapped.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FileTransfer/StringTools.h"
#include "TransferTestSupport.h"

using SVTools::StringTools;
typedef sti::arrayx<unsigned char, 16> UID;

namespace {

using transfer_test::IdHex;
using transfer_test::MakeId;
using transfer_test::RunScript;

// Fills from the front without a bound check, so the list must hold no more than 16 values.
UID IdOfBytes(std::initializer_list<int> bytes) {
  UID id;
  int i = 0;
  for (int b : bytes) id[i++] = static_cast<unsigned char>(b);
  return id;
}

// Puts a at even and b at odd positions. With 0xfb and 0xff the Base64 digits include 62 and 63,
// the two on which the plain and URL alphabets differ: fb ff fb splits into 62, 63, 63, 59,
// written "+//7" or "-__7".
UID Repeated(unsigned char a, unsigned char b) {
  UID id;
  for (int i = 0; i < 16; ++i) id[i] = (i % 2 == 0) ? a : b;
  return id;
}

}  // namespace

TEST(IdTextTest, KnownIds) {
  struct Case {
    UID id;
    const char* text;
    const char* base64;
    const char* base64Url;
  };
  // In the dashed text the first three groups are byte-reversed and the rest run in order, while
  // Base64 takes the bytes as stored. That is why the second row begins with 03020100 in one
  // column and with the digits for 00 01 02 in the other. Both Base64 forms keep their "==" fill.
  const Case cases[] = {
      {UID(), "00000000-0000-0000-0000-000000000000", "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA=="},
      {MakeId(0), "03020100-0504-0706-0809-0a0b0c0d0e0f", "AAECAwQFBgcICQoLDA0ODw==",
       "AAECAwQFBgcICQoLDA0ODw=="},
      {Repeated(0xfb, 0xff), "fffbfffb-fffb-fffb-fbff-fbfffbfffbff", "+//7//v/+//7//v/+//7/w==",
       "-__7__v_-__7__v_-__7_w=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(IdHex(c.id));
    EXPECT_EQ(StringTools::fid2str(c.id), c.text);
    EXPECT_EQ(StringTools::UID2String(c.id, false), c.base64);
    EXPECT_EQ(StringTools::UID2String(c.id, true), c.base64Url);
    UID back;
    ASSERT_TRUE(StringTools::String2UID(c.base64, back));
    EXPECT_EQ(back, c.id);
    // Cleared so that the second decoding can't pass on what the first one left behind.
    back = UID();
    ASSERT_TRUE(StringTools::String2UID(c.base64Url, back));
    EXPECT_EQ(back, c.id);
  }
}

// fid2str and both Base64 forms against Python's uuid (bytes_le) and base64
// on fixed ids and a seeded set of random ones.
TEST(IdTextTest, AgreesWithPython) {
  std::vector<UID> ids = {UID(), MakeId(0), Repeated(0xfb, 0xff), Repeated(0xff, 0xff), Repeated(0x80, 0x7f),
                          IdOfBytes({0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d,
                                  0x4e, 0x4f, 0x50})};
  // The fixed seed gives the same 200 ids on every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  for (int n = 0; n < 200; ++n) {
    UID id;
    for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(random());
    ids.push_back(id);
  }
  std::string input;
  // One id per line goes in. The script's answer is read as one line per id, holding the dashed
  // text, Base64 and URL Base64 separated by tabs.
  for (const UID& id : ids) input += IdHex(id) + "\n";
  std::istringstream lines(RunScript("id_texts.py", input));
  std::string line;
  size_t index = 0;
  while (std::getline(lines, line)) {
    // Must stop the test here: a surplus line from the script would otherwise index past the end
    // of ids.
    ASSERT_LT(index, ids.size());
    const UID& id = ids[index++];
    SCOPED_TRACE(IdHex(id));
    std::istringstream fields(line);
    std::string text, base64, base64Url;
    std::getline(fields, text, '\t');
    std::getline(fields, base64, '\t');
    std::getline(fields, base64Url, '\t');
    EXPECT_EQ(StringTools::fid2str(id), text);
    EXPECT_EQ(StringTools::UID2String(id, false), base64);
    EXPECT_EQ(StringTools::UID2String(id, true), base64Url);
    UID back;
    EXPECT_TRUE(StringTools::GUIDString2UID(text, back));
    EXPECT_EQ(back, id);
    EXPECT_TRUE(StringTools::GUIDString2UID("{" + text + "}", back));
    EXPECT_EQ(back, id);
    EXPECT_TRUE(StringTools::String2UID(base64Url, back));
    EXPECT_EQ(back, id);
  }
  // Catches too few lines. If the script printed nothing, the loop would never run and the test
  // would pass without this check.
  EXPECT_EQ(index, ids.size());
}

TEST(IdTextTest, GUIDString2UIDLengthsAndMalformedDigits) {
  UID id;
  EXPECT_FALSE(StringTools::GUIDString2UID("", id));
  EXPECT_FALSE(StringTools::GUIDString2UID(std::string(35, '0'), id));
  // A brace needs two more characters: 37 are one short.
  EXPECT_FALSE(StringTools::GUIDString2UID("{03020100-0504-0706-0809-0a0b0c0d0e0f", id));
  EXPECT_TRUE(StringTools::GUIDString2UID("{03020100-0504-0706-0809-0a0b0c0d0e0f}", id));
  EXPECT_EQ(id, MakeId(0));
  // Separators are not looked at; a non-hex pair gives 0xff, not false.
  ASSERT_TRUE(StringTools::GUIDString2UID("zz020100x0504x0706x0809x0a0b0c0d0e0f", id));
  // The first group is written in reverse, so the bad pair at the very start of the text belongs
  // to byte 3, not byte 0.
  UID expected = MakeId(0);
  expected[3] = 0xff;
  EXPECT_EQ(id, expected);
}

TEST(IdTextTest, String2UIDRefusesWrongLengthsAndCharacters) {
  UID id = MakeId(0);
  // The last text decodes to 64 bytes, 0x00 to 0x3f, so input far longer than an id must be
  // refused without spoiling the target.
  const char* refused[] = {
      "AAECAwQFBgcICQoLDA0O",          // 15 bytes
      "AAECAwQFBgcICQoLDA0ODxA=",      // 17 bytes
      "AAECAwQFBgcICQoLDA0ODxAR",      // 18 bytes
      "AAECAwQFBgcICQoLDA0ODw AAAAA",  // blank inside
      "AAECAwQFBgcICQoLDA0OD.==",      // outside both alphabets
      "",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(StringTools::String2UID(text, id));
    EXPECT_EQ(id, MakeId(0));  // untouched on failure
  }
  // Fill is optional; "=" ends the decoding.
  UID back;
  // 22 digits carry 132 bits, enough for the 128 of an id, so leaving out "==" loses nothing.
  EXPECT_TRUE(StringTools::String2UID("AAECAwQFBgcICQoLDA0ODw", back));
  EXPECT_EQ(back, MakeId(0));
}

TEST(IdTextTest, ByteArrayCopies) {
  unsigned char raw[16];
  for (int i = 0; i < 16; ++i) raw[i] = static_cast<unsigned char>(0xa0 + i);
  UID id;
  StringTools::ByteArr2UID(raw, id);
  unsigned char out[18] = {};
  // A marker just behind the sixteen bytes: UID2ByteArr must stop before it.
  out[16] = 0x55;
  StringTools::UID2ByteArr(id, out);
  EXPECT_EQ(std::memcmp(out, raw, 16), 0);
  EXPECT_EQ(out[16], 0x55);
}

TEST(HexTest, PairsAndSingleBytes) {
  struct Case {
    const char* pair;
    int value;
  };
  // Both characters must be hex digits, in either case. A blank or a sign is refused, which a
  // general number parser such as strtol would accept, and for "0" the second character is the
  // terminator.
  const Case cases[] = {{"00", 0}, {"0f", 15}, {"F0", 240}, {"fF", 255}, {"7a", 122}, {"g0", -1},
                        {"0g", -1}, {" 1", -1}, {"-1", -1}, {"0", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    EXPECT_EQ(StringTools::HexPairValue(c.pair), c.value);
  }
  const unsigned char upper[] = "4A";
  const unsigned char lower[] = "4a";
  const unsigned char digits[] = "41";
  EXPECT_EQ(StringTools::x2c(upper), 'J');
  EXPECT_EQ(StringTools::x2c(lower), 'J');
  EXPECT_EQ(StringTools::x2c(digits), 'A');
  const unsigned char byte = 0xab;
  // hexEncode gives a percent sign and upper case, char2hex two bare lower-case digits. The value
  // \xfe is negative where char is signed and must still give just two digits.
  EXPECT_EQ(StringTools::hexEncode(byte), "%AB");
  EXPECT_EQ(SVTools::char2hex('\x0c'), "0c");
  EXPECT_EQ(SVTools::char2hex('\xfe'), "fe");
}

// Every byte value through both encoders: which characters each one keeps.
TEST(UrlEncodingTest, KeptCharactersOfBothEncoders) {
  // The link encoder escapes "-", "_" and ".", which the message encoder keeps. Changing either
  // set alters text that is already compared literally in the Texts test.
  const std::string keptByLink = "~!*()'";
  const std::string keptByMessage = "-_.!~*'()";
  // Starts at 1 because a zero byte ends the text for UrlDecodeString, as the last row of the
  // Decoders test shows, and could not make the round trip.
  for (int value = 1; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    SCOPED_TRACE(value);
    // Four characters hold the percent sign, two digits and the terminator.
    char lower[4], upper[4];
    std::snprintf(lower, sizeof(lower), "%%%02x", value);
    std::snprintf(upper, sizeof(upper), "%%%02X", value);
    const std::string one(1, c);

    const bool linkKeeps = alnum || keptByLink.find(c) != std::string::npos;
    EXPECT_EQ(StringTools::URLEncode2(one), linkKeeps ? one : std::string(lower));
    EXPECT_EQ(StringTools::URLDecode(StringTools::URLEncode2(one)), one);

    const bool messageKeeps = alnum || keptByMessage.find(c) != std::string::npos;
    // A blank has its own rule in the message form, "+", and gets "%20" in the link form. A
    // literal plus is escaped by both, so decoding can tell the two apart.
    const std::string expected = c == ' ' ? "+" : (messageKeeps ? one : std::string(upper));
    EXPECT_EQ(StringTools::UrlEncodeString(one), expected);
    EXPECT_EQ(StringTools::UrlDecodeString(StringTools::UrlEncodeString(one)), one);
  }
}

TEST(UrlEncodingTest, Texts) {
  struct Case {
    std::string text;
    std::string link;
    std::string message;
  };
  const Case cases[] = {
      {"a b/c~", "a%20b%2fc~", "a+b%2Fc~"},
      {"", "", ""},
      {"x=1&y=2", "x%3d1%26y%3d2", "x%3D1%26y%3D2"},
      {"p.q-r_s|t+u", "p%2eq%2dr%5fs%7ct%2bu", "p.q-r_s%7Ct%2Bu"},
      {"\xc3\xa9t\xc3\xa9", "%c3%a9t%c3%a9", "%C3%A9t%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringTools::URLEncode2(c.text), c.link);
    EXPECT_EQ(StringTools::UrlEncodeString(c.text), c.message);
    EXPECT_EQ(StringTools::URLDecode(c.link), c.text);
    EXPECT_EQ(StringTools::UrlDecodeString(c.message), c.text);
  }
  EXPECT_EQ(StringTools::URLEncode("a b%"), "a b%");
}

TEST(UrlEncodingTest, Decoders) {
  struct Case {
    std::string text;
    std::string link;     // URLDecode
    std::string message;  // UrlDecodeString
  };
  // Both decoders read "+" as a blank and accept hex digits in either case. At a broken escape
  // URLDecode keeps the percent sign and UrlDecodeString puts "?" instead, and each goes on with
  // the very next character. So in "%%41" the first sign is broken, and "%41" after it still
  // becomes "A".
  const Case cases[] = {
      {"%4g+%41", "%4g A", "?4g A"},
      {"abc%", "abc%", "abc?"},
      {"abc%4", "abc%4", "abc?4"},
      {"%%41", "%A", "?A"},
      {"%e9%E9", "\xe9\xe9", "\xe9\xe9"},
      {"a+b++", "a b  ", "a b  "},
      {"%2b%2B", "++", "++"},
      {"%41%00%42", std::string("A\0B", 3), "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringTools::URLDecode(c.text), c.link);
    EXPECT_EQ(StringTools::UrlDecodeString(c.text), c.message);
  }
}

TEST(UrlEncodingTest, UrlDecodeCountsBytes) {
  char buffer[32];
  // The count covers the decoded bytes without the terminator: "a", "A" from "%41", and a blank
  // from "+".
  EXPECT_EQ(StringTools::UrlDecode("a%41+", buffer), 3);
  EXPECT_STREQ(buffer, "aA ");
  EXPECT_EQ(StringTools::UrlDecode("", buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(UrlEncodingTest, UrlEncodeNeverPassesItsBuffer) {
  // Canaries after the given size must survive; output stays terminated.
  struct Case {
    unsigned size;
    const char* expected;
  };
  // The size includes the terminator, and an escape is written whole or not at all. "a%2F" needs
  // 1+3+1 = 5 characters, so sizes 3 and 4 still give only "a". Size 1 has room for the terminator
  // alone.
  const Case cases[] = {{1, ""}, {2, "a"}, {3, "a"}, {4, "a"}, {5, "a%2F"}, {6, "a%2Fb"}, {40, "a%2Fb+c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::array<char, 48> buffer;
    buffer.fill('#');
    StringTools::UrlEncode("a/b c", buffer.data(), c.size);
    EXPECT_STREQ(buffer.data(), c.expected);
    for (size_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
  }
  std::array<char, 4> untouched;
  untouched.fill('#');
  // With size 0 there is no room even for a terminator, so the buffer must not be touched.
  StringTools::UrlEncode("abc", untouched.data(), 0);
  EXPECT_EQ(untouched[0], '#');
}

TEST(UrlEncodingTest, LongTextsUseTheHeapPath) {
  std::string text;
  // Runs through the byte values and puts 1 in place of 0, since a zero byte would cut the text
  // short in UrlDecodeString.
  for (int i = 0; i < 500; ++i) text += static_cast<char>(i % 256 == 0 ? 1 : i % 256);
  const std::string encoded = StringTools::UrlEncodeString(text);
  EXPECT_GT(encoded.size(), 64u);
  EXPECT_EQ(StringTools::UrlDecodeString(encoded), text);
  EXPECT_EQ(StringTools::URLDecode(StringTools::URLEncode2(text)), text);
}

TEST(TextToolsTest, TrimAndSplit) {
  EXPECT_EQ(StringTools::Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(StringTools::Trim(""), "");
  EXPECT_EQ(StringTools::Trim(" \n\r\t"), "");
  EXPECT_EQ(StringTools::Trim("x"), "x");

  struct Case {
    std::string text;
    std::string delimiters;
    std::vector<std::string> pieces;
  };
  // Each character of the delimiter text separates on its own, and the pieces are trimmed. Empty
  // pieces are kept, including the one after a trailing delimiter, so "a|b|" gives three. Only an
  // empty text gives no pieces at all.
  const Case cases[] = {
      {"a|b|c", "|", {"a", "b", "c"}},
      {"a|b|", "|", {"a", "b", ""}},
      {"|", "|", {"", ""}},
      {"", "|", {}},
      {"  solo ", "|", {"solo"}},
      {" a | b |", "|", {"a", "b", ""}},
      {"http://h/p?x=1&y=2", "?&", {"http://h/p", "x=1", "y=2"}},
      {"a&&b", "?&", {"a", "", "b"}},
      {" \t |x", "|", {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringTools::Split(c.text, c.delimiters), c.pieces);
  }
}

TEST(TextToolsTest, JoinFormatAndMail) {
  // The opening, separator and closing texts are all repeated around each item. The separator
  // stands before every item, the first one included, not just between two.
  EXPECT_EQ(StringTools::Join({"x", "y"}, "<", "-", ">"), "<-x><-y>");
  EXPECT_EQ(StringTools::Join({}, "<", "-", ">"), "");
  // 2.25 lies exactly between 2.2 and 2.3 and is rounded to the even digit. The width of 5 then
  // pads it with zeros to "002.2".
  EXPECT_EQ(StringTools::FormatEx("%d-%s-%05.1f", 7, "ab", 2.25), "7-ab-002.2");
  const std::string huge(20000, 'q');
  const std::string formatted = StringTools::FormatEx("%s", huge.c_str());
  // Longer results are cut, not refused; one character of the buffer goes to the terminator.
  EXPECT_EQ(formatted.size(), StringTools::kFormatBufferSize - 1);
  EXPECT_EQ(formatted, huge.substr(0, StringTools::kFormatBufferSize - 1));
  EXPECT_EQ(StringTools::LoadString2(17), "");
  EXPECT_TRUE(StringTools::IsStringEmail("not a mail"));
  // The name is what stands before "@". Without that sign the whole text comes back, and with
  // nothing before it the result is empty.
  EXPECT_EQ(StringTools::GetNameFromEmail("ann@example.org"), "ann");
  EXPECT_EQ(StringTools::GetNameFromEmail("plain"), "plain");
  EXPECT_EQ(StringTools::GetNameFromEmail("@x"), "");
}

TEST(TextToolsTest, ScramblingIsReversible) {
  // The explicit length 3 keeps the zero byte inside the last text, so scrambling has to work by
  // length and not stop at a terminator.
  const std::string texts[] = {"", "a", "Hello, World", std::string("\xff\x00\xfe", 3)};
  for (const std::string& text : texts) {
    const std::string coded = StringTools::CodeStr(text);
    EXPECT_EQ(coded.size(), text.size());
    // Only texts of two or more characters are required to change.
    if (text.size() > 1) {
      EXPECT_NE(coded, text);
    }
    // EncodeStr is the way back here: it undoes CodeStr.
    EXPECT_EQ(StringTools::EncodeStr(coded), text);
  }
}
